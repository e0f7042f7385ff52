"""Small helpers the soak's modules share: waiting for a condition and reading log files."""
import time


def wait_until(condition, limit_s, step_s=0.05):
    """True once condition() holds; False when limit_s passed first. A safety net, not a schedule."""
    deadline = time.monotonic() + limit_s
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(step_s)
    return True


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def tail(path, lines=20):
    return "\n".join(read_text(path).splitlines()[-lines:])
