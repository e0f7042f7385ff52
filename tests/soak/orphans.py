"""Component processes outlive an agent killed with SIGKILL (each runs in a process group of
its own). The soak adopts them as a child subreaper, reaps them as they end, and ends any left
when it finishes, so it leaves no process behind. The semantic soak also counts them: whatever a
task started must end with its call, the agent's own death included, so a process still alive
some seconds after it was orphaned is a stray."""
import ctypes
import os
import signal
import time

STRAY_AFTER_S = 5.0  # a process killed with its group is gone long before

PR_SET_CHILD_SUBREAPER = 36


def adopt():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def _children():
    """(pid, state) of this process's children, from /proc."""
    me = os.getpid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses; the fields after its last ")" do not.
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == me:
            found.append((int(entry), fields[0]))
    return found


def reap(own):
    """Reaps ended orphans; never a process in `own` (the agent and the Gateway, waited for elsewhere)."""
    for pid, state in _children():
        if state == "Z" and pid not in own:
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass


def end_all(own):
    """Kills and reaps every adopted process still alive."""
    for pid, _ in _children():
        if pid in own:
            continue
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass


def _describe(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()[:200]
    except OSError:
        return "?"


def _exe(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


class Strays:
    """Adopted processes alive longer than STRAY_AFTER_S: each is recorded once and then ended,
    so that strays do not pile up. The soak's own short-lived children (operator commands of
    `ignore_exe`) are not strays."""

    def __init__(self, ignore_exe):
        self.ignore_exe = os.path.realpath(ignore_exe)
        self.first_seen = {}  # (pid, start time) -> monotonic time first seen alive
        self.found = []       # descriptions

    def check(self, own, now=None):
        now = time.monotonic() if now is None else now
        alive = set()
        for pid, state in _children():
            if pid in own or state == "Z" or _exe(pid) == self.ignore_exe:
                continue
            key = (pid, _start_time(pid))
            alive.add(key)
            first = self.first_seen.setdefault(key, now)
            if now - first >= STRAY_AFTER_S:
                self.found.append(f"pid {pid} ({_describe(pid)}) alive {now - first:.0f} s after it was orphaned")
                try:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                except (ProcessLookupError, ChildProcessError):
                    pass
                alive.discard(key)
        self.first_seen = {key: seen for key, seen in self.first_seen.items() if key in alive}

    def settle(self, own):
        """At the end: waits out the grace once more and records whatever is still alive."""
        self.check(own)
        if self.first_seen:
            time.sleep(STRAY_AFTER_S)
            self.check(own)


def _start_time(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        return stat[stat.rfind(")") + 2:].split()[19]
    except (OSError, IndexError):
        return ""
