"""AI runs and the assistant from the window through tavlin-headless, paired with the Corvane
stand-in: a run with a secret on a local tab asked, approved and released sealed for its one-time
key, its record in the tab and its report; a release to a first call refused; the assistant's
question redacted again, its models asked once more; a suggestion pasted into a local tab.

Usage (under tests/corvane/fixture.py, as its CTest entry runs it):
    ai_run_headless_test.py <path of tavlin-headless> [unittest arguments]
"""

import base64
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import run_guard  # noqa: E402,F401  before anything runs: this run's own HOME, XDG folders and TMPDIR

sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import headless_harness as harness  # noqa: E402

DEVICE_ID = "device-1"
SESSION = "access-7f3a9c"
LIMIT = 30
CANARY = "canary-5e1d7b9a04"


def need_env(name):
    value = os.environ.get(name)
    if not value:
        sys.exit(f"{name} is not set: run this under tests/corvane/fixture.py")
    return value


CONTROL = need_env("TAVLIN_TEST_CORVANE_CONTROL")
with open(need_env("TAVLIN_TEST_CORVANE_STATE")) as f:
    API_ORIGIN = "https://" + json.load(f)["hosts"]["api"]


def control(path, body=None):
    return harness.corvane_control(CONTROL, path, body)


class AiRunHeadless(unittest.TestCase):
    def setUp(self):
        control("/reset", {})
        control("/ai-runs", {"values": {"hf": CANARY}})
        run_env = {"TAVLIN_TEST_CA_FILE": need_env("TAVLIN_TEST_CA_FILE"),
                   "TAVLIN_TEST_HOST_MAP": need_env("TAVLIN_TEST_HOST_MAP"), "SHELL": "/bin/bash"}
        self.app = harness.Headless(env=run_env, timeout=LIMIT, shell_at_home=True)
        self.addCleanup(self.app.close)
        self.app.started()
        harness.pair(self.app, control, API_ORIGIN, DEVICE_ID)
        self.assertTrue(self.app.call("ssh_terminal_session", {"session": SESSION, "seconds": 600})["ok"])
        status = self.app.call("terminal_status")
        self.assertTrue(status["value"]["local_shell"], status)
        opened = self.app.call("terminal_open_local", {"session": SESSION, "cols": 80, "rows": 24, "onEvent": 5})
        self.assertTrue(opened["ok"], opened)
        self.sid = opened["value"]

    def tab_text(self):
        return b"".join(base64.b64decode(line["message"]["data"]) for line in self.app.lines
                        if line.get("channel") == 5 and line["message"].get("t") == "out").decode(errors="replace")

    def ai_run(self, **extra):
        return self.app.call("terminal_ai_run", dict({"session": SESSION, "sessionId": self.sid,
                                                      "command": "printenv HF_TOKEN",
                                                      "env": [{"var": "HF_TOKEN", "item": "hf"}]}, **extra))

    def test_a_run_with_a_secret_after_the_persons_tap(self):
        asked = self.ai_run()
        self.assertEqual(asked["value"]["state"], "approval_required", asked)
        approval = asked["value"]["approval_id"]
        self.assertEqual(self.ai_run(approvalId=approval)["value"]["state"], "approval_required")
        control("/ai-runs", {"approve": approval})
        ran = self.ai_run(approvalId=approval)
        self.assertEqual(ran.get("value"), {"state": "ran", "exit": 0, "stdout": "[HF_TOKEN]\n", "stderr": "",
                                            "timed_out": False}, ran)

        seen = control("/ai-runs", None)
        first = seen["executes"][0]
        self.assertEqual(first["local"], True)
        self.assertNotIn("session_id", first)
        self.assertEqual(first["env"], [{"var": "HF_TOKEN", "item": "hf"}])
        self.assertEqual(len(base64.urlsafe_b64decode(first["public_key"] + "=")), 32)
        self.assertEqual(seen["reports"], [{"step": "result", "release_id": seen["reports"][0]["release_id"],
                                            "item_id": "local-anchor", "outcome": "ran", "exit_code": 0}])
        self.app.seen_or_wait_for(lambda line: line.get("channel") == 5 and "exit 0" in self.tab_text(),
                                  "the record")
        text = self.tab_text()
        self.assertIn("\u2500\u2500 AI ran (with 1 secret): printenv HF_TOKEN \u2500\u2500", text)
        self.assertIn("\u2500\u2500 exit 0 \u2500\u2500", text)
        # The value reached no answer, event or log line of the program.
        self.assertFalse([line for line in self.app.lines if CANARY in json.dumps(line)])
        self.assertNotIn(CANARY, text)
        window = self.app.call("terminal_assist_window", {"sessionId": self.sid})
        self.assertNotIn(CANARY, window["value"]["text"])

    def test_a_release_to_a_first_call_runs_nothing(self):
        control("/ai-runs", {"release_first": True})
        refused = self.ai_run()
        self.assertEqual(refused.get("error"), "unexpected_answer: Corvane released secrets without the person's tap")
        self.assertEqual(control("/ai-runs", None)["reports"], [])

    def test_the_assistant_and_a_suggestion(self):
        request = {"mode": "explain", "model": "veskan/small-1", "question": "what is this?",
                   "window": {"seq": 3, "text": "key AKIAIOSFODNN7EXAMPLE", "hidden": []}}
        answer = self.app.call("terminal_assist_ask", {"session": SESSION, "request": request})
        self.assertEqual(answer.get("value"), {"answer": "The build failed in the linker.", "suggestions": []})
        sent = control("/ai-runs", None)["assists"][0]
        self.assertEqual(sent["window"], {"seq": 3, "text": "key \u2039hidden:secret\u203a", "hidden": ["secret"]})

        control("/ai-runs", {"models_refuse_cvn": True})
        models = self.app.call("terminal_assist_models", {"session": SESSION})
        self.assertEqual(models["value"]["default"], "veskan/small-1", models)
        self.assertEqual(control("/ai-runs", None)["models_asked"], [{"cvn": "veskan"}, {}])

        pasted = self.app.call("terminal_suggestion_run", {"session": SESSION, "sessionId": self.sid,
                                                           "command": "echo pasted-$((6*7))"})
        self.assertTrue(pasted["ok"], pasted)
        self.assertEqual(control("/ai-runs", None)["suggestions"], [])
        # A local tab's line waits at the prompt (bash takes the bracketed paste as one paste): Enter
        # runs it.
        self.assertTrue(self.app.call("terminal_write", {"sessionId": self.sid, "data": "\r"})["ok"])
        # The tab's output comes in pieces cut wherever the terminal read them: the text as a whole.
        self.app.seen_or_wait_for(lambda line: line.get("channel") == 5 and "pasted-42" in self.tab_text(),
                                  "the run")


if __name__ == "__main__":
    harness.take_binary(__doc__)
    unittest.main()
