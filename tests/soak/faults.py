"""Which faults the reference Gateway injects, as its --fault rules (apps/gateway/README.md).

The chances are per request. They are set so that work still gets done: the agent ends its
session on most refusals and then waits its reconnect backoff, which grows with every short
session and is reset only by a restart or by a session of a minute. While the soak restarts the
agent every few seconds the full rates apply; the long-lived stretch without restarts gets a
tenth of them.

A garbage body is injected only where the agent reads the body (offers, cancellations,
reconciliation). Elsewhere a 2xx is the Gateway's word that the update is recorded and the body
is ignored, so a 200 that recorded nothing would be a Gateway breaking its own promise: the
agent is right to delete an outcome the Gateway acknowledged.
"""

TASKS = "/v3/device/tasks/"
BEYOND_TIME_LIMIT = "delay:6000"  # the agent gives each Gateway request 5 s

RULES = [
    ("/v3/device/challenge", "drop", 0.02),
    ("/v3/device/connect", "cut", 0.02),  # a session is opened that the agent never hears of
    ("/v3/device/connect", "status:503", 0.02),
    ("/v3/device/heartbeat", "drop", 0.02),
    ("/v3/device/heartbeat", BEYOND_TIME_LIMIT, 0.005),
    ("/v3/device/heartbeat", "status:503", 0.005),
    (TASKS + "poll-batch", "drop", 0.01),
    (TASKS + "poll-batch", "cut", 0.01),
    (TASKS + "poll-batch", BEYOND_TIME_LIMIT, 0.005),
    (TASKS + "poll-batch", "status:503", 0.005),
    (TASKS + "poll-batch", "garbage", 0.005),
    # Polled on every pass of the agent's loop, so far more often than anything else.
    (TASKS + "cancellations", "drop", 0.003),
    (TASKS + "cancellations", "cut", 0.003),  # the cancellation is handed out and never arrives
    (TASKS + "cancellations", "status:502", 0.001),
    (TASKS + "cancellations", "garbage", 0.001),
    (TASKS + "accepted", "status:409", 0.05),
    # A cut answer whose status line arrived is still that status; "drop" is the answer lost.
    (TASKS + "accepted", "cut", 0.02),
    (TASKS + "accepted", "drop", 0.02),  # accepted at the Gateway; the agent drops the task
    (TASKS + "accepted", BEYOND_TIME_LIMIT, 0.01),
    (TASKS + "rejected", "status:500", 0.1),
    (TASKS + "completed", "cut", 0.05),
    (TASKS + "completed", "drop", 0.03),  # recorded; the agent delivers it again later
    (TASKS + "completed", "status:503", 0.03),
    (TASKS + "completed", BEYOND_TIME_LIMIT, 0.01),
    (TASKS + "reconcile-completion", "status:500", 0.05),
    (TASKS + "reconcile-completion", "garbage", 0.03),
    (TASKS + "reconcile-completion", "cut", 0.03),
    ("/v3/device/resume", "status:409", 0.2),  # a refused resume: the agent reconciles task by task
    ("/v3/device/resume", "cut", 0.05),
    ("/v3/device/resume", "drop", 0.05),
]


# The semantic soak's hostile answers (`scripts/soak --semantic`): well formed, each handled in
# full by the Gateway, and wrong on purpose. They come before the transport faults of their path,
# since the first rule whose chance comes up applies.
SEMANTIC_RULES = [
    # A session is opened every few seconds at most, so these come up often.
    ("/v3/device/connect", "interval", 0.4),    # any u64 as heartbeat_interval_ms
    ("/v3/device/connect", "mode-case", 0.5),   # "TrUsTeD"
    ("/v3/device/heartbeat", "truncated", 0.05),  # a 200 whose body is cut short
    (TASKS + "poll-batch", "flood", 0.05),      # up to ten times max_tasks offers
    (TASKS + "poll-batch", "repeat", 0.05),     # every offer twice or three times
    (TASKS + "poll-batch", "reoffer", 0.05),    # tasks this session runs, offered again
    # Polled on every pass, so a low chance still comes up every few seconds.
    (TASKS + "cancellations", "cancel-flood", 0.01),
    (TASKS + "accepted", "truncated", 0.02),
    (TASKS + "rejected", "truncated", 0.05),
    (TASKS + "completed", "truncated", 0.03),
    (TASKS + "completed", "status:409", 0.02),
    (TASKS + "completed", "status:413", 0.02),
    (TASKS + "completed", "status:422", 0.02),
    ("/v3/device/resume", "truncated", 0.05),
]


def rules(scale, semantic_scale=0.0):
    """The rules as --fault values, every chance multiplied by its scale (0 for none): the
    hostile answers by semantic_scale, the transport faults by scale."""
    scaled = [(path, fault, chance * semantic_scale) for path, fault, chance in SEMANTIC_RULES]
    scaled += [(path, fault, chance * scale) for path, fault, chance in RULES]
    return [f"{path}={fault}@{min(chance, 1.0):.6f}" for path, fault, chance in scaled if chance > 0]
