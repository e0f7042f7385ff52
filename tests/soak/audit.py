"""The soak's verdict, from the Gateway's books: every task the Gateway recorded as accepted has
exactly one recorded outcome or was declared lost with its session, no outcome was offered
again with different content, and every outcome is right for its task.

The books are read from the Gateway's database, read-only. A resume that names a session and
does not list a task of it is the agent's declaration that it holds no outcome for that task:
the Gateway then knows the task is lost, which is the promise for a task whose agent died
before storing its outcome. A task accepted without an outcome and without such a declaration
is lost silently, which must never happen.
"""
import json
import sqlite3
from collections import Counter
from contextlib import closing
from dataclasses import dataclass, field

SCHEMA_VERSION = 1  # of apps/gateway/src/gateway/store.cpp; another version is refused, not guessed at


@dataclass(frozen=True)
class TaskRecord:
    task_id: str
    state: str
    session_id: str = None   # the session that accepted (or rejected) it
    outcome: dict = None


@dataclass
class Books:
    tasks: dict                                   # task id -> TaskRecord
    conflicts: Counter = field(default_factory=Counter)  # task id -> outcomes refused as different
    repeats: int = 0                              # the same outcome delivered again (a lost answer)
    resumes: list = field(default_factory=list)   # (previous session id, ids of the tasks it lists)


@dataclass
class Verdict:
    tasks: int = 0
    accepted: int = 0
    recorded: int = 0
    declared_lost: int = 0
    rejected: int = 0
    withdrawn: int = 0          # cancelled before the agent accepted them
    repeats: int = 0
    outcome_kinds: Counter = field(default_factory=Counter)  # "succeeded" or "failed:<code>"
    lost: list = field(default_factory=list)        # accepted, no outcome, never declared
    duplicates: list = field(default_factory=list)  # a second, different outcome was offered
    wrong: list = field(default_factory=list)       # an outcome that is not right for its task
    on_offer: list = field(default_factory=list)    # never taken: still queued or held


def _open(db_path):
    return closing(sqlite3.connect(f"file:{db_path}?mode=ro", uri=True))


def read_books(db_path):
    with _open(db_path) as db:
        version = db.execute("PRAGMA user_version").fetchone()[0]
        if version != SCHEMA_VERSION:
            raise RuntimeError(f"Gateway database schema {version}; this audit reads {SCHEMA_VERSION}")
        tasks = {}
        for task_id, state, session_id, outcome in db.execute(
                "SELECT task_id, state, session_id, outcome FROM tasks"):
            tasks[task_id] = TaskRecord(task_id, state, session_id, json.loads(outcome) if outcome else None)
        books = Books(tasks)
        for task_id, kind in db.execute(
                "SELECT task_id, kind FROM task_events WHERE kind IN ('completion_conflict', 'completion_repeated')"):
            if kind == "completion_conflict":
                books.conflicts[task_id] += 1
            else:
                books.repeats += 1
        for previous, checkpoints in db.execute("SELECT previous_session_id, checkpoints FROM resumes ORDER BY seq"):
            books.resumes.append((previous, {c["task_id"] for c in json.loads(checkpoints)}))
        return books


def state_counts(db_path):
    """Tasks per state right now, for pacing the soak while it runs."""
    with _open(db_path) as db:
        return Counter(dict(db.execute("SELECT state, count(*) FROM tasks GROUP BY state").fetchall()))


def judge(books, outcome_is_right):
    """outcome_is_right(task_id, outcome) -> bool says whether an outcome fits its task."""
    verdict = Verdict(tasks=len(books.tasks), repeats=books.repeats)
    declared = {}
    for previous, listed in books.resumes:
        declared.setdefault(previous, []).append(listed)
    for task in books.tasks.values():
        if books.conflicts[task.task_id]:
            verdict.duplicates.append(task.task_id)
        if task.state in ("queued", "waiting_approval"):
            verdict.on_offer.append(task.task_id)
        elif task.state == "rejected":
            verdict.rejected += 1
        elif task.state == "cancelled":
            verdict.withdrawn += 1
        elif task.state == "completed":
            verdict.accepted += 1
            verdict.recorded += 1
            verdict.outcome_kinds[_kind_of(task.outcome)] += 1
            if not outcome_is_right(task.task_id, task.outcome):
                verdict.wrong.append(task.task_id)
        elif task.state == "accepted":
            verdict.accepted += 1
            if any(task.task_id not in listed for listed in declared.get(task.session_id, [])):
                verdict.declared_lost += 1
            else:
                verdict.lost.append(task.task_id)
    return verdict


def _kind_of(outcome):
    if isinstance(outcome, dict) and outcome.get("status") == "failed" and isinstance(outcome.get("error"), dict):
        return f"failed:{outcome['error'].get('code')}"
    return str(outcome.get("status")) if isinstance(outcome, dict) else "not an object"


def passed(verdict):
    return not (verdict.lost or verdict.duplicates or verdict.wrong or verdict.on_offer)
