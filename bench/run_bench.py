#!/usr/bin/env python3
"""Runs every benchmark of scripts/bench and prints one table, each figure beside its limit.

Run by scripts/bench inside tests/support/isolated/run-isolated, where the agent's dedicated
origin resolves to 127.0.0.1 and a throw-away CA (QUARVEL_TEST_CA_CERT / _KEY) is the only
trusted one. The reference Gateway serves there with a certificate from that CA, and the
shipped agent runs unchanged, as systemd would start it.

    run_bench.py BUILD_DIR ORIGIN [--repeat N] [--idle-seconds S] [--only FIGURE]... [--json PATH] [--agent PATH]

Every limit is measured in the same run on the same machine, except the fixed goals of the
idle cost and the start-up time. Nothing here decides pass or fail beyond printing whether a
goal is met: the figures are for people to read.
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

GOALS = {
    "throughput_ratio": 0.8,     # at least this fraction of the raw durable chain
    "component_ratio": 1.1,      # at most this multiple of the raw spawn round trip
    "idle_rss_mb": 8.0,
    "idle_cpu_percent": 1.0,     # of one core
    "startup_ms": 50.0,
}
THROUGHPUT_SECONDS = 12.0       # how long a measured drain is meant to last
MIN_THROUGHPUT_SECONDS = 10.0   # and at least
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


# Every process the driver starts, so that a failed run leaves none behind.
STARTED = []


def stop_leftovers():
    for process in STARTED:
        if process.poll() is None:
            process.kill()
            process.wait()


def log(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


class Setup:
    """Paths of the build and of this run's scratch directory."""

    def __init__(self, build, origin, work):
        self.build = build
        self.origin = origin
        self.work = work
        self.agent_bin = os.path.join(build, "apps/agent/quarvel-agent")
        self.gateway_bin = os.path.join(build, "apps/gateway/quarvel-gateway")
        self.bench_dir = os.path.join(build, "bench")
        self.components = os.path.join(self.bench_dir, "components")
        self.db = os.path.join(work, "gateway.db")
        self.tls = os.path.join(work, "tls")
        authority = origin.split("://", 1)[1].split("/", 1)[0]
        self.host = authority.split(":")[0]
        self.port = int(authority.split(":")[1]) if ":" in authority else 443

    def tool(self, name):
        return os.path.join(self.bench_dir, name)

    def gw(self, *args):
        return subprocess.run([self.gateway_bin, "--db", self.db, *args], check=True, capture_output=True,
                              text=True).stdout.strip()


class Gateway:
    """The reference Gateway serving the dedicated origin; its request log is kept for counting."""

    def __init__(self, setup, name, poll_hold_ms=None):
        self.setup = setup
        self.log_path = os.path.join(setup.work, f"gateway-{name}.log")
        args = [setup.gateway_bin, "--db", setup.db, "serve", "--tls-dir", setup.tls,
                "--listen", f"127.0.0.1:{setup.port}"]
        if poll_hold_ms is not None:
            args += ["--poll-hold-ms", str(poll_hold_ms)]
        self.log_file = open(self.log_path, "w")
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log_file, text=True)
        STARTED.append(self.process)
        line = self.process.stdout.readline()
        if not line.startswith("GATEWAY_LISTENING"):
            raise RuntimeError(f"the Gateway did not start: {line!r}")
        self.reader = open(self.log_path)
        self.partial = ""

    def new_requests(self):
        """(path, status, duration_ms) of every request logged since the last call."""
        found = []
        # A line still being written is kept until its end arrives.
        self.partial += self.reader.read()
        *lines, self.partial = self.partial.split("\n")
        for line in lines:
            match = re.search(r"path=(\S+) status=(\d+) duration_ms=(\d+)", line)
            if match:
                found.append((match.group(1), int(match.group(2)), int(match.group(3))))
        return found

    def cpu_seconds(self):
        return process_cpu_seconds(self.process.pid)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=30)
        self.reader.close()
        self.log_file.close()


