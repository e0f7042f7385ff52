"""The soak's task mix: what each kind of task asks the agent to do, and which recorded
outcomes are right for it.

Every task carries its own number in its arguments, and every command prints it first, so an
outcome recorded for the wrong task shows. Commands that succeed also print a fresh random
UUID: a task run twice would produce a second, different outcome, which the Gateway refuses
and counts as a conflict.
"""
import random
from dataclasses import dataclass
from typing import Callable, Optional

UUID = "cat /proc/sys/kernel/random/uuid"


@dataclass(frozen=True)
class Task:
    index: int
    kind: str
    tool: str
    arguments: dict
    cancel_after_s: Optional[float] = None  # the soak cancels it this long after submitting
    deadline_ms: Optional[int] = None       # the task must start within this long of submitting


def _marker(index):
    return f"soak-{index}"


def _exec(command, **extra):
    # cwd is the scope the agent authorizes a process.exec by.
    return dict(command=command, cwd="/", **extra)


def _succeeded(outcome):
    return outcome.get("status") == "succeeded" and isinstance(outcome.get("result"), dict)


def _failed_with(outcome, code):
    error = outcome.get("error")
    return outcome.get("status") == "failed" and isinstance(error, dict) and error.get("code") == code


def _ran(outcome, index, exit_code=None, timed_out=False):
    """The command of task `index` ran: its exit code (or, timed out, its kill) and its marker."""
    result = outcome.get("result", {})
    ended = result.get("signal") == 9 if timed_out else result.get("exit_code") == exit_code
    return (_succeeded(outcome) and ended and result.get("timed_out") is timed_out
            and str(result.get("stdout", "")).startswith(_marker(index) + "\n"))


@dataclass(frozen=True)
class Kind:
    name: str
    weight: int
    make: Callable[[int, random.Random, str], tuple]  # (index, draws, read_path) -> (tool, arguments)
    right: Callable[[dict, int, dict, str], bool]     # (outcome, index, arguments, read_text) -> bool
    cancelled: bool = False                           # the soak cancels it while it may run


# Weights are out of 100. Only "rejected" is refused by the agent's policy (a write outside
# every write root); every other kind is accepted and ends with an outcome.
KINDS = [
    Kind("echo", 24,
         lambda i, r, p: ("agent.echo", {"soak": i, "text": "x" * r.randint(0, 200)}),
         lambda o, i, a, t: _succeeded(o) and o["result"].get("echo") == a),
    Kind("exec", 20,
         lambda i, r, p: ("process.exec", _exec(f"echo {_marker(i)}; {UUID}")),
         lambda o, i, a, t: _ran(o, i, 0)),
    Kind("slow", 10,
         lambda i, r, p: ("process.exec", _exec(f"echo {_marker(i)}; sleep {r.choice(['0.5', '1', '2', '3'])}; {UUID}")),
         lambda o, i, a, t: _ran(o, i, 0)),
    Kind("exit", 8,
         lambda i, r, p: ("process.exec", _exec(f"echo {_marker(i)}; exit 3")),
         lambda o, i, a, t: _ran(o, i, 3)),
    Kind("bad-arguments", 7,
         lambda i, r, p: ("process.exec", _exec(f"echo {_marker(i)}", soak_unknown=i)),
         lambda o, i, a, t: _failed_with(o, "invalid_arguments")),
    Kind("timeout", 4,
         lambda i, r, p: ("process.exec", _exec(f"echo {_marker(i)}; sleep 5", timeout_ms=300)),
         lambda o, i, a, t: _ran(o, i, timed_out=True)),
    # Cancelled at a random moment: before it was offered (the Gateway withdraws it), while it
    # runs (the command is ended) or after it finished (too late; it succeeded).
    Kind("cancelled", 10,
         lambda i, r, p: ("process.exec", _exec(f"echo {_marker(i)}; sleep 4; {UUID}")),
         lambda o, i, a, t: _ran(o, i, 0) or _failed_with(o, "cancelled"),
         cancelled=True),
    Kind("read", 14,
         lambda i, r, p: ("fs.read", {"path": p}),
         lambda o, i, a, t: _succeeded(o) and o["result"].get("content") == t),
    Kind("rejected", 3,
         lambda i, r, p: ("fs.write", {"path": f"/soak-outside-every-write-root/{i}", "content": "x"}),
         lambda o, i, a, t: False),
]


