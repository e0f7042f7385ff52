"""What the semantic soak checks in the Gateway's request trace (`serve --trace`, one JSON line
per request: when it came, how long it took, its status, the fault, its session and task, a
poll's max_tasks and offers, a connect's session and heartbeat interval):

- while a session holds, its heartbeats are never more than two intervals apart;
- no batch has more of its tasks accepted than its max_tasks, and no poll asks for more than the
  admission limit;
- workers never exceed the admission limit, and no task id runs twice at once.

Agent processes ("lives") are the soak's own record of when it started each agent and saw it
end, on the same wall clock as the trace. A session belongs to the life during which it was
opened. Each serve's trace is judged on its own, since requests cannot arrive while the Gateway
is down.

Every check is a lower bound on what the agent did, so that a correct agent never fails it:

- A session holds from its first poll in a trace to its last poll or heartbeat there. The time
  the loop spent waiting on the Gateway (each request of the session, up to the agent's 5 s
  limit, plus the 500 ms pause after a transport fault) is added to the two intervals, and so is
  the time the Gateway's one thread spent answering other sessions meanwhile (a request that
  arrives then is read, and its arrival recorded, only once that answer is done; held polls and
  injected delays wait without holding the thread). A second of tolerance covers scheduling on
  a loaded machine.
- A task counts as a worker from the answer to its acceptance until the first outcome for it
  arrives, and only when that acceptance was answered 2xx promptly without a fault and the same
  life later sent an outcome for it: an acceptance the agent may not have heard of counts for
  nothing. Each life counts its own workers; outcomes a killed agent sent last may be read after
  the next one took its tasks.
"""
import bisect
import json
from collections import Counter, defaultdict
from dataclasses import dataclass, field

CONNECT = "/v3/device/connect"
HEARTBEAT = "/v3/device/heartbeat"
TASKS = "/v3/device/tasks/"
POLL = TASKS + "poll-batch"
CANCELLATIONS = TASKS + "cancellations"
ACCEPTED = TASKS + "accepted"
COMPLETED = TASKS + "completed"
LOOP_PATHS = (HEARTBEAT, POLL, CANCELLATIONS)

ADMISSION_LIMIT = 8          # QUARVEL_VAVU_MAX_INFLIGHT with fixed capacity (agent.py)
REQUEST_LIMIT_MS = 5000      # the agent's time limit for one Gateway request
PAUSE_MS = 500               # after a retained transport failure
TOLERANCE_MS = 1000
PROMPT_MS = 4000             # an answer this quick reached an agent that waits 5 s
INTERVAL_MS = (500, 86_400_000)
TRANSPORT_FAULTS = ("drop", "cut", "delay")
SHOWN = 10                   # examples kept per finding


def read_trace(path):
    """The trace's records; a last line cut by a kill is left out."""
    records = []
    with open(path, errors="replace") as f:
        for line in f:
            try:
                records.append(json.loads(line))
            except ValueError:
                pass
    return records


def effective_interval(raw):
    low, high = INTERVAL_MS
    return min(max(int(raw), low), high)


@dataclass
class Findings:
    heartbeat_gaps: list = field(default_factory=list)    # texts
    over_admission: list = field(default_factory=list)
    twice_at_once: list = field(default_factory=list)
    over_batch: list = field(default_factory=list)
    counts: Counter = field(default_factory=Counter)      # each kind of finding, all of them
    sessions_checked: int = 0
    heartbeats: int = 0
    hostile_intervals: Counter = field(default_factory=Counter)  # "below 500 ms", "above a day", ...
    most_workers: int = 0
    widest_gap: float = 0.0   # the largest gap seen, in intervals

    def add(self, kind, text):
        self.counts[kind] += 1
        found = getattr(self, kind)
        if len(found) < SHOWN:
            found.append(text)

    def failed(self):
        return sum(self.counts.values()) > 0


def _life_of(at_ms, lives):
    for index, (start, end) in enumerate(lives):
        if start <= at_ms and (end is None or at_ms <= end):
            return index
    return None


def _ok(record):
    return 200 <= record.get("status", 0) <= 299


def _transport_fault(record):
    return record.get("status", 0) == 0 or str(record.get("fault", "")).startswith(TRANSPORT_FAULTS)


def _interval_class(raw):
    low, high = INTERVAL_MS
    return "below 500 ms" if raw < low else "above a day" if raw > high else "in range"


def check(runs, lives, limit=ADMISSION_LIMIT):
    """runs: one list of trace records per serve; lives: [(start_ms, end_ms or None)]."""
    findings = Findings()
    sessions = {}  # session id -> (interval in ms, life); sessions outlive a Gateway restart
    for records in runs:
        for r in records:
            if r.get("path") == CONNECT and _ok(r) and r.get("session") and "interval_ms" in r:
                sessions[r["session"]] = (effective_interval(r["interval_ms"]), _life_of(r["at_ms"], lives))
                findings.hostile_intervals[_interval_class(int(r["interval_ms"]))] += 1
    for records in runs:
        _heartbeats(records, sessions, findings)
        _batches(records, limit, findings)
        _workers(records, sessions, limit, findings)
    return findings


def _busy_spans(records):
    """Per session, the merged spans in which the Gateway's thread answered other sessions, in
    order, with the list of their ends for searching."""
    def merged(spans):
        out = []
        for start, end in sorted(spans):
            if out and start <= out[-1][1]:
                out[-1][1] = max(out[-1][1], end)
            else:
                out.append([start, end])
        return out

    holding = [(r["at_ms"], r["at_ms"] + r.get("took_ms", 0), r.get("session")) for r in records
               if r.get("path") != POLL and not str(r.get("fault", "")).startswith("delay") and r.get("took_ms", 0) > 0]
    spans = {}
    for session in {s for _, _, s in holding} | {None}:
        others = merged([(a, b) for a, b, s in holding if s != session])
        spans[session] = (others, [b for _, b in others])
    return spans