class Agent:
    """One enrolled device: its own state directory, and the environment systemd would give it."""

    def __init__(self, setup, name, **settings):
        self.setup = setup
        self.name = name
        self.state = os.path.join(setup.work, "quarvel-next", name)
        self.env = {
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
            "HOSTNAME": f"bench-{name}",
            "QUARVEL_VAVU_AGENT_STATE_DIR": self.state,
            "QUARVEL_VAVU_AGENT_NAMESPACE": "quarvel-next-staging",
            "QUARVEL_VAVU_COMPONENT_ROOT": setup.components,
        }
        self.env.update({f"QUARVEL_VAVU_{key.upper()}": str(value) for key, value in settings.items()})
        token = setup.gw("token", "create")
        subprocess.run([setup.agent_bin, "enroll", "--gateway", setup.origin, "--token", token], env=self.env,
                       check=True, capture_output=True)
        with open(os.path.join(self.state, "enrollment.json")) as record:
            self.device_id = json.load(record)["device_id"]
        self.process = None

    def submit(self, count, tool="agent.echo", arguments="{}"):
        subprocess.run([self.setup.tool("quarvel-bench-submit"), self.setup.db, self.device_id, tool, arguments,
                        str(count)], check=True)

    def start(self, *extra):
        """Starts `run`; returns once AGENT_ONLINE is printed, with the monotonic time it came."""
        self.err_path = os.path.join(self.setup.work, f"agent-{self.name}.err")
        self.err = open(self.err_path, "a")
        started = time.monotonic()
        self.process = subprocess.Popen([self.setup.agent_bin, "run", "--gateway", self.setup.origin, *extra],
                                        env=self.env, stdout=subprocess.PIPE, stderr=self.err, text=True)
        STARTED.append(self.process)
        for line in self.process.stdout:
            if line.startswith("AGENT_ONLINE"):
                online = time.monotonic()
                # Later stdout lines must never fill the pipe and stall the agent.
                threading.Thread(target=self.process.stdout.read, daemon=True).start()
                return started, online
        raise RuntimeError(f"agent {self.name} ended before AGENT_ONLINE; see {self.err_path}")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=60)
        self.err.close()
        self.process = None


def process_cpu_seconds(pid, children=False):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    # utime, stime, cutime, cstime are fields 14 to 17 of the whole line.
    own = int(fields[11]) + int(fields[12])
    reaped = int(fields[13]) + int(fields[14])
    return (reaped if children else own) / CLOCK_TICKS


