#!/usr/bin/env python3
"""Runs every benchmark of scripts/bench and prints one table, each figure beside its limit.

Run by scripts/bench inside tests/support/isolated/run-isolated, where the agent's dedicated
origin resolves to 127.0.0.1 and a throw-away CA (QUARVEL_TEST_CA_CERT / _KEY) is the only
trusted one. The reference Gateway serves there with a certificate from that CA, and the
shipped agent runs unchanged, as systemd would start it.

    run_bench.py BUILD_DIR ORIGIN [--repeat N] [--idle-seconds S] [--latency-tasks N] [--only FIGURE]...
                 [--json PATH] [--agent PATH]

Every limit is measured in the same run on the same machine, except the fixed goals of the
idle cost, the CPU per task and the start-up time. Nothing here decides pass or fail beyond
printing whether a goal is met: the figures are for people to read. Beside the JSON it writes
SVG pictures of delivery and of the latency of one task (bench_plots.py).
"""
import argparse
import collections
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import bench_plots

GOALS = {
    "throughput_ratio": 0.8,     # at least this fraction of the protocol floor
    "latency_p50_extra_ms": 1.0,  # at most the floor's p50 plus this
    "latency_p99_extra_ms": 5.0,  # at most the floor's p99 plus this
    "cpu_ms_per_task_32": 0.4,   # agent CPU per echo task at hard limit 32
    "component_ratio": 1.1,      # at most this multiple of the raw spawn round trip
    "idle_uss_mb": 5.0,
    "idle_pss_mb": 8.0,
    "idle_rss_mb": 10.0,
    "idle_cpu_percent": 1.0,     # of one core
    "startup_ms": 50.0,
    "claim_growth": 1.2,         # claim per offer with 50 components, over 3
    "recovery_growth": 1.5,      # recovery per record with 4096 records, over 1
}
LIMITS = (4, 32)                # the hard limits delivery is measured at
CLAIM_BATCH = 1                 # offers per claimed batch in the growth figure: a slot frees one at a time
CLAIM_COMPONENTS = (3, 50)      # installed components in the growth figure
RECOVERY_RECORDS = (1, 512, 4096)
LATENCY_POLL_HOLD_MS = 4000     # within the runtime client's 5 s limit per request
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

    def __init__(self, setup, name, poll_hold_ms=None, trace=False):
        self.setup = setup
        self.log_path = os.path.join(setup.work, f"gateway-{name}.log")
        args = [setup.gateway_bin, "--db", setup.db, "serve", "--tls-dir", setup.tls,
                "--listen", f"127.0.0.1:{setup.port}"]
        if poll_hold_ms is not None:
            args += ["--poll-hold-ms", str(poll_hold_ms)]
        self.trace_path = os.path.join(setup.work, f"gateway-{name}.trace") if trace else None
        if self.trace_path:
            args += ["--trace", self.trace_path]
        self.log_file = open(self.log_path, "w")
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log_file, text=True)
        STARTED.append(self.process)
        line = self.process.stdout.readline()
        if not line.startswith("GATEWAY_LISTENING"):
            raise RuntimeError(f"the Gateway did not start: {line!r}")
        self.reader = open(self.log_path)
        self.partial = ""
        self.trace_reader = None
        self.trace_partial = ""

    def new_trace_lines(self):
        """The trace lines written since the last call."""
        if self.trace_reader is None:
            self.trace_reader = open(self.trace_path)
        self.trace_partial += self.trace_reader.read()
        *lines, self.trace_partial = self.trace_partial.split("\n")
        return [json.loads(line) for line in lines if line]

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

    def trace_lines(self):
        """Every line of the request trace so far (one JSON object per answered request)."""
        with open(self.trace_path) as trace:
            return [json.loads(line) for line in trace if line.endswith("\n")]

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=30)
        self.reader.close()
        if self.trace_reader:
            self.trace_reader.close()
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


def smaps_rollup_kb(pid):
    """Rss, Pss, Private_Clean, Private_Dirty, ... of the whole process, in kilobytes."""
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            key, _, value = line.partition(":")
            if value.strip().endswith("kB"):
                fields[key] = kb(value)
    return fields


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
    # The figures are the last line; a harness may announce its progress before them.
    return json.loads(done.stdout.strip().splitlines()[-1])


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
            "agent_cpu_percent": 100 * agent_cpu / elapsed, "cpu_ms_per_task": 1000 * agent_cpu / count,
            "gateway_cpu_percent": 100 * gateway_cpu / elapsed}


