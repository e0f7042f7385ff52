#!/usr/bin/env python3
"""soak.py --build DIR --origin URL --tasks N [--seed S] [--keep] [--semantic]

The fault soak. Runs inside tests/support/isolated/run-isolated (scripts/soak and the ctest
test start it there), where the agent's dedicated origin resolves to 127.0.0.1 and the test CA
in QUARVEL_TEST_CA_CERT is the only trusted one. The reference Gateway serves with injected
faults, the unchanged agent runs N tasks of a mixed workload, and the soak stops it with
SIGTERM and kills it with SIGKILL at random moments, starting it again on the same state
directory each time. Four stretches:

1. chaos: the full fault rates, and a restart every few seconds (the Gateway's too, now and then);
2. long-lived: a tenth of the rates and no restart, sampling the agent's memory;
3. backlog: the Gateway refuses every completion while BACKLOG_TASKS more echo tasks run, so
   that their outcomes pile up in the journal past what one load of it reads;
4. settling: no faults; one last restart lets the agent reconcile every earlier session (and
   deliver the whole backlog before it comes online), and once everything is settled a SIGTERM
   drains it.

Then the Gateway's books are audited (audit.py) and the figures printed. Exit status 0 only
when no outcome was lost, duplicated or wrong, nothing was left on offer, the journal is empty,
nothing is in quarantine, the agent never exited unasked or failed a drain, and its memory did
not grow; 1 otherwise.

With --semantic the Gateway also sends well-formed but hostile answers (faults.SEMANTIC_RULES),
in the chaos and long-lived stretches alike, the agent runs from a component root of the soak's
own whose "process" component may hang on cancel and serves huge nested results, and more is
checked: the Gateway's request trace (invariants.py: heartbeat pace, claims, workers, no task
twice at once), every journal file as it appears, and processes that outlive their task
(orphans.Strays). Memory is not judged there: the huge results make the agent's peak, not a leak.
"""
import argparse
import heapq
import os
import random
import shutil
import sys
import tempfile
import time

import json

import agent as agent_module
import audit
import faults
import invariants
import memory
import orphans
import report
import workload
from common import wait_until
from gateway import Gateway

CHAOS_SHARE = 0.6        # of the tasks, submitted while restarts happen
RESTART_EVERY_S = (2.0, 10.0)
SIGKILL_SHARE = 0.6      # of the restarts; the rest are SIGTERM with a full drain
GATEWAY_RESTART_EVERY_S = 45.0
QUEUE_DEPTH = 16         # tasks kept waiting at the Gateway while submitting
HEARTBEAT_MS = 1000      # a failure streak blocks task polls until a heartbeat succeeds
QUIET_S = 12.0           # longer than a task, a recovery interval and a request's time limit
SETTLE_LIMIT_S = 120.0
STALL_S = 300.0          # no task finished for this long while work is waiting: a hang
BACKLOG_TASKS = 560      # outcomes held back at once: more than one load of the journal reads (512)
BACKLOG_LIMIT_S = 300.0  # for the agent to store all of them
SEMANTIC_STALL_S = 120.0  # with nothing but hostile answers in the way, a loop that keeps up moves sooner
RSS_EVERY_S = 1.0
PROGRESS_EVERY_S = 60.0
SEMANTIC_QUEUE_DEPTH = 40  # deep enough that a flooded poll has more than max_tasks to offer
HANG_ON_CANCEL = 0.5       # the share of cancel calls the soak's "process" component never answers
STRAY_CHECK_EVERY_S = 1.0


class Stalled(Exception):
    pass


