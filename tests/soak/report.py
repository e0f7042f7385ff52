"""The soak's figures as printed at its end, and which of them make it fail."""
from collections import Counter
from dataclasses import dataclass

import audit


@dataclass
class Semantic:
    """What only the semantic soak checks."""
    trace: object            # invariants.Findings
    journal: list            # journal files the agent could not load, and its refusals
    strays: list             # processes that outlived their task


@dataclass
class Figures:
    seconds: float
    verdict: audit.Verdict
    faults: Counter          # (path, fault) -> injected
    gateway_restarts: int
    agent: object            # agent.Agent
    journal: list            # pending completions left at the end
    quarantine: list
    memory: object           # memory.MemoryVerdict
    settled: bool
    drained: bool
    cancels: dict            # task id -> what `task cancel` did
    trouble: list            # the agent's own trouble lines (agent.TROUBLE)
    stalled: str = None      # why the soak stopped waiting for progress, if it did
    semantic: Semantic = None


def _ids(ids, limit=10):
    shown = ", ".join(sorted(ids)[:limit])
    return f" ({shown}{', ...' if len(ids) > limit else ''})" if ids else ""


def print_figures(f):
    v = f.verdict
    print(f"soak figures after {f.seconds:.0f} s")
    print(f"  tasks                 {v.tasks}")
    print(f"  accepted              {v.accepted}")
    print(f"  outcomes recorded     {v.recorded}  (" +
          ", ".join(f"{kind} {n}" for kind, n in sorted(v.outcome_kinds.items())) + ")")
    print(f"  declared lost         {v.declared_lost}  (accepted; the agent declared it holds no outcome)")
    print(f"  lost                  {len(v.lost)}{_ids(v.lost)}")
    print(f"  duplicates            {len(v.duplicates)}{_ids(v.duplicates)}  (a different outcome offered again)")
    print(f"  wrong outcomes        {len(v.wrong)}{_ids(v.wrong)}")
    print(f"  never taken           {len(v.on_offer)}{_ids(v.on_offer)}")
    print(f"  conflicts             {len(f.quarantine)}  (in the agent's quarantine)")
    print(f"  journal left          {len(f.journal)}")
    print(f"  rejected by policy    {v.rejected}")
    cancelled = Counter(f.cancels.values())
    print(f"  cancel requests       {len(f.cancels)}: {cancelled['cancelled']} withdrawn before acceptance, "
          f"{cancelled['cancel_requested']} passed to the agent, {cancelled['too late']} too late")
    print(f"  same outcome again    {v.repeats}  (delivered again after a lost answer)")
    print(f"  faults injected       {sum(f.faults.values())}")
    by_kind = Counter()
    for (path, fault), n in f.faults.items():
        by_kind[fault.split(":")[0]] += n
    print("    by kind             " + ", ".join(f"{kind} {n}" for kind, n in sorted(by_kind.items())))
    for (path, fault), n in sorted(f.faults.items()):
        print(f"    {path} {fault}: {n}")
    a = f.agent
    print(f"  SIGTERM restarts      {a.sigterm_restarts}  (longest drain {a.longest_drain_s:.1f} s; "
          f"{a.stopped_starting} before the agent had its handler; {a.drains_cut_short} drains ended by a lost "
          f"session with tasks still running)")
    print(f"  SIGKILL restarts      {a.sigkill_restarts}")
    print(f"  Gateway restarts      {f.gateway_restarts}")
    m = f.memory
    if not m.judged:
        print(f"  RSS                   not judged" + (": the semantic soak's huge results make peaks, not leaks"
                                                   if f.semantic else ": a sanitizer build holds freed memory back"))
    elif m.start_kib is None:
        print(f"  RSS                   no verdict: {m.samples} samples over {m.tasks} tasks after warm-up")
    else:
        print(f"  RSS start/end         {m.start_kib} / {m.end_kib} KiB, growth {m.growth_kib} KiB "
              f"(tolerance {m.tolerance_kib} KiB; {m.samples} samples over {m.tasks} tasks)")
    if f.semantic:
        t = f.semantic.trace
        print(f"  sessions judged       {t.sessions_checked}  ({t.heartbeats} heartbeats; widest gap "
              f"{t.widest_gap:.1f} intervals, waits on the Gateway included)")
        print("  connect intervals     " + ", ".join(f"{kind} {n}" for kind, n in sorted(t.hostile_intervals.items())))
        print(f"  most workers at once  {t.most_workers}")
        for kind, label in (("heartbeat_gaps", "heartbeat gap"), ("over_batch", "over-claimed batch"),
                            ("over_admission", "workers over the limit"), ("twice_at_once", "task twice at once")):
            print(f"  {label:<21} {t.counts[kind]}")
            for text in getattr(t, kind):
                print(f"    {text}")
        print(f"  journal not loadable  {len(f.semantic.journal)}")
        for text in f.semantic.journal[:10]:
            print(f"    {text}")
        print(f"  stray processes       {len(f.semantic.strays)}")
        for text in f.semantic.strays[:10]:
            print(f"    {text}")
    for finding in a.findings:
        print(f"  AGENT FINDING: {finding}")
    for line in f.trouble[:20]:
        print(f"  AGENT TROUBLE: {line}")
    for problem in problems(f):
        print(f"  FAILED: {problem}")
    print("soak: " + ("passed" if passed(f) else "FAILED"))


def problems(f):
    v = f.verdict
    found = []
    for name, items in (("lost outcomes", v.lost), ("duplicated outcomes", v.duplicates),
                        ("wrong outcomes", v.wrong), ("tasks never taken", v.on_offer),
                        ("quarantined outcomes", f.quarantine), ("pending outcomes left", f.journal),
                        ("agent findings", f.agent.findings), ("agent trouble lines", f.trouble)):
        if items:
            found.append(f"{len(items)} {name}")
    if f.semantic:
        t = f.semantic.trace
        for kind, label in (("heartbeat_gaps", "heartbeat gaps"), ("over_batch", "over-claimed batches"),
                            ("over_admission", "times more workers than the admission limit"),
                            ("twice_at_once", "tasks started twice at once")):
            if t.counts[kind]:
                found.append(f"{t.counts[kind]} {label}")
        if f.semantic.journal:
            found.append(f"{len(f.semantic.journal)} journal files or refusals the agent cannot load")
        if f.semantic.strays:
            found.append(f"{len(f.semantic.strays)} processes outlived their task")
    if f.stalled:
        found.append(f.stalled)
    if not f.settled:
        found.append("the agent did not settle once the faults were off")
    if not f.drained:
        found.append("the final SIGTERM did not drain the agent with exit status 0")
    if not f.memory.ok:
        found.append("the agent's memory grew" if f.memory.start_kib is not None else "no memory verdict")
    return found


def passed(f):
    return not problems(f)