def floor_drain(setup, gateway, agent, limit, count):
    """The protocol floor over `count` queued echo tasks, with the device of `agent` (not running)."""
    agent.submit(count)
    gateway.new_requests()
    result = run_json([setup.tool("quarvel-bench-protocol-floor"), str(limit), str(count)], env=agent.env)
    done = sum(1 for path, status, _ in gateway.new_requests() if path == "/v3/device/tasks/completed" and status == 200)
    if done != count:
        raise RuntimeError(f"the protocol floor reported {count} outcomes and the Gateway recorded {done}")
    return result


def sized_drain(drain, limit, seconds):
    """A short first drain sets N; a drain that ended before MIN_THROUGHPUT_SECONDS, since the
    short one ran slower than the long ones, is done again with N set by its own rate."""
    drained = drain(4 * limit + 40)
    for _ in range(3):
        drained = drain(max(int(drained["per_second"] * seconds), 4 * limit + 40))
        if drained["seconds"] >= MIN_THROUGHPUT_SECONDS:
            break
    return drained


def throughput(setup, gateway, limit, seconds):
    agent = Agent(setup, f"throughput-{limit}-{int(time.time() * 1000)}", max_inflight=limit, adaptive_capacity="off")
    return sized_drain(lambda count: drain_rate(setup, gateway, agent, count), limit, seconds)


def protocol_floor(setup, gateway, limit, seconds):
    device = Agent(setup, f"floor-{limit}-{int(time.time() * 1000)}")
    return sized_drain(lambda count: floor_drain(setup, gateway, device, limit, count), limit, seconds)


def heaviest_paths(report_dir, perf_data, count=5, depth=6):
    """The `count` symbols with the most samples of their own, each with its most frequent
    path of callers: the symbol, then `depth` - 1 frames of the program and its libraries
    (kernel frames between them are left out, so a system call shows who made it)."""
    done = subprocess.run(["perf", "script", "--no-inline", "-i", perf_data, "-F", "comm,tid,ip,sym,dso"],
                          capture_output=True, text=True, cwd=report_dir)
    if done.returncode != 0:
        raise RuntimeError(f"perf script failed: {done.stderr.strip()[-400:]}")
    stacks, frames = [], None
    for line in done.stdout.splitlines() + [""]:
        if not line.strip():
            if frames:
                stacks.append(frames)
            frames = None
        elif not line.startswith((" ", "\t")):
            frames = []
        elif frames is not None:
            # "\t    7f1c2a3b4c5d symbol+0x1f (/usr/lib/...)"
            parts = line.strip().split(" ", 1)
            symbol, _, dso = (parts[1] if len(parts) > 1 else "").rpartition(" (")
            dso = dso.rstrip(")")
            symbol = re.sub(r"\+0x[0-9a-f]+$", "", symbol.strip())
            if not symbol or symbol == "[unknown]":
                symbol = f"[unknown in {os.path.basename(dso)}]"
            frames.append((symbol, dso == "[kernel.kallsyms]"))

    def path_of(stack):
        leaf, kernel = stack[0]
        callers = [symbol for symbol, in_kernel in stack[1:] if not in_kernel]
        return ((f"{leaf} [kernel]" if kernel else leaf),) + tuple(callers[:depth - 1])

    paths = collections.Counter(path_of(stack) for stack in stacks)
    by_leaf = collections.Counter()
    for path, times in paths.items():
        by_leaf[path[0]] += times
    heaviest = []
    for leaf, own in by_leaf.most_common(count):
        path, times = max(((path, times) for path, times in paths.items() if path[0] == leaf), key=lambda p: p[1])
        heaviest.append({"self_percent": 100 * own / len(stacks), "path_percent": 100 * times / len(stacks),
                         "path": list(path)})
    return {"samples": len(stacks), "paths": heaviest}