class Soak:
    def __init__(self, gateway, agent, tasks, seed, read_text, semantic=False, strays=None):
        self.gateway = gateway
        self.agent = agent
        self.semantic = semantic
        self.strays = strays
        self.queue_depth = SEMANTIC_QUEUE_DEPTH if semantic else QUEUE_DEPTH
        self.stall_s = SEMANTIC_STALL_S if semantic else STALL_S
        self.next_stray_check = 0.0
        self.draws = random.Random(seed + 1)
        self.unsubmitted = list(reversed(tasks))
        self.submit_limit = len(tasks)  # a stretch may submit only part of them
        self.by_id = {}          # Gateway task id -> workload.Task
        self.cancels = []        # heap of (due, task id)
        self.cancel_results = {}
        self.read_text = read_text
        self.device = None
        self.rss = memory.Samples()
        self.gateway_seed = seed
        self.counts = audit.state_counts(gateway.db)  # tasks per state, as of the last tick
        self.finished = 0
        self.last_progress = time.monotonic()
        self.started = time.monotonic()
        self.next_line = self.started + PROGRESS_EVERY_S

    # ---- one pass of the soak's loop ----

    def own_pids(self):
        return {p for p in (self.agent.pid, self.gateway.process and self.gateway.process.pid) if p}

    def tick(self):
        orphans.reap(self.own_pids())
        self.agent.check_running()
        if self.semantic:
            self.agent.check_journal()
            if time.monotonic() >= self.next_stray_check:
                self.strays.check(self.own_pids())
                self.next_stray_check = time.monotonic() + STRAY_CHECK_EVERY_S
        self.counts = audit.state_counts(self.gateway.db)
        finished = self.counts["completed"] + self.counts["rejected"] + self.counts["cancelled"]
        now = time.monotonic()
        if finished != self.finished or not self.counts["queued"]:
            self.finished, self.last_progress = finished, now
        elif now - self.last_progress >= self.stall_s:
            raise Stalled(f"no task finished for {self.stall_s:.0f} s while {self.counts['queued']} waited to be taken")
        if now >= self.next_line:
            self.say(f"{len(self.by_id)} submitted, {finished} finished, {self.agent.sigterm_restarts} SIGTERM and "
                     f"{self.agent.sigkill_restarts} SIGKILL restarts")
            self.next_line = now + PROGRESS_EVERY_S
        self.submit_some()
        self.cancel_due()
        time.sleep(0.05)

    def submit_some(self, at_most=4):
        if not self.unsubmitted or len(self.by_id) >= self.submit_limit:
            return
        for _ in range(min(at_most, self.queue_depth - self.counts["queued"])):
            if not self.unsubmitted:
                break
            task = self.unsubmitted.pop()
            task_id = self.gateway.submit(self.device, task.tool, task.arguments, task.deadline_ms)
            self.by_id[task_id] = task
            if task.cancel_after_s is not None:
                heapq.heappush(self.cancels, (time.monotonic() + task.cancel_after_s, task_id))

    def cancel_due(self):
        while self.cancels and self.cancels[0][0] <= time.monotonic():
            _, task_id = heapq.heappop(self.cancels)
            self.cancel_results[task_id] = self.gateway.cancel(task_id)

    def say(self, text):
        print(f"soak: {time.monotonic() - self.started:.0f} s: {text}", flush=True)

    def restart_gateway(self, scale):
        """Transport faults at `scale`; the semantic soak's hostile answers at full rate unless off."""
        self.gateway_seed += 1
        semantic_scale = 1.0 if self.semantic and scale > 0 else 0.0
        self.gateway.restart(faults.rules(scale, semantic_scale), self.gateway_seed)

    def restart_agent(self, how):
        if self.semantic:
            self.agent.check_journal()  # what the next process has to load
        self.agent.restart(how)

    # ---- the three stretches ----

    def chaos(self, count):
        """Until `count` more tasks are submitted and none of them waits to be taken."""
        self.submit_limit = target = len(self.by_id) + count
        next_restart = time.monotonic() + self.draws.uniform(*RESTART_EVERY_S)
        next_gateway_restart = time.monotonic() + GATEWAY_RESTART_EVERY_S
        while len(self.by_id) < target or self.counts["queued"]:
            self.tick()
            now = time.monotonic()
            if now >= next_restart:
                self.restart_agent("SIGKILL" if self.draws.random() < SIGKILL_SHARE else "SIGTERM")
                next_restart = time.monotonic() + self.draws.uniform(*RESTART_EVERY_S)
            if now >= next_gateway_restart:
                self.restart_gateway(1.0)
                next_gateway_restart = time.monotonic() + GATEWAY_RESTART_EVERY_S

    def long_lived(self):
        """Until every task is submitted and nothing has moved for a while; one agent process."""
        self.submit_limit = len(self.by_id) + len(self.unsubmitted)
        last_final, last_change, next_sample = -1, time.monotonic(), 0.0
        while True:
            self.tick()
            now = time.monotonic()
            if self.finished != last_final:
                last_final, last_change = self.finished, now
            if now >= next_sample:
                self.rss.add(self.finished, self.agent.rss_kib())
                next_sample = now + RSS_EVERY_S
            idle = not self.unsubmitted and not self.cancels and not self.counts["queued"]
            if idle and not self.agent.journal() and now - last_change >= QUIET_S:
                return
            if idle and now - last_change >= self.stall_s:
                raise Stalled(f"the journal kept {len(self.agent.journal())} outcomes for {self.stall_s:.0f} s "
                              f"with no other work")

    def backlog(self, first_index):
        """Every completion refused while BACKLOG_TASKS echo tasks run: an agent that refused a
        journal longer than one load would never come online again. A refusal is an answer, so the
        sessions last; an unanswered completion would end each one."""
        self.gateway_seed += 1
        self.gateway.restart([f"{faults.TASKS}completed=status:503@1.000000"], self.gateway_seed)
        self.unsubmitted = list(reversed(workload.echoes(first_index, BACKLOG_TASKS, self.gateway_seed)))
        self.submit_limit = len(self.by_id) + BACKLOG_TASKS
        started = time.monotonic()
        while len(self.agent.journal()) < BACKLOG_TASKS:
            self.tick()
            if time.monotonic() - started >= BACKLOG_LIMIT_S:
                raise Stalled(f"the journal held {len(self.agent.journal())} of {BACKLOG_TASKS} held-back outcomes "
                              f"after {BACKLOG_LIMIT_S:.0f} s")
        self.say(f"backlog stretch done: {len(self.agent.journal())} outcomes in the journal")

    def settle(self):
        """Faults off; a last restart reconciles every earlier session. True once all is settled."""
        self.restart_gateway(0.0)
        self.restart_agent("SIGTERM")
        if not self.agent.wait_online():
            return False

        def settled():
            self.tick()
            verdict = audit.judge(audit.read_books(self.gateway.db), self.outcome_is_right)
            return not verdict.lost and not verdict.on_offer and not self.agent.journal()

        return wait_until(settled, SETTLE_LIMIT_S, 0.2)

    def outcome_is_right(self, task_id, outcome):
        task = self.by_id.get(task_id)
        return task is not None and workload.outcome_is_right(task.kind, outcome, task.index, task.arguments,
                                                              self.read_text)


