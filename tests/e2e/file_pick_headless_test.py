"""The file chooser's scripted answers through tavlin-headless: `{"pick": ...}` lines answer the
choosers `local_file_pick` opens, one each and in order.

Usage: file_pick_headless_test.py <path of tavlin-headless> [unittest arguments]
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import headless_harness as harness


class FilePickTest(unittest.TestCase):
    def setUp(self):
        self.app = harness.Headless()
        self.addCleanup(self.app.close)
        self.app.started()

    def test_each_queued_answer_serves_one_chooser(self):
        chosen = os.path.join(self.app.home, "chosen file.txt")
        with open(chosen, "w") as f:
            f.write("four")
        self.app.send({"pick": chosen})
        self.app.send({"pick": None})
        self.app.send({"pick": self.app.home})

        picked = self.app.call("local_file_pick")
        self.assertTrue(picked["ok"], picked)
        self.assertEqual(list(picked["value"]), ["token", "name", "size"])
        self.assertEqual(picked["value"]["name"], "chosen file.txt")
        self.assertEqual(picked["value"]["size"], 4)
        self.assertNotIn(chosen, str(self.app.lines), "the page never learns the path")

        self.assertEqual(self.app.call("local_file_pick"), {"id": 2, "ok": True, "value": None})
        self.assertEqual(self.app.call("local_file_pick"), {"id": 3, "ok": True, "value": None})
        self.assertEqual(self.app.call("local_file_pick"),
                         {"id": 4, "ok": False, "error": "no answer is queued for the file chooser"})
        self.assertEqual(self.app.quit(), 0)

    def test_a_pick_line_holds_a_path_or_null(self):
        self.app.send({"pick": 7})
        error = self.app.wait_for(lambda l: "error" in l and "id" not in l, "the refusal of the line")
        self.assertIn("pick", error["error"])
        self.assertEqual(self.app.call("local_file_pick")["ok"], False, "the refused line queued nothing")


if __name__ == "__main__":
    harness.take_binary(__doc__)
    unittest.main()
