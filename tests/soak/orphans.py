"""Component processes outlive an agent killed with SIGKILL (each runs in a process group of
its own). The soak adopts them as a child subreaper, reaps them as they end, and ends any left
when it finishes, so it leaves no process behind."""
import ctypes
import os
import signal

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
