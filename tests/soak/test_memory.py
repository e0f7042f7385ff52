"""The memory verdict passes a flat stretch with noise, fails steady growth, and gives no pass
when it has too little to go on."""
import unittest

from memory import TOLERANCE_KIB, Samples


def samples(points):
    s = Samples()
    for finished, rss in points:
        s.add(finished, rss)
    return s.judge()


class Judge(unittest.TestCase):
    def test_cases(self):
        base = 20000
        cases = [
            # A warm-up that grows, then a plateau with in-flight bumps: no growth.
            ("flat after warm-up", [(i, base + min(i, 25) * 100 + (700 if i % 7 == 0 else 0)) for i in range(100)],
             True),
            # Two kilobytes per task over 4000 tasks, well past the tolerance.
            ("steady growth", [(i * 40, base + i * 80) for i in range(100)], False),
            ("too few samples", [(i, base) for i in range(5)], False),
            ("a jump after warm-up beyond the tolerance",
             [(i, base + (TOLERANCE_KIB + 1000 if i > 60 else 0)) for i in range(100)], False),
        ]
        for name, points, ok in cases:
            with self.subTest(name):
                self.assertEqual(samples(points).ok, ok)

    def test_a_sanitizer_build_is_not_judged_by_its_rss(self):
        s = Samples()
        for i in range(100):
            s.add(i * 40, 20000 + i * 80)
        self.assertFalse(s.judge().ok)
        self.assertTrue(s.judge(judged=False).ok)
        self.assertFalse(s.judge(judged=False).judged)


if __name__ == "__main__":
    unittest.main()