def status_fields(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def kb(value):
    return int(value.split()[0])


def context_switches(pid):
    """Voluntary and involuntary switches of every thread: each is a wake-up of some thread."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            fields = status_fields(f"{pid}/task/{tid}")
        except FileNotFoundError:
            continue
        total += int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])
    return total


def children_count(pid):
    count = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/children") as children:
                count += len(children.read().split())
        except FileNotFoundError:
            pass
    return count


def pss_kb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            if line.startswith("Pss:"):
                return kb(line.split(":", 1)[1])
    return 0


def memory_breakdown(pid):
    """Resident kilobytes by what the mapping holds: each library, heap, stacks, other anonymous."""
    totals = {}
    name = None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            head = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                path = head[5] if len(head) > 5 else ""
                if path.startswith("/"):
                    name = os.path.basename(path)
                elif path in ("[heap]", "[stack]"):
                    name = path
                elif path:
                    name = "other " + path
                else:
                    # Anonymous: thread stacks, arenas of other threads, mapped buffers.
                    name = "anonymous"
            elif head and head[0] == "Rss:":
                totals[name] = totals.get(name, 0) + int(head[1])
    return dict(sorted(totals.items(), key=lambda item: -item[1]))


def run_json(args, env=None):
    done = subprocess.run(args, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"{os.path.basename(args[0])} failed: {done.stderr.strip()}")
    return json.loads(done.stdout)


def spread(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "runs": values}


# ---- the figures ----

def raw_chain(setup, concurrency, seconds):
    directory = tempfile.mkdtemp(dir=setup.work, prefix="raw-chain-")
    result = run_json([setup.tool("quarvel-bench-durable-chain"), directory, str(concurrency), str(seconds)])
    os.rmdir(directory)  # every chain unlinks its own file: anything left is a fault
    return result["per_second"]


def count_outcomes(gateway, agent):
    """Outcomes recorded since the last look; a rejected task or a stopped agent ends the run."""
    done = 0
    for path, status, _ in gateway.new_requests():
        if path == "/v3/device/tasks/rejected":
            raise RuntimeError(f"agent {agent.name} rejected a benchmark task; see the Gateway's task records")
        if path == "/v3/device/tasks/completed" and status == 200:
            done += 1
    if agent.process.poll() is not None:
        raise RuntimeError(f"agent {agent.name} ended during the run; see {agent.err_path}")
    return done


def wait_for_outcomes(gateway, agent, count, on_look=None, stall_seconds=60):
    """Until the Gateway has recorded `count` outcomes; fails when none come for stall_seconds."""
    done, last_progress = 0, time.monotonic()
    while done < count:
        time.sleep(0.02)
        if on_look:
            on_look()
        more = count_outcomes(gateway, agent)
        if more:
            done, last_progress = done + more, time.monotonic()
        elif time.monotonic() - last_progress > stall_seconds:
            raise RuntimeError(f"agent {agent.name} recorded {done} of {count} outcomes and then stalled")
    return time.monotonic()


def drain_rate(setup, gateway, agent, count):
    """Tasks per second from AGENT_ONLINE until the Gateway has recorded `count` outcomes."""
    agent.submit(count)
    gateway.new_requests()
    cpu_before = gateway.cpu_seconds()
    _, online = agent.start()
    agent_cpu_before = process_cpu_seconds(agent.process.pid)
    finished = wait_for_outcomes(gateway, agent, count)
    agent_cpu = process_cpu_seconds(agent.process.pid) - agent_cpu_before
    gateway_cpu = gateway.cpu_seconds() - cpu_before
    agent.stop()
    elapsed = finished - online
    return {"tasks": count, "seconds": elapsed, "per_second": count / elapsed,
            "agent_cpu_percent": 100 * agent_cpu / elapsed, "gateway_cpu_percent": 100 * gateway_cpu / elapsed}


def throughput(setup, gateway, limit, seconds):
    agent = Agent(setup, f"throughput-{limit}-{int(time.time() * 1000)}", max_inflight=limit, adaptive_capacity="off")
    # A short first drain sets N; a drain that ended before MIN_THROUGHPUT_SECONDS, since the
    # short one ran slower than the long ones, is done again with N set by its own rate.
    drained = drain_rate(setup, gateway, agent, 4 * limit + 40)
    for _ in range(3):
        drained = drain_rate(setup, gateway, agent, max(int(drained["per_second"] * seconds), 4 * limit + 40))
        if drained["seconds"] >= MIN_THROUGHPUT_SECONDS:
            break
    return drained


def component_call(setup, samples):
    return run_json([setup.tool("quarvel-bench-component-call"), os.path.join(setup.components, "filesystem"),
                     str(samples)])


def idle(setup, seconds, poll_hold_ms):
    """The shipped defaults against a Gateway that holds an empty poll for poll_hold_ms."""
    gateway = Gateway(setup, f"idle-{poll_hold_ms}", poll_hold_ms=poll_hold_ms)
    try:
        agent = Agent(setup, f"idle-{poll_hold_ms}")
        agent.start()
        pid = agent.process.pid
        time.sleep(3)  # past start-up and the first heartbeat
        gateway.new_requests()
        cpu0, switches0, t0 = process_cpu_seconds(pid), context_switches(pid), time.monotonic()
        time.sleep(seconds)
        cpu1, switches1, t1 = process_cpu_seconds(pid), context_switches(pid), time.monotonic()
        status = status_fields(pid)
        figures = {
            "poll_hold_ms": poll_hold_ms,
            "seconds": t1 - t0,
            "rss_mb": kb(status["VmRSS"]) / 1024,
            "pss_mb": pss_kb(pid) / 1024,
            "cpu_percent": 100 * (cpu1 - cpu0) / (t1 - t0),
            "wakeups_per_second": (switches1 - switches0) / (t1 - t0),
            "threads": int(status["Threads"]),
            "resident_kb_by_mapping": memory_breakdown(pid),
            "gateway_requests": len(gateway.new_requests()),
        }
        with open(agent.err_path) as err:
            figures["transport_failure_lines"] = sum(1 for line in err if "TRANSPORT_UNSTABLE" in line)
        agent.stop()
        return figures
    finally:
        gateway.stop()


def exec_until(args, env, marker):
    """Milliseconds from starting `args` until it prints a line starting with `marker`."""
    started = time.monotonic()
    process = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    STARTED.append(process)
    for line in process.stdout:
        if line.startswith(marker):
            answered = time.monotonic()
            process.stdout.read()
            process.wait(timeout=30)
            return (answered - started) * 1000
    raise RuntimeError(f"{os.path.basename(args[0])} ended without {marker}")


def startup(setup, gateway, runs):
    """exec to AGENT_ONLINE of `run --once`, beside a bare libcurl client's exec to its first
    HTTPS answer; the Gateway's own time for their requests is taken off both."""
    agent = Agent(setup, "startup")
    floor_args = [setup.tool("quarvel-bench-https-floor"), setup.origin.rstrip("/") + "/v3/device/challenge"]
    figures = {"exec_to_online_ms": [], "gateway_ms": [], "agent_ms": [], "floor_ms": []}
    for _ in range(runs):
        gateway.new_requests()
        started, online = agent.start("--once")
        agent.process.wait(timeout=30)
        agent.err.close()
        total = (online - started) * 1000
        # The Gateway logs whole milliseconds: its share is, if anything, undercounted.
        own = sum(duration for _, _, duration in gateway.new_requests())
        figures["exec_to_online_ms"].append(total)
        figures["gateway_ms"].append(own)
        figures["agent_ms"].append(total - own)
        floor = exec_until(floor_args, agent.env, "ANSWERED")
        figures["floor_ms"].append(floor - sum(duration for _, _, duration in gateway.new_requests()))
    return {name: spread(values) for name, values in figures.items()}


def growth(setup):
    agent = Agent(setup, "growth")
    claim = run_json([setup.tool("quarvel-bench-growth"), "claim", setup.db, "1", "16", "64"], env=agent.env)
    recover = run_json([setup.tool("quarvel-bench-growth"), "recover", setup.db, "1", "64", "512"], env=agent.env)
    return {"claim": claim["cases"], "recover": recover["cases"]}


def under_load(setup, gateway, tasks=64, concurrency=32, sleep_ms=1000):
    agent = Agent(setup, "load", max_inflight=concurrency, process_concurrency=concurrency,
                  adaptive_capacity="off")
    agent.start()
    pid = agent.process.pid
    time.sleep(1)
    rss_before = kb(status_fields(pid)["VmRSS"])
    gateway.new_requests()
    cpu0, children_cpu0, t0 = process_cpu_seconds(pid), process_cpu_seconds(pid, children=True), time.monotonic()
    agent.submit(tasks, tool="fs.read", arguments=json.dumps({"path": "/", "sleep_ms": sleep_ms}))
    peaks = {"children": 0, "threads": 0}

    def look():
        peaks["children"] = max(peaks["children"], children_count(pid))
        peaks["threads"] = max(peaks["threads"], int(status_fields(pid)["Threads"]))

    t1 = wait_for_outcomes(gateway, agent, tasks, on_look=look)
    cpu1, children_cpu1 = process_cpu_seconds(pid), process_cpu_seconds(pid, children=True)
    status = status_fields(pid)
    agent.stop()
    return {"tasks": tasks, "seconds": t1 - t0, "peak_concurrent_components": peaks["children"],
            "peak_threads": peaks["threads"], "rss_before_mb": rss_before / 1024, "peak_rss_mb": kb(status["VmHWM"]) / 1024,
            "agent_cpu_percent": 100 * (cpu1 - cpu0) / (t1 - t0),
            "agent_cpu_ms_per_task": 1000 * (cpu1 - cpu0) / tasks,
            "components_cpu_ms_per_task": 1000 * (children_cpu1 - children_cpu0) / tasks}


# ---- the table ----

def table(results):
    rows = []

    def row(figure, value, limit, ratio=None, goal=None):
        met = "" if goal is None else ("yes" if goal(ratio) else "NO")
        rows.append((figure, value, limit, f"{ratio:.2f}" if ratio is not None else "", met))

    def ranged(figures, digits=1):
        return f"{figures['median']:.{digits}f} [{figures['min']:.{digits}f}-{figures['max']:.{digits}f}]"

    for limit, entry in sorted(results.get("throughput", {}).items(), key=lambda item: int(item[0])):
        ratio = entry["agent"]["median"] / entry["raw_chain"]["median"]
        row(f"delivery, hard limit {limit} (tasks/s)", ranged(entry["agent"]),
            f"raw durable chain x{limit}: {ranged(entry['raw_chain'])}", ratio,
            lambda r: r >= GOALS["throughput_ratio"])
    for percentile in ("p50", "p99") if "component_call" in results else ():
        host = statistics.median(run["host"][f"{percentile}_us"] for run in results["component_call"])
        raw = statistics.median(run["raw"][f"{percentile}_us"] for run in results["component_call"])
        row(f"component call {percentile} (ms)", f"{host / 1000:.2f}", f"raw spawn round trip: {raw / 1000:.2f}",
            host / raw, lambda r: r <= GOALS["component_ratio"])
    for key in ("idle", "idle_short_hold"):
        idle_figures = results.get(key)
        if not idle_figures:
            continue
        hold = f"Gateway holds polls {idle_figures['poll_hold_ms'] / 1000:.0f} s"
        row(f"idle RSS (MB), {hold}", f"{idle_figures['rss_mb']:.1f} (PSS {idle_figures['pss_mb']:.1f})",
            f"goal {GOALS['idle_rss_mb']:.0f}", idle_figures["rss_mb"] / GOALS["idle_rss_mb"], lambda r: r <= 1)
        row(f"idle CPU (% of a core), {hold}", f"{idle_figures['cpu_percent']:.3f}",
            f"goal {GOALS['idle_cpu_percent']:.0f}", idle_figures["cpu_percent"] / GOALS["idle_cpu_percent"],
            lambda r: r <= 1)
        row(f"idle wake-ups per second, {hold}", f"{idle_figures['wakeups_per_second']:.2f}",
            f"{idle_figures['gateway_requests']} requests, {idle_figures['transport_failure_lines']} transport "
            f"failures in {idle_figures['seconds']:.0f} s; {idle_figures['threads']} threads")
    start = results.get("startup")
    if start:
        row("start-up, exec to AGENT_ONLINE (ms)", ranged(start["agent_ms"]),
            f"goal {GOALS['startup_ms']:.0f}; bare libcurl client to its first answer: {start['floor_ms']['median']:.1f}",
            start["agent_ms"]["median"] / GOALS["startup_ms"], lambda r: r <= 1)
    for kind, label in (("recover", "recovery per stored outcome"), ("claim", "claim per offer")):
        cases = results.get("growth", {}).get(kind, [])
        for case in cases:
            first = cases[0]
            row(f"{label}, N={case['n']} (ms)", f"{case['per_item_ms']:.2f}",
                f"per item at N={first['n']}: {first['per_item_ms']:.2f}", case["per_item_ms"] / first["per_item_ms"])
    load = results.get("under_load")
    if load:
        row(f"load: {load['peak_concurrent_components']} components at once, peak RSS (MB)",
            f"{load['peak_rss_mb']:.1f}", f"RSS before the load: {load['rss_before_mb']:.1f}",
            load["peak_rss_mb"] / load["rss_before_mb"])
        row("load: agent CPU (% of a core)", f"{load['agent_cpu_percent']:.1f}",
            f"{load['agent_cpu_ms_per_task']:.1f} ms per task; peak threads {load['peak_threads']}")

    headers = ("figure", "measured [min-max]", "limit, same run", "ratio", "goal met")
    widths = [max(len(str(cells[i])) for cells in rows + [headers]) for i in range(len(headers))]
    lines = ["| " + " | ".join(str(cell).ljust(width) for cell, width in zip(cells, widths)) + " |"
             for cells in [headers] + rows]
    lines.insert(1, "|" + "|".join("-" * (width + 2) for width in widths) + "|")
    return "\n".join(lines)


FIGURES = ("throughput", "component", "startup", "growth", "load", "idle")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("origin")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--idle-seconds", type=float, default=60)
    parser.add_argument("--only", action="append", choices=FIGURES, help="run only these figures")
    parser.add_argument("--json", default=None)
    parser.add_argument("--agent", default=None, help="another quarvel-agent binary, for before and after figures")
    args = parser.parse_args()
    figures = args.only or FIGURES
    build = os.path.abspath(args.build)
    for needed in ("QUARVEL_TEST_CA_CERT", "QUARVEL_TEST_CA_KEY"):
        if needed not in os.environ:
            sys.exit("run_bench.py runs inside tests/support/isolated/run-isolated (scripts/bench does that)")

    work = tempfile.mkdtemp(dir=os.path.join(build, "bench"), prefix="work-")
    setup = Setup(build, args.origin, work)
    if args.agent:
        setup.agent_bin = os.path.abspath(args.agent)
    results = {"machine": {"processors": os.cpu_count(), "load_average_at_start": os.getloadavg()[0]},
               "agent": setup.agent_bin}
    # The Gateway keeps its database in memory: in production it is another machine, and on
    # loopback its flush per change would compete with the agent's journal for this disk and
    # charge the agent for the Gateway's durability. Its commits are otherwise unchanged.
    gateway_dir = os.path.join(work, "gateway")
    os.mkdir(gateway_dir)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0700", "tmpfs", gateway_dir]).returncode == 0
    results["machine"]["gateway_database"] = "tmpfs" if mounted else "the agent's disk"
    setup.db = os.path.join(gateway_dir, "gateway.db")
    setup.gw("init", "--tls-dir", setup.tls, "--host", setup.host, "--ca-cert", os.environ["QUARVEL_TEST_CA_CERT"],
             "--ca-key", os.environ["QUARVEL_TEST_CA_KEY"])
    gateway = Gateway(setup, "main")
    try:
        for repetition in range(args.repeat):
            if "throughput" in figures:
                for limit in (4, 32):
                    log(f"delivery throughput at hard limit {limit} ({repetition + 1}/{args.repeat})")
                    entry = results.setdefault("throughput", {}).setdefault(str(limit),
                                                                           {"agent_runs": [], "raw_runs": []})
                    entry["raw_runs"].append(raw_chain(setup, limit, 10))
                    entry["agent_runs"].append(throughput(setup, gateway, limit, THROUGHPUT_SECONDS))
            if "component" in figures:
                log(f"component call ({repetition + 1}/{args.repeat})")
                results.setdefault("component_call", []).append(component_call(setup, 300))
        for entry in results.get("throughput", {}).values():
            entry["agent"] = spread([run["per_second"] for run in entry["agent_runs"]])
            entry["raw_chain"] = spread(entry["raw_runs"])
        if "startup" in figures:
            log("start-up")
            results["startup"] = startup(setup, gateway, 15)
        if "growth" in figures:
            log("growth: claim batches and recovery")
            results["growth"] = growth(setup)
        if "load" in figures:
            log("under load: 32 component tasks at once")
            results["under_load"] = under_load(setup, gateway)
    finally:
        gateway.stop()
    if "idle" in figures:
        # As the issue asks (25 s), and within the runtime client's 5 s limit per request.
        for key, hold in (("idle", 25000), ("idle_short_hold", 4000)):
            log(f"idle for {args.idle_seconds:.0f} s against a Gateway holding polls for {hold / 1000:.0f} s")
            results[key] = idle(setup, args.idle_seconds, hold)
    results["machine"]["load_average_at_end"] = os.getloadavg()[0]

    text = table(results)
    results["table"] = text
    path = args.json or os.path.join(build, "bench", "results.json")
    with open(path, "w") as out:
        json.dump(results, out, indent=2)
    if mounted:
        subprocess.run(["umount", gateway_dir], check=True)
    subprocess.run(["rm", "-rf", "--", work], check=True)
    print(text)
    print(f"\n(JSON: {path}; load average {results['machine']['load_average_at_start']:.2f} at the start, "
          f"{results['machine']['load_average_at_end']:.2f} at the end, {os.cpu_count()} processors; the Gateway's "
          f"database on {results['machine']['gateway_database']})")


if __name__ == "__main__":
    try:
        main()
    finally:
        stop_leftovers()