def semantic_component_root(build, work):
    """The bundled components, with "process" behind the soak's front (tests/support/soak_components):
    it hangs on a share of the cancel calls and serves "process.nested" beside the bundled tools.
    Files are copied, not linked, as an installed component root holds them."""
    root = os.path.join(work, "components")
    bundled = os.path.join(build, "apps/components")
    for name in sorted(os.listdir(bundled)):
        if os.path.exists(os.path.join(bundled, name, "component.json")):
            shutil.copytree(os.path.join(bundled, name), os.path.join(root, name))
    process = os.path.join(root, "process")
    os.rename(os.path.join(process, "process"), os.path.join(process, "process-real"))
    shutil.copy2(os.path.join(build, "tests/support/soak_components/quarvel_soak_process"),
                 os.path.join(process, "process"))
    with open(os.path.join(process, "component.json")) as f:
        manifest = json.load(f)
    manifest["actions"].append({"name": "nested", "tool": "process.nested", "capability": "process.execute"})
    with open(os.path.join(process, "component.json"), "w") as f:
        json.dump(manifest, f, indent=2)
    with open(os.path.join(process, "hang-on-cancel"), "w") as f:
        f.write(f"{HANG_ON_CANCEL}\n")
    return root


def main():
    parser = argparse.ArgumentParser(description="The fault soak of the agent against the reference Gateway.")
    parser.add_argument("--build", required=True)
    parser.add_argument("--origin", required=True)
    parser.add_argument("--tasks", type=int, required=True)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--keep", action="store_true", help="keep the work directory even when the soak passes")
    parser.add_argument("--semantic", action="store_true",
                        help="the Gateway also sends well-formed but hostile answers, and the trace, the journal "
                             "and stray processes are checked (see the module's documentation)")
    parser.add_argument("--sanitized", action="store_true",
                        help="the agent is a sanitizer build: its allocator holds freed memory back, so the RSS "
                             "verdict is not judged (LeakSanitizer judges leaks when each agent process exits)")
    args = parser.parse_args()
    if args.tasks < 1:
        parser.error("--tasks must be at least 1")
    build = os.path.abspath(args.build)
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1, 2**31)
    ca_cert, ca_key = os.environ.get("QUARVEL_TEST_CA_CERT"), os.environ.get("QUARVEL_TEST_CA_KEY")
    if not ca_cert or not ca_key:
        sys.exit("soak: run inside tests/support/isolated/run-isolated (scripts/soak does)")

    host, _, port = args.origin.removeprefix("https://").rstrip("/").partition(":")
    work = tempfile.mkdtemp(prefix="quarvel-soak-", dir=os.environ.get("TMPDIR", "/tmp"))
    mode = "semantic soak" if args.semantic else "soak"
    print(f"soak: {mode} of {args.tasks} tasks, seed {seed}, work directory {work}", flush=True)
    orphans.adopt()
    gateway_binary = os.path.join(build, "apps/gateway/quarvel-gateway")
    gateway = Gateway(gateway_binary, work, host, int(port or 443))
    gateway.trace = args.semantic
    strays = orphans.Strays(gateway_binary) if args.semantic else None
    agent = None
    started = time.monotonic()
    try:
        gateway.init(ca_cert, ca_key)
        gateway.serve([], seed)
        components = (semantic_component_root(build, work) if args.semantic
                      else os.path.join(build, "apps/components"))
        agent = agent_module.Agent(os.path.join(build, "apps/agent/quarvel-agent"), args.origin, work,
                                   components, gateway.token())
        agent.start()
        if not agent.wait_online():
            sys.exit(f"soak: the agent did not come online:\n{agent.stderr_text()[-4000:]}")
        read_path = os.path.join(work, "read-me.txt")
        read_text = "soak read file: ünïcödé ✓\n" * 3
        with open(read_path, "w") as f:
            f.write(read_text)

        soak = Soak(gateway, agent, workload.plan(args.tasks, seed, read_path, args.semantic), seed, read_text,
                    args.semantic, strays)
        soak.device = gateway.only_device()
        gateway.set_heartbeat(soak.device, HEARTBEAT_MS)
        soak.restart_agent("SIGTERM")  # the heartbeat interval is taken up at the next connection
        stalled = None
        try:
            soak.restart_gateway(1.0)
            soak.chaos(round(args.tasks * CHAOS_SHARE))
            soak.say("chaos stretch done")
            soak.restart_gateway(0.1)
            soak.restart_agent("SIGTERM")  # one process for the whole long-lived stretch
            soak.long_lived()
            soak.say("long-lived stretch done")
            soak.backlog(args.tasks)
        except Stalled as stall:
            stalled = str(stall)
            soak.say(stalled)
        settled = soak.settle()
        if args.semantic:
            agent.check_journal()
        drained = agent.stop() == 0 and "AGENT_DRAINED" in agent.errors()
        verdict = audit.judge(audit.read_books(gateway.db), soak.outcome_is_right)
        gateway.stop()
        if strays:
            strays.settle(set())
    finally:
        if agent and agent.process:
            agent.kill()
        if gateway.process:
            gateway.process.kill()
            gateway.process.wait()
        orphans.end_all(set())

    figures = report.Figures(
        seconds=time.monotonic() - started, verdict=verdict, faults=gateway.injected_faults(),
        gateway_restarts=gateway.restarts, agent=agent, journal=agent.journal(), quarantine=agent.quarantine(),
        memory=soak.rss.judge(judged=not (args.sanitized or args.semantic)), settled=settled, drained=drained, cancels=soak.cancel_results,
        trouble=agent.trouble(), stalled=stalled)
    if args.semantic:
        figures.semantic = report.Semantic(
            trace=invariants.check([invariants.read_trace(path) for path in gateway.traces], agent.lives),
            journal=agent.journal_findings, strays=strays.found)
    soak.rss.write_csv(os.path.join(work, "rss.csv"))  # kept with the work directory
    report.print_figures(figures)
    ok = report.passed(figures)
    if ok and not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print(f"soak: work directory kept: {work}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