def _overlap(spans, start, end):
    """How much of [start, end] the merged spans cover."""
    others, ends = spans
    covered = 0
    for a, b in others[bisect.bisect_right(ends, start):]:
        if a >= end:
            break
        covered += max(0, min(b, end) - max(a, start))
    return covered


def _heartbeats(records, sessions, findings):
    busy = _busy_spans(records)
    by_session = defaultdict(list)
    for r in records:
        if r.get("session") in sessions and r.get("path") != CONNECT:
            by_session[r["session"]].append(r)
    for session, requests in by_session.items():
        requests.sort(key=lambda r: r["at_ms"])
        interval = sessions[session][0]
        loop = [r for r in requests if r["path"] in LOOP_PATHS]
        polls = [r for r in loop if r["path"] != HEARTBEAT]
        if not polls:
            continue  # never served in this trace
        findings.sessions_checked += 1
        start, end = polls[0]["at_ms"], loop[-1]["at_ms"]
        beats = [r["at_ms"] for r in loop if r["path"] == HEARTBEAT and r["at_ms"] >= start]
        findings.heartbeats += len(beats)
        times = [r["at_ms"] for r in requests]
        previous = start
        for moment in beats + ([end] if not beats or beats[-1] < end else []):
            gap = moment - previous
            waited = 0
            for r in requests[bisect.bisect_left(times, previous):bisect.bisect_left(times, moment)]:
                waited += min(r.get("took_ms", 0), REQUEST_LIMIT_MS) + (PAUSE_MS if _transport_fault(r) else 0)
            waited += _overlap(busy.get(session, busy[None]), previous, moment)
            findings.widest_gap = max(findings.widest_gap, gap / interval)
            if gap > 2 * interval + waited + TOLERANCE_MS:
                findings.add("heartbeat_gaps", f"session {session}: {gap} ms without a heartbeat at interval "
                                               f"{interval} ms (waiting on the Gateway: {waited} ms)")
            previous = moment


def _batches(records, limit, findings):
    polls = defaultdict(list)  # session -> [(answered at, poll record)]
    for r in records:
        if r.get("path") == POLL and r.get("session"):
            if r.get("max_tasks", 0) > limit:
                findings.add("over_batch", f"session {r['session']}: a poll asked for {r['max_tasks']} offers with "
                                           f"an admission limit of {limit}")
            if _ok(r) and "offered" in r:
                polls[r["session"]].append((r["at_ms"] + r.get("took_ms", 0), r))
    for answered in polls.values():
        answered.sort(key=lambda pair: pair[0])
    # A client may send a request again after a dropped answer: a batch's claims are its
    # distinct tasks accepted.
    claimed = defaultdict(set)  # id() of the poll record -> tasks of its batch with an acceptance posted
    by_id = {}
    for r in records:
        answered = polls.get(r.get("session"))
        if r.get("path") != ACCEPTED or not answered:
            continue
        index = bisect.bisect_right([at for at, _ in answered], r["at_ms"]) - 1
        if index >= 0 and r.get("task") in answered[index][1]["offered"]:
            poll = answered[index][1]
            claimed[id(poll)].add(r["task"])
            by_id[id(poll)] = poll
    for key, tasks in claimed.items():
        poll = by_id[key]
        if len(tasks) > poll.get("max_tasks", 0):
            findings.add("over_batch", f"session {poll['session']}: {len(tasks)} tasks accepted from a batch of "
                                       f"{len(poll['offered'])} offers polled with max_tasks {poll.get('max_tasks')}")


def _workers(records, sessions, limit, findings):
    outcomes = defaultdict(list)  # task -> [(arrived at, life)]
    for r in records:
        if r.get("path") == COMPLETED and r.get("task"):
            outcomes[r["task"]].append((r["at_ms"], sessions.get(r.get("session"), (None, None))[1]))
    events = []  # (time, order, kind, task, life); at one instant ends come first
    for r in records:
        if (r.get("path") != ACCEPTED or not _ok(r) or "fault" in r or r.get("took_ms", 0) >= PROMPT_MS
                or r.get("session") not in sessions or not r.get("task")):
            continue
        life = sessions[r["session"]][1]
        if life is None:
            continue
        ended = [at for at, of in outcomes[r["task"]] if of == life and at >= r["at_ms"]]
        if not ended:
            continue  # the agent may never have heard of this acceptance
        events.append((r["at_ms"] + r.get("took_ms", 0), 1, "start", r["task"], life))
        events.append((min(ended), 0, "end", r["task"], life))
    events.sort(key=lambda e: (e[0], e[1]))
    running = defaultdict(Counter)  # life -> task -> workers
    for at, _, kind, task, life in events:
        workers = running[life]
        if kind == "end":
            if workers[task] > 0:
                workers[task] -= 1
        else:
            if workers[task] > 0:
                findings.add("twice_at_once", f"task {task} started again while it ran (agent process {life + 1})")
            workers[task] += 1
            total = sum(workers.values())
            findings.most_workers = max(findings.most_workers, total)
            if total > limit:
                findings.add("over_admission", f"{total} workers at once in agent process {life + 1} "
                                               f"(admission limit {limit})")
