"""The semantic soak's trace checks must catch a starved heartbeat, an over-claimed batch, too
many workers and a task run twice at once, and must not blame an agent for what the Gateway's
own delays or answers it never heard explain."""
import unittest

from invariants import ACCEPTED, CANCELLATIONS, COMPLETED, CONNECT, HEARTBEAT, POLL, check

LIFE = [(0, None)]


def connect(session, interval_ms, at=0):
    return dict(at_ms=at, took_ms=1, path=CONNECT, status=200, session=session, interval_ms=interval_ms)


def request(path, at, session="s", took=1, status=200, **extra):
    return dict(at_ms=at, took_ms=took, path=path, status=status, session=session, **extra)


def polls(start, end, every=50, session="s"):
    return [request(CANCELLATIONS, t, session) for t in range(start, end, every)]


def beats(start, end, every, session="s"):
    return [request(HEARTBEAT, t, session) for t in range(start, end, every)]


def accepted(task, at, session="s", **extra):
    return request(ACCEPTED, at, session, task=task, **extra)


def completed(task, at, session="s"):
    return request(COMPLETED, at, session, task=task)


class Heartbeats(unittest.TestCase):
    def test_cases(self):
        cases = [
            # name, records, expected gaps found
            ("a beat every interval", [connect("s", 1000)] + polls(10, 20000) + beats(1000, 20000, 1000), 0),
            ("beats stop while the loop keeps polling",
             [connect("s", 1000)] + polls(10, 20000) + beats(1000, 8000, 1000), 1),
            ("no beat in a long stretch between two", [connect("s", 1000)] + polls(10, 20000)
             + beats(1000, 5000, 1000) + beats(12000, 20000, 1000), 1),
            # The loop waited on two requests the Gateway held for 5 s each.
            ("a gap the Gateway's delays explain", [connect("s", 1000)] + polls(10, 20000)
             + beats(1000, 5000, 1000) + beats(13000, 20000, 1000)
             + [request(POLL, 5100, took=6000, fault="delay:6000"), request(ACCEPTED, 6000, took=5000, task="t")], 0),
            # The Gateway's one thread answered another session for 1.3 s: a heartbeat sent then
            # is read, and its arrival recorded, only after that. A held poll holds no thread.
            ("a gap the Gateway's work for another session explains", [connect("s", 500)] + polls(10, 1100)
             + polls(3700, 5000) + beats(500, 1100, 500) + beats(3700, 5000, 500)
             + [request(COMPLETED, 1200, "t", took=1300, task="big")], 0),
            ("a gap beside another session's held poll", [connect("s", 500)] + polls(10, 1100)
             + polls(3700, 5000) + beats(500, 1100, 500) + beats(3700, 5000, 500)
             + [request(POLL, 1200, "t", took=1300, offered=[])], 1),
            # 0 is served as 500 ms, and 2^64 - 1 as a day.
            ("an interval of 0 is taken as 500 ms", [connect("s", 0)] + polls(10, 10000) + beats(500, 10000, 3000), 3),
            ("an interval beyond a day needs no beat", [connect("s", 2**64 - 1)] + polls(10, 60000), 0),
            ("a session never served is not judged", [connect("s", 1000)] + beats(1000, 3000, 1000), 0),
        ]
        for name, records, gaps in cases:
            with self.subTest(name):
                found = check([records], LIFE)
                self.assertEqual(found.counts["heartbeat_gaps"], gaps, found.heartbeat_gaps)


class Claims(unittest.TestCase):
    def test_cases(self):
        offered = request(POLL, 100, took=5, max_tasks=2, offered=["a", "b", "c", "a"])
        cases = [
            ("two of a batch of max 2", [connect("s", 1000), offered, accepted("a", 200), accepted("b", 210)],
             dict(over_batch=0)),
            ("a whole flooded batch", [connect("s", 1000), offered, accepted("a", 200), accepted("b", 210),
                                       accepted("c", 220)], dict(over_batch=1)),
            ("an acceptance the client sent again after a dropped answer",
             [connect("s", 1000), offered, accepted("a", 200, status=0, fault="drop"), accepted("a", 205),
              accepted("b", 210)], dict(over_batch=0, twice_at_once=0)),
            ("a poll asking beyond the admission limit",
             [connect("s", 1000), request(POLL, 100, max_tasks=9, offered=[])], dict(over_batch=1)),
            ("nine workers at once", [connect("s", 1000)]
             + [accepted(f"t{i}", 100 + i) for i in range(9)] + [completed(f"t{i}", 500) for i in range(9)],
             dict(over_admission=1)),
            ("nine acceptances, one ended before the last", [connect("s", 1000)]
             + [accepted(f"t{i}", 100 + i) for i in range(8)] + [completed("t0", 150), accepted("t8", 200)]
             + [completed(f"t{i}", 500) for i in range(1, 9)], dict(over_admission=0)),
            ("an acceptance never followed by its outcome counts for nothing", [connect("s", 1000)]
             + [accepted(f"t{i}", 100 + i) for i in range(9)] + [completed(f"t{i}", 500) for i in range(8)],
             dict(over_admission=0)),
            ("a faulted acceptance counts for nothing", [connect("s", 1000)]
             + [accepted(f"t{i}", 100 + i, fault="truncated" if i == 0 else None) for i in range(9)]
             + [completed(f"t{i}", 500) for i in range(9)], dict(over_admission=0)),
            ("a task accepted again while it runs", [connect("s", 1000), accepted("a", 100), accepted("a", 200),
                                                     completed("a", 300)], dict(twice_at_once=1)),
            ("a task accepted again after its outcome came", [connect("s", 1000), accepted("a", 100),
                                                             completed("a", 150), accepted("a", 200),
                                                             completed("a", 300)], dict(twice_at_once=0)),
        ]
        for name, records, expected in cases:
            with self.subTest(name):
                records = [{k: v for k, v in r.items() if v is not None} for r in records]
                found = check([records], LIFE)
                for kind, count in expected.items():
                    self.assertEqual(found.counts[kind], count, getattr(found, kind))

    def test_each_agent_process_counts_its_own_workers(self):
        # Eight workers of an agent killed at 1000 whose last outcomes, sent just before, are
        # read by the Gateway after the next agent took eight tasks: never nine at once.
        lives = [(0, 1000), (1000, None)]
        records = [connect("s1", 1000, at=10), connect("s2", 1000, at=1005)]
        records += [accepted(f"a{i}", 100 + i, "s1") for i in range(8)]
        records += [accepted(f"b{i}", 1010 + i, "s2") for i in range(8)]
        records += [completed(f"a{i}", 1050, "s1") for i in range(8)]
        records += [completed(f"b{i}", 1900, "s2") for i in range(8)]
        found = check([records], lives)
        self.assertFalse(found.failed(), found)
        self.assertEqual(found.most_workers, 8)


if __name__ == "__main__":
    unittest.main()
