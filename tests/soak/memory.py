"""Whether the agent's memory grew over the long-lived stretch, from VmRSS samples of that one
process taken once a second together with the number of tasks finished so far.

The first quarter of the stretch's tasks is warm-up: thread stacks, the allocator's arenas, TLS
sessions, the HTTP client's connection cache and the console come up to their working size
there. After it, the median of the first fifth of the samples is the start and the median of
the last fifth the end; medians, because a sample taken while eight tasks are in flight holds
their buffers. The end may exceed the start by TOLERANCE_KIB or TOLERANCE_SHARE of the start,
whichever is larger. Measured: 20 to 260 KiB of growth in runs of 300 tasks, 344 KiB over the
3,000 tasks after warm-up of a 10,000-task run (about 0.1 KiB a task, slowing down: the
allocator settling, not a leak). 2 MiB is six times that, and a leak of 1 KiB per task shows
over the 2,500 or so tasks between the edges of a 10,000-task run; runs of 300 tasks catch only
a leak above about 30 KiB per task.
"""
import statistics
from dataclasses import dataclass

WARM_UP_SHARE = 0.25
EDGE_SHARE = 0.2
TOLERANCE_KIB = 2048
TOLERANCE_SHARE = 0.05


@dataclass
class MemoryVerdict:
    samples: int
    tasks: int = 0
    start_kib: int = None
    end_kib: int = None
    tolerance_kib: int = None
    judged: bool = True  # False for a sanitizer build, whose RSS says nothing about leaks

    @property
    def growth_kib(self):
        return None if self.start_kib is None else self.end_kib - self.start_kib

    @property
    def ok(self):
        if not self.judged:
            return True
        return self.start_kib is not None and self.growth_kib <= self.tolerance_kib


class Samples:
    def __init__(self):
        self.points = []  # (tasks finished, VmRSS in KiB)

    def add(self, finished, rss_kib):
        if rss_kib is not None:
            self.points.append((finished, rss_kib))

    def write_csv(self, path):
        with open(path, "w") as out:
            out.write("tasks_finished,vm_rss_kib\n")
            out.writelines(f"{finished},{rss}\n" for finished, rss in self.points)

    def judge(self, minimum=10, judged=True):
        """Too few samples after warm-up give no verdict (ok is False), never a pass."""
        if not judged:
            return MemoryVerdict(len(self.points), judged=False)
        if not self.points:
            return MemoryVerdict(0)
        first, last = self.points[0][0], self.points[-1][0]
        warm = [p for p in self.points if p[0] >= first + (last - first) * WARM_UP_SHARE]
        if len(warm) < minimum:
            return MemoryVerdict(len(warm), last - first)
        edge = max(1, round(len(warm) * EDGE_SHARE))
        start = round(statistics.median(rss for _, rss in warm[:edge]))
        end = round(statistics.median(rss for _, rss in warm[-edge:]))
        return MemoryVerdict(len(warm), last - first, start, end, max(TOLERANCE_KIB, round(start * TOLERANCE_SHARE)))