# The semantic soak adds results from the soak's own "process" front (tests/support/soak_components):
# `depth` arrays inside one another around `leaves` zeros. A third of them are huge: about 1.3 MB
# on the wire, and over 64 MiB once written with two-space indentation. An outcome too large to
# store may instead end as a failure whose code says so.
HUGE = dict(depth=60, leaves=(600_000, 700_000))


def _nested_arguments(index, draws):
    if draws.random() < 1 / 3:
        return dict(soak=index, depth=HUGE["depth"], leaves=draws.randint(*HUGE["leaves"]))
    return dict(soak=index, depth=draws.randint(1, 40), leaves=draws.randint(0, 2000))


def _nested_right(outcome, arguments):
    error = outcome.get("error")
    if outcome.get("status") == "failed" and isinstance(error, dict) and "too_large" in str(error.get("code")):
        return True
    if not _succeeded(outcome):
        return False
    result = outcome["result"]
    if any(result.get(key) != arguments[key] for key in ("soak", "depth", "leaves")):
        return False
    value = result.get("nested")
    for _ in range(arguments["depth"] - 1):
        if not (isinstance(value, list) and len(value) == 1):
            return False
        value = value[0]
    return isinstance(value, list) and len(value) == arguments["leaves"] and not any(value)


NESTED = Kind("nested", 4,
              lambda i, r, p: ("process.nested", _nested_arguments(i, r)),
              lambda o, i, a, t: _nested_right(o, a))

# A command that outlasts its task's deadline: the agent's own limit, capped by the deadline,
# ends the call before the component's (timeout_ms is a minute), and the `sleep 20` the shell
# started must not live on. It never succeeds; a task that waited past its deadline is not run.
OUTLIVED_DEADLINE_MS = 8000
OUTLIVED = Kind("outlived", 3,
                lambda i, r, p: ("process.exec", _exec(f"echo {_marker(i)}; sleep 20; true", timeout_ms=60000)),
                lambda o, i, a, t: o.get("status") == "failed" and isinstance(o.get("error"), dict)
                and o["error"].get("code") in ("component_receipt_timeout", "component_runtime_error",
                                               "task_deadline_exceeded"))
SEMANTIC_KINDS = KINDS + [NESTED, OUTLIVED]
BY_NAME = {kind.name: kind for kind in SEMANTIC_KINDS}


def plan(count, seed, read_path, semantic=False):
    """The tasks of one soak, in submission order: the same count, seed and mode give the same tasks."""
    draws = random.Random(seed)
    kinds = SEMANTIC_KINDS if semantic else KINDS
    weights = [kind.weight for kind in kinds]
    tasks = []
    for index in range(count):
        kind = draws.choices(kinds, weights)[0]
        tool, arguments = kind.make(index, draws, read_path)
        cancel_after = round(draws.uniform(0.0, 5.0), 2) if kind.cancelled else None
        deadline = OUTLIVED_DEADLINE_MS if kind is OUTLIVED else None
        tasks.append(Task(index, kind.name, tool, arguments, cancel_after, deadline))
    return tasks


def echoes(first_index, count, seed):
    """`count` echo tasks numbered from `first_index`: the backlog stretch's."""
    draws = random.Random(seed)
    echo = BY_NAME["echo"]
    return [Task(index, echo.name, *echo.make(index, draws, "")) for index in range(first_index, first_index + count)]


def outcome_is_right(kind_name, outcome, index, arguments, read_text):
    return BY_NAME[kind_name].right(outcome, index, arguments, read_text)