def profile(setup, gateway, limit, count):
    """A perf call-graph recording of the agent draining `count` echo tasks at hard limit
    `limit` (not a measured drain: the recording slows it). Release builds keep no frame
    pointers, so the stacks are unwound from DWARF call frame information."""
    agent = Agent(setup, f"profile-{limit}", max_inflight=limit, adaptive_capacity="off")
    agent.submit(count)
    gateway.new_requests()
    agent.start()
    data = os.path.join(setup.work, "perf.data")
    recorder = subprocess.Popen(["perf", "record", "-q", "-F", "499", "--call-graph", "dwarf,16384", "-p",
                                 str(agent.process.pid), "-o", data], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
    STARTED.append(recorder)
    wait_for_outcomes(gateway, agent, count)
    recorder.send_signal(signal.SIGINT)
    _, err = recorder.communicate(timeout=120)
    agent.stop()
    if recorder.returncode not in (0, -signal.SIGINT):
        raise RuntimeError(f"perf record failed: {err.strip()[-400:]}")
    found = heaviest_paths(setup.work, data)
    found.update({"hard_limit": limit, "tasks": count})
    os.unlink(data)
    return found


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
        rollup = smaps_rollup_kb(pid)
        figures = {
            "poll_hold_ms": poll_hold_ms,
            "seconds": t1 - t0,
            "rss_mb": rollup["Rss"] / 1024,
            "pss_mb": rollup["Pss"] / 1024,
            # Pages only this process maps: what it would give back by ending.
            "uss_mb": (rollup["Private_Clean"] + rollup["Private_Dirty"]) / 1024,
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


PATH_POLL = "/v3/device/tasks/poll-batch"
PATH_COMPLETED = "/v3/device/tasks/completed"
LATENCY_WARM_UP = 3             # first tasks of a series, which open connections: not counted


def one_at_a_time(gateway, device, count, tool, arguments, alive):
    """Submits `count` tasks to `device`, each once the Gateway has recorded the previous
    outcome; returns the ids of the tasks whose outcomes came, in order."""
    gateway.new_trace_lines()
    completed = []
    for _ in range(count):
        device.submit(1, tool, arguments)
        deadline = time.monotonic() + 60
        while True:
            done = [line["task"] for line in gateway.new_trace_lines()
                    if line["path"] == PATH_COMPLETED and line["status"] == 200]
            if done:
                completed.extend(done)
                break
            if not alive():
                raise RuntimeError(f"{device.name} ended during the latency run")
            if time.monotonic() > deadline:
                raise RuntimeError(f"{device.name}: no outcome within 60 s of submitting a task")
            time.sleep(0.002)
    return completed


def task_latencies(lines, tasks):
    """Milliseconds from the poll answer that offered each task to its completion's arrival,
    both on the Gateway's monotonic clock."""
    offered, arrived = {}, {}
    for line in lines:
        if line["path"] == PATH_POLL and line["status"] == 200:
            for task in line.get("offered", []):
                offered.setdefault(task, line["answered_us"])
        elif line["path"] == PATH_COMPLETED and line["status"] == 200 and "task" in line:
            arrived.setdefault(line["task"], line["read_us"])
    return [(arrived[task] - offered[task]) / 1000 for task in tasks if task in offered and task in arrived]


def latency_summary(samples):
    ordered = sorted(samples)

    def rank(p):
        return ordered[max(1, min(len(ordered), -(-len(ordered) * p // 100))) - 1]

    return {"tasks": len(samples), "p50_ms": rank(50), "p99_ms": rank(99),
            "mean_ms": statistics.fmean(samples), "samples_ms": samples}


def latency(setup, count):
    """One task at a time against a Gateway that holds polls: the agent (idle, its task poll
    held) and the protocol floor, for echo tasks and for a component task, whose floor also
    spawns the component raw."""
    gateway = Gateway(setup, "latency", poll_hold_ms=LATENCY_POLL_HOLD_MS, trace=True)
    component = os.path.join(setup.components, "filesystem", "filesystem")
    series = (("echo", "agent.echo", "{}", None), ("component", "fs.read", json.dumps({"path": "/"}), component))
    figures = {}
    try:
        for kind, tool, arguments, program in series:
            log(f"latency of one {kind} task: the agent, {count} tasks")
            agent = Agent(setup, f"latency-{kind}")
            agent.start()
            time.sleep(1)  # past start-up: idle, its task poll held
            tasks = one_at_a_time(gateway, agent, count + LATENCY_WARM_UP, tool, arguments,
                                  lambda: agent.process.poll() is None)
            agent.stop()
            agent_ms = task_latencies(gateway.trace_lines(), tasks[LATENCY_WARM_UP:])

            log(f"latency of one {kind} task: the protocol floor, {count} tasks")
            device = Agent(setup, f"latency-floor-{kind}")
            # Any limit above one: like the idle agent, the floor polls again while a task runs.
            args = [setup.tool("quarvel-bench-protocol-floor"), "4", str(count + LATENCY_WARM_UP)]
            if program:
                args.append(program)
            floor = subprocess.Popen(args, env=device.env, stdout=subprocess.PIPE, text=True)
            STARTED.append(floor)
            if not floor.stdout.readline().startswith("FLOOR_ONLINE"):
                raise RuntimeError("the protocol floor did not connect")
            tasks = one_at_a_time(gateway, device, count + LATENCY_WARM_UP, tool, arguments,
                                  lambda: floor.poll() is None or floor.returncode == 0)
            floor.stdout.read()
            if floor.wait(timeout=30) != 0:
                raise RuntimeError("the protocol floor failed during the latency run")
            floor_ms = task_latencies(gateway.trace_lines(), tasks[LATENCY_WARM_UP:])
            figures[kind] = {"agent": latency_summary(agent_ms), "floor": latency_summary(floor_ms)}
    finally:
        gateway.stop()
    return figures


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
    """exec to AGENT_ONLINE of `run --once`, beside a bare OpenSSL client's exec to its first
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


def component_root_of(setup, count):
    """A component root holding the benchmark component and count - 1 more, each with its own
    tool: installed components the agent looks through when it routes an offer."""
    root = os.path.join(setup.work, f"components-{count}")
    shutil.copytree(os.path.join(setup.components, "filesystem"), os.path.join(root, "filesystem"))
    for n in range(1, count):
        name = f"extra-{n:02d}"
        os.makedirs(os.path.join(root, name))
        os.link(os.path.join(root, "filesystem", "filesystem"), os.path.join(root, name, "filesystem"))
        manifest = {"name": name, "version": "1.0.0", "runtime": "process", "entrypoint": "filesystem",
                    "capabilities": [f"extra{n:02d}.read"],
                    "actions": [{"name": "read", "tool": f"extra{n:02d}.read", "capability": f"extra{n:02d}.read",
                                 "scope_argument": "path"}]}
        with open(os.path.join(root, name, "component.json"), "w") as out:
            json.dump(manifest, out)
    return root


def growth(setup):
    agent = Agent(setup, "growth")
    roots = [component_root_of(setup, count) for count in CLAIM_COMPONENTS]
    claim = run_json([setup.tool("quarvel-bench-growth"), "claim", setup.db, str(CLAIM_BATCH), *roots], env=agent.env)
    recover = run_json([setup.tool("quarvel-bench-growth"), "recover", setup.db, *map(str, RECOVERY_RECORDS)],
                       env=agent.env)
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

    def row(figure, value, limit, ratio=None, met=None):
        rows.append((figure, value, limit, f"{ratio:.2f}" if ratio is not None else "",
                     "" if met is None else ("yes" if met else "NO")))

    def ranged(figures, digits=1):
        return f"{figures['median']:.{digits}f} [{figures['min']:.{digits}f}-{figures['max']:.{digits}f}]"

    throughput_entries = sorted(results.get("throughput", {}).items(), key=lambda item: int(item[0]))
    for limit, entry in throughput_entries:
        if "floor" in entry:
            ratio = entry["agent"]["median"] / entry["floor"]["median"]
            row(f"delivery, hard limit {limit} (tasks/s)", ranged(entry["agent"]),
                f"protocol floor x{limit}: {ranged(entry['floor'])}; goal >= {GOALS['throughput_ratio']}", ratio,
                ratio >= GOALS["throughput_ratio"])
        row(f"delivery, hard limit {limit}, against the raw chain", ranged(entry["agent"]),
            f"raw durable chain x{limit}: {ranged(entry['raw_chain'])}",
            entry["agent"]["median"] / entry["raw_chain"]["median"])
    for limit, entry in throughput_entries:
        cpu = entry["agent_cpu_ms_per_task"]
        floor = f"protocol floor: {entry['floor_cpu_ms_per_task']['median']:.2f}" if "floor" in entry else ""
        if int(limit) == 32:
            goal = GOALS["cpu_ms_per_task_32"]
            row(f"agent CPU per echo task, hard limit {limit} (ms)", ranged(cpu, 2), f"goal {goal}; {floor}",
                cpu["median"] / goal, cpu["median"] <= goal)
        else:
            row(f"agent CPU per echo task, hard limit {limit} (ms)", ranged(cpu, 2), floor)
    for kind, label in (("echo", "echo task"), ("component", "component task (fs.read)")):
        figures = results.get("latency", {}).get(kind)
        if not figures:
            continue
        for percentile, extra_goal in (("p50", "latency_p50_extra_ms"), ("p99", "latency_p99_extra_ms")):
            agent, floor = figures["agent"][f"{percentile}_ms"], figures["floor"][f"{percentile}_ms"]
            what = "protocol floor" if kind == "echo" else "protocol floor with a raw spawn"
            if kind == "echo":
                extra = GOALS[extra_goal]
                row(f"latency of one {label}, {percentile} (ms)", f"{agent:.2f}",
                    f"{what}: {floor:.2f}; goal <= floor + {extra:.0f}", agent / floor, agent <= floor + extra)
            else:
                row(f"latency of one {label}, {percentile} (ms)", f"{agent:.2f}", f"{what}: {floor:.2f}",
                    agent / floor)
    for percentile in ("p50", "p99") if "component_call" in results else ():
        host = statistics.median(run["host"][f"{percentile}_us"] for run in results["component_call"])
        raw = statistics.median(run["raw"][f"{percentile}_us"] for run in results["component_call"])
        row(f"component call {percentile} (ms)", f"{host / 1000:.2f}", f"raw spawn round trip: {raw / 1000:.2f}",
            host / raw, host / raw <= GOALS["component_ratio"])
    for key in ("idle", "idle_short_hold"):
        idle_figures = results.get(key)
        if not idle_figures:
            continue
        hold = f"Gateway holds polls {idle_figures['poll_hold_ms'] / 1000:.0f} s"
        for name in ("uss", "pss", "rss"):
            value, goal = idle_figures[f"{name}_mb"], GOALS[f"idle_{name}_mb"]
            row(f"idle {name.upper()} (MB), {hold}", f"{value:.1f}", f"goal {goal:.0f}", value / goal, value <= goal)
        row(f"idle CPU (% of a core), {hold}", f"{idle_figures['cpu_percent']:.3f}",
            f"goal {GOALS['idle_cpu_percent']:.0f}", idle_figures["cpu_percent"] / GOALS["idle_cpu_percent"],
            idle_figures["cpu_percent"] <= GOALS["idle_cpu_percent"])
        row(f"idle wake-ups per second, {hold}", f"{idle_figures['wakeups_per_second']:.2f}",
            f"{idle_figures['gateway_requests']} requests, {idle_figures['transport_failure_lines']} transport "
            f"failures in {idle_figures['seconds']:.0f} s; {idle_figures['threads']} threads")
    start = results.get("startup")
    if start:
        ratio = start["agent_ms"]["median"] / GOALS["startup_ms"]
        row("start-up, exec to AGENT_ONLINE (ms)", ranged(start["agent_ms"]),
            f"goal {GOALS['startup_ms']:.0f}; bare HTTPS client to its first answer: {start['floor_ms']['median']:.1f}",
            ratio, ratio <= 1)
    claims = results.get("growth", {}).get("claim", [])
    for case in claims:
        first = claims[0]
        ratio = case["per_item_ms"] / first["per_item_ms"]
        met = ratio <= GOALS["claim_growth"] if case is not first else None
        row(f"claim per offer, {case['components']} components installed (ms)", f"{case['per_item_ms']:.3f}",
            f"with {first['components']}: {first['per_item_ms']:.3f}"
            + (f"; goal <= {GOALS['claim_growth']}x" if met is not None else ""), ratio, met)
    recoveries = results.get("growth", {}).get("recover", [])
    for case in recoveries:
        first = recoveries[0]
        last = case is recoveries[-1] and case is not first
        goal = f"; goal <= {GOALS['recovery_growth']}x" if last else ""
        ratio = case["per_item_ms"] / first["per_item_ms"]
        row(f"recovery per stored outcome, N={case['n']} (ms)", f"{case['per_item_ms']:.3f}",
            f"per record at N={first['n']}: {first['per_item_ms']:.3f}{goal}", ratio,
            ratio <= GOALS["recovery_growth"] if last else None)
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


def profile_text(found):
    """The heaviest call paths of the profile, one block each, innermost frame first."""
    lines = [f"perf profile of the agent at hard limit {found['hard_limit']} ({found['tasks']} echo tasks, "
             f"{found['samples']} samples); the five symbols with the most samples of their own, each with "
             f"its most frequent callers:"]
    for n, path in enumerate(found["paths"], 1):
        lines.append(f"{n}. {path['self_percent']:.1f}% self ({path['path_percent']:.1f}% on this path)")
        for depth, frame in enumerate(path["path"]):
            lines.append(f"   {'  ' * depth}{'<- ' if depth else ''}{frame[:160]}")
    return "\n".join(lines)


FIGURES = ("throughput", "profile", "component", "latency", "startup", "growth", "load", "idle")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("origin")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--idle-seconds", type=float, default=60)
    parser.add_argument("--latency-tasks", type=int, default=1000, help="tasks per latency series")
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
                for limit in LIMITS:
                    log(f"delivery at hard limit {limit}: raw chain, protocol floor, agent "
                        f"({repetition + 1}/{args.repeat})")
                    entry = results.setdefault("throughput", {}).setdefault(
                        str(limit), {"agent_runs": [], "floor_runs": [], "raw_runs": []})
                    entry["raw_runs"].append(raw_chain(setup, limit, 10))
                    entry["floor_runs"].append(protocol_floor(setup, gateway, limit, THROUGHPUT_SECONDS))
                    entry["agent_runs"].append(throughput(setup, gateway, limit, THROUGHPUT_SECONDS))
            if "component" in figures:
                log(f"component call ({repetition + 1}/{args.repeat})")
                results.setdefault("component_call", []).append(component_call(setup, 300))
        for entry in results.get("throughput", {}).values():
            entry["agent"] = spread([run["per_second"] for run in entry["agent_runs"]])
            entry["agent_cpu_ms_per_task"] = spread([run["cpu_ms_per_task"] for run in entry["agent_runs"]])
            entry["floor"] = spread([run["per_second"] for run in entry["floor_runs"]])
            entry["floor_cpu_ms_per_task"] = spread([run["cpu_ms_per_task"] for run in entry["floor_runs"]])
            entry["raw_chain"] = spread(entry["raw_runs"])
        if "profile" in figures and shutil.which("perf"):
            log("perf profile of the agent at hard limit 32")
            results["profile"] = profile(setup, gateway, 32, 3000)
        elif "profile" in figures:
            log("no perf profile: perf is not installed (Debian: linux-perf)")
        if "startup" in figures:
            log("start-up")
            results["startup"] = startup(setup, gateway, 15)
        if "growth" in figures:
            log("growth: claims with 3 and 50 components installed, recovery of 1, 512 and 4096 records")
            results["growth"] = growth(setup)
        if "load" in figures:
            log("under load: 32 component tasks at once")
            results["under_load"] = under_load(setup, gateway)
    finally:
        gateway.stop()
    if "latency" in figures:
        results["latency"] = latency(setup, args.latency_tasks)
    if "idle" in figures:
        # As the issue asks (25 s), and within the runtime client's 5 s limit per request.
        for key, hold in (("idle", 25000), ("idle_short_hold", 4000)):
            log(f"idle for {args.idle_seconds:.0f} s against a Gateway holding polls for {hold / 1000:.0f} s")
            results[key] = idle(setup, args.idle_seconds, hold)
    results["machine"]["load_average_at_end"] = os.getloadavg()[0]

    text = table(results)
    results["table"] = text
    if "profile" in results:
        results["profile_text"] = profile_text(results["profile"])
    path = args.json or os.path.join(build, "bench", "results.json")
    with open(path, "w") as out:
        json.dump(results, out, indent=2)
    pictures = bench_plots.write_all(results, os.path.dirname(os.path.abspath(path)))
    if mounted:
        subprocess.run(["umount", gateway_dir], check=True)
    subprocess.run(["rm", "-rf", "--", work], check=True)
    print(text)
    if "profile_text" in results:
        print("\n" + results["profile_text"])
    print(f"\n(JSON: {path}; pictures: {', '.join(pictures) or 'none'}; load average "
          f"{results['machine']['load_average_at_start']:.2f} at the start, "
          f"{results['machine']['load_average_at_end']:.2f} at the end, {os.cpu_count()} processors; the Gateway's "
          f"database on {results['machine']['gateway_database']})")


if __name__ == "__main__":
    try:
        main()
    finally:
        stop_leftovers()
