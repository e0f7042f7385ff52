"""The reference Gateway as the soak runs it: its database and TLS files, the serving process
(restarted to change its faults), and the operator commands, all on the same database."""
import json
import os
import re
import signal
import subprocess
from collections import Counter

from common import read_text, tail, wait_until

FAULT_LINE = re.compile(r"^GATEWAY_FAULT path=(\S+) fault=(\S+)$", re.M)


class GatewayError(Exception):
    pass


class Gateway:
    def __init__(self, binary, work, host, port):
        self.binary = binary
        self.db = os.path.join(work, "gateway.db")
        self.tls = os.path.join(work, "tls")
        self.out_path = os.path.join(work, "gateway.out")
        self.log_path = os.path.join(work, "gateway.log")  # every serve appends its request log
        self.work = work
        self.host = host
        self.port = port
        self.process = None
        self.restarts = 0
        self.trace = False      # the semantic soak has every serve write a trace of its own
        self.traces = []        # their paths, one per serve, in order

    def command(self, *args):
        """Runs an operator command and returns its standard output."""
        done = subprocess.run([self.binary, "--db", self.db, *args], capture_output=True, text=True)
        if done.returncode != 0:
            raise GatewayError(f"quarvel-gateway {' '.join(args)}: exit {done.returncode}: {done.stderr.strip()}")
        return done.stdout

    def init(self, ca_cert, ca_key):
        self.command("init", "--tls-dir", self.tls, "--host", self.host, "--ca-cert", ca_cert, "--ca-key", ca_key)

    def serve(self, faults, seed):
        """Starts serving with these fault rules (text form, see apps/gateway/README.md)."""
        assert self.process is None
        args = [self.binary, "--db", self.db, "serve", "--tls-dir", self.tls, "--listen", f"127.0.0.1:{self.port}",
                "--poll-hold-ms", "500", "--fault-seed", str(seed)]
        for rule in faults:
            args += ["--fault", rule]
        if self.trace:
            self.traces.append(os.path.join(self.work, f"trace-{len(self.traces)}.jsonl"))
            args += ["--trace", self.traces[-1]]
        with open(self.out_path, "w") as out, open(self.log_path, "a") as log:
            self.process = subprocess.Popen(args, stdout=out, stderr=log, stdin=subprocess.DEVNULL)
        if not wait_until(lambda: "GATEWAY_LISTENING" in read_text(self.out_path) or self.process.poll() is not None, 20):
            raise GatewayError("the Gateway did not start listening")
        if self.process.poll() is not None:
            raise GatewayError(f"the Gateway exited with {self.process.returncode}: {tail(self.log_path)}")

    def stop(self):
        if self.process is None:
            return
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=60)
        self.process = None
        if status != 0:
            raise GatewayError(f"the Gateway exited with {status} on SIGTERM")

    def restart(self, faults, seed):
        """A Gateway restart is a fault of its own: every connection of the agent breaks."""
        self.stop()
        self.serve(faults, seed)
        self.restarts += 1

    def token(self):
        return self.command("token", "create").strip()

    def only_device(self):
        devices = json.loads(self.command("device", "list"))
        if len(devices) != 1:
            raise GatewayError(f"expected one device, found {len(devices)}")
        return devices[0]["device_id"]

    def set_heartbeat(self, device, interval_ms):
        self.command("device", "set", device, "--heartbeat-ms", str(interval_ms))

    def submit(self, device, tool, arguments, deadline_ms=None):
        deadline = ["--deadline-ms", str(deadline_ms)] if deadline_ms is not None else []
        return self.command("task", "submit", "--device", device, "--tool", tool,
                            "--args", json.dumps(arguments), *deadline).strip()

    def cancel(self, task_id):
        """"cancelled" (withdrawn), "cancel_requested" (passed to the agent) or "too late" (final)."""
        try:
            return json.loads(self.command("task", "cancel", task_id))["result"]
        except GatewayError as refused:
            if "task is already" in str(refused):
                return "too late"
            raise

    def injected_faults(self):
        """Faults injected so far, by (path, fault), from the request log."""
        return Counter(FAULT_LINE.findall(read_text(self.log_path)))
