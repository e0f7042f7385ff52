"""The shipped agent as systemd would run it: started with a clean environment, stopped with
SIGTERM (it must drain and exit 0), killed with SIGKILL, and started again on the same state
directory. Also what the soak reads of it: its memory, its journal and its quarantine."""
import json
import os
import signal
import subprocess
import time

from common import read_text, tail, wait_until

DRAIN_LIMIT_S = 120  # a running task, a recovery pass and a held request, with room to spare
JOURNAL_FILE_LIMIT = 64 << 20  # the largest pending-completions file the agent loads
# Restart reconciliation that failed on the agent's own journal (a file it cannot read or decode,
# or cannot move to quarantine): it fails the same way at every later attempt, and no session
# comes online.
JOURNAL_REFUSED = ("read pending completion", "decode pending completion", "completion quarantine")

# Lines that say something inside the agent went wrong, rather than the Gateway or the network.
TROUBLE = ("Agent task worker failed:", "Agent task acceptance worker failed:", "Agent task rejection worker failed:",
           "Agent local OAuth helper stopped:")
# What a sanitizer build writes when it finds a fault (a leak at exit included).
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error: ",
                     "WARNING: ThreadSanitizer")


class Agent:
    def __init__(self, binary, origin, work, component_root, token):
        self.binary = binary
        self.origin = origin
        self.token = token
        self.component_root = component_root
        self.state = os.path.join(work, "quarvel-next", "agent")
        self.out_path = os.path.join(work, "agent.out")
        self.err_path = os.path.join(work, "agent.err")
        self.process = None
        self.out_offset = 0  # where the current process's standard output begins
        self.err_offset = 0
        self.sigterm_restarts = 0
        self.stopped_starting = 0  # SIGTERM before the agent had its handler: ended by the signal
        self.sigkill_restarts = 0
        self.longest_drain_s = 0.0
        self.drains_cut_short = 0  # exit 0 after draining began, without AGENT_DRAINED
        self.findings = []  # exits nobody asked for, failed drains, hangs
        self.lives = []     # [started, ended] in wall-clock ms per process, ended None while it runs
        self.journal_seen = {}  # (name, size, mtime) of each journal file checked -> its verdict
        self.journal_findings = []  # files the agent could not load

    def environment(self):
        return {
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
            "HOSTNAME": "soak-box",
            "QUARVEL_VAVU_AGENT_STATE_DIR": self.state,
            "QUARVEL_VAVU_AGENT_NAMESPACE": "quarvel-next-staging",
            "QUARVEL_VAVU_COMPONENT_ROOT": self.component_root,
            "QUARVEL_VAVU_MAX_INFLIGHT": "8",
            "QUARVEL_VAVU_PROCESS_CONCURRENCY": "4",
            "QUARVEL_VAVU_ADAPTIVE_CAPACITY": "off",
        }

    @property
    def pid(self):
        return self.process.pid if self.process else None

    def start(self):
        assert self.process is None
        self.out_offset = _size(self.out_path)
        self.err_offset = _size(self.err_path)
        self.lives.append([_now_ms(), None])
        with open(self.out_path, "a") as out, open(self.err_path, "a") as err:
            self.process = subprocess.Popen(
                [self.binary, "run", "--gateway", self.origin, "--token", self.token],
                env=self.environment(), stdout=out, stderr=err, stdin=subprocess.DEVNULL)

    def output(self):
        """What the current process wrote on standard output so far."""
        return _read_from(self.out_path, self.out_offset)

    def errors(self):
        """What the current process wrote on standard error so far."""
        return _read_from(self.err_path, self.err_offset)

    def wait_online(self, limit_s=60):
        return wait_until(lambda: "AGENT_ONLINE " in self.output(), limit_s, 0.1)

    def stop(self):
        """SIGTERM: the agent drains and must exit 0 in bounded time."""
        began = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout=DRAIN_LIMIT_S)
        except subprocess.TimeoutExpired:
            self.findings.append(f"no exit within {DRAIN_LIMIT_S} s of SIGTERM (pid {self.pid}); killed. "
                                 f"Last lines:\n{tail(self.err_path)}")
            self.process.kill()
            status = self.process.wait()
        self._ended()
        self.longest_drain_s = max(self.longest_drain_s, time.monotonic() - began)
        # The start-up installs the signal listener before it prints the security mode; a
        # SIGTERM before that ends the process by its default action, and nothing was begun.
        if status == -signal.SIGTERM and "AGENT_SECURITY_MODE" not in self.output():
            self.stopped_starting += 1
        elif status == 0:
            # A session lost while draining ends the run with its tasks still running; their
            # sessions are declared at the next start.
            errors = self.errors()
            if "AGENT_DRAINING" in errors and "AGENT_DRAINED" not in errors:
                self.drains_cut_short += 1
        else:
            self.findings.append(f"exit status {status} after SIGTERM (pid {self.pid}). Last lines:\n"
                                 f"{tail(self.err_path)}")
        self.process = None
        return status

    def kill(self):
        self.process.kill()
        self.process.wait()
        self._ended()
        self.process = None

    def _ended(self):
        if self.lives and self.lives[-1][1] is None:
            self.lives[-1][1] = _now_ms()

    def restart(self, how):
        if how == "SIGTERM":
            self.stop()
            self.sigterm_restarts += 1
        else:
            self.kill()
            self.sigkill_restarts += 1
        self.start()

    def check_running(self):
        """An exit nobody asked for is a finding; the agent is started again, as systemd would."""
        if self.process is None or self.process.poll() is None:
            return True
        self._ended()
        self.findings.append(f"exited by itself with status {self.process.returncode} (pid {self.pid}). "
                             f"Last lines:\n{tail(self.err_path)}")
        self.process = None
        self.start()
        return False

    def rss_kib(self):
        try:
            with open(f"/proc/{self.pid}/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError, TypeError):
            pass
        return None

    def journal(self):
        """Outcomes not yet confirmed by the Gateway (pending-completions/*.json)."""
        return _listing(os.path.join(self.state, "pending-completions"), ".json")

    def check_journal(self):
        """Every file in the journal must load again: within the agent's size limit and JSON
        holding a task id and an outcome. Each file is judged once per size and time written."""
        directory = os.path.join(self.state, "pending-completions")
        for name in self.journal():
            path = os.path.join(directory, name)
            try:
                status = os.stat(path)
            except FileNotFoundError:
                continue  # delivered meanwhile
            key = (name, status.st_size, status.st_mtime_ns)
            if key in self.journal_seen:
                continue
            self.journal_seen[key] = problem = _journal_problem(path, status.st_size)
            if problem and not any(found.startswith(name) for found in self.journal_findings):
                self.journal_findings.append(f"{name}: {problem}")
        refused = [line for line in self.errors().splitlines()
                   if line.startswith("AGENT_RESTART_RECONCILIATION_DEFERRED") and any(t in line for t in JOURNAL_REFUSED)]
        if refused and "AGENT_ONLINE " not in self.output():
            finding = f"restart reconciliation refuses the agent's own journal: {refused[-1][:300]}"
            if finding not in self.journal_findings:
                self.journal_findings.append(finding)

    def quarantine(self):
        return _listing(os.path.join(self.state, "completion-quarantine"), "")

    def stderr_text(self):
        return read_text(self.err_path)

    def trouble(self):
        """The agent's own trouble lines and any sanitizer report over the whole soak."""
        return [line for line in self.stderr_text().splitlines()
                if line.startswith(TROUBLE) or any(report in line for report in SANITIZER_REPORTS)]


def _journal_problem(path, size):
    if size > JOURNAL_FILE_LIMIT:
        return f"{size} bytes, over the {JOURNAL_FILE_LIMIT} the agent loads"
    try:
        with open(path, "rb") as f:
            record = json.loads(f.read())
    except FileNotFoundError:
        return None
    except ValueError as error:
        return f"not JSON: {error}"
    completed = record.get("completed") if isinstance(record, dict) else None
    if not isinstance(completed, dict) or not isinstance(completed.get("task_id"), str) or "outcome" not in completed:
        return "no completed task id and outcome"
    return None


def _now_ms():
    return int(time.time() * 1000)


def _read_from(path, offset):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read().decode(errors="replace")


def _size(path):
    return os.path.getsize(path) if os.path.exists(path) else 0


def _listing(directory, suffix):
    try:
        return sorted(name for name in os.listdir(directory) if name.endswith(suffix))
    except FileNotFoundError:
        return []
