"""The soak's verdict must catch what it is there to catch: a silent loss, a declaration that
does not cover the task, a second outcome, a wrong outcome, a task nobody took."""
import unittest
from collections import Counter

from audit import Books, TaskRecord, judge, passed

RIGHT = {"status": "succeeded", "result": {"echo": 1}}


def right(task_id, outcome):
    return outcome == RIGHT


class Judge(unittest.TestCase):
    def test_cases(self):
        cases = [
            # name, tasks, conflicts, resumes, expected (field -> value)
            ("recorded outcome", [TaskRecord("t", "completed", "s1", RIGHT)], {}, [],
             dict(accepted=1, recorded=1, lost=[], passed=True)),
            ("accepted, never declared", [TaskRecord("t", "accepted", "s1")], {}, [],
             dict(accepted=1, lost=["t"], passed=False)),
            ("declared by an orphan resume of its session", [TaskRecord("t", "accepted", "s1")], {},
             [("s1", set())], dict(declared_lost=1, lost=[], passed=True)),
            ("declared by a resume listing only other tasks", [TaskRecord("t", "accepted", "s1")], {},
             [("s1", {"u"})], dict(declared_lost=1, lost=[], passed=True)),
            ("a resume that lists it promises an outcome", [TaskRecord("t", "accepted", "s1")], {},
             [("s1", {"t"})], dict(declared_lost=0, lost=["t"], passed=False)),
            ("a resume of another session", [TaskRecord("t", "accepted", "s1")], {}, [("s2", set())],
             dict(lost=["t"], passed=False)),
            ("a different outcome offered again", [TaskRecord("t", "completed", "s1", RIGHT)], {"t": 1}, [],
             dict(recorded=1, duplicates=["t"], passed=False)),
            ("an outcome that is not the task's", [TaskRecord("t", "completed", "s1", {"status": "failed"})], {}, [],
             dict(recorded=1, wrong=["t"], passed=False)),
            ("still queued", [TaskRecord("t", "queued")], {}, [], dict(accepted=0, on_offer=["t"], passed=False)),
            ("rejected and withdrawn tasks are final without an outcome",
             [TaskRecord("r", "rejected", "s1"), TaskRecord("c", "cancelled")], {}, [],
             dict(accepted=0, rejected=1, withdrawn=1, passed=True)),
        ]
        for name, tasks, conflicts, resumes, expected in cases:
            with self.subTest(name):
                books = Books({t.task_id: t for t in tasks}, Counter(conflicts), 0, resumes)
                verdict = judge(books, right)
                for key, value in expected.items():
                    got = passed(verdict) if key == "passed" else getattr(verdict, key)
                    self.assertEqual(got, value, key)


if __name__ == "__main__":
    unittest.main()
