"""Hostile sign-in pages in the own agent browser: the road of own_browser_road_e2e.py (the
application and the bridge as tavlin-headless, one unprivileged user, the real Chromium on an X
display of its own behind the application's DevTools relay), on the sign-in site's pages with
fields a person cannot see and with a password field hidden while the user name goes in. Every
question the fill asks of the browser goes through the relay.

Usage (under tests/corvane/fixture.py and tests/run-with-keyring, as its CTest entry runs it):
    own_browser_hostile_road_e2e.py --headless <tavlin-headless> --glib <tavlin-glib.so>
                                    --probe <tavlin-session-probe> --node <node> [unittest arguments]
"""

import argparse
import json
import os
import secrets
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402,F401  (moves HOME and TMPDIR first)
import own_browser_road_e2e as road  # noqa: E402

# Decoys under an overlay that lets clicks through, without paint, behind a filter, and out of sight
# below the real form (login_fill_chromium has every kind).
DECOYS = ("overlaid", "transparent", "filter", "below")
FIELD_CHANGED = ("page_moved: the page hid, covered or replaced the password field while the login was being "
                 "filled, so nothing more was typed or pressed. Look at the page before you try again.")


def log_entries(site):
    if not os.path.exists(site.log_path):
        return []
    with open(site.log_path) as f:
        return [json.loads(line) for line in f if line.strip()]


class HostileRoad(unittest.TestCase):
    def test_fields_a_person_cannot_see_get_nothing_in_the_own_browser(self):
        world = road.World(display=True)
        self.addCleanup(world.close)
        site = road.Site(world.folder)
        self.addCleanup(site.stop)
        world.start_app()
        canary = "canary-Pw-" + secrets.token_hex(6)
        receipt = "rcpt-" + secrets.token_hex(8)
        road.control("/policy", {"route": "release", "mode": "ask", "display_number": 42})
        road.control("/doors/answer", {"door": "release", "answer": {"username": "alice@example.test",
                                                                     "password": canary, "receipt": receipt}})
        road.control("/agent-browser", {"receipt": receipt, "host": site.host})
        agent = world.agent()

        def sign_in(path, approval_id=None):
            arguments = {"item_id": "item-1", "url": site.origin + path}
            if approval_id:
                arguments["approval_id"] = approval_id
            before = len(log_entries(site))
            result = agent.call("sign_in_browser", arguments)
            self.assertNotIn(canary, json.dumps(result))
            return result, log_entries(site)[before:]

        # The first sign-in asks the tap; the second, with the approval, starts the browser.
        first, _ = sign_in("/decoy-post/" + DECOYS[0])
        approval_id = road.structured(first)["approval_id"]
        road.control(f"/approvals/{approval_id}/approve")
        for at, kind in enumerate(DECOYS):
            with self.subTest(kind):
                result, entries = sign_in("/decoy-post/" + kind, approval_id if at == 0 else None)
                road.control("/policy", {"route": "release", "mode": "allow"})
                self.assertEqual(road.structured(result), {"result": "signed_in"})
                posted = [e["body"] for e in entries if e["path"] == "/login"]
                self.assertEqual(len(posted), 1, entries)
                self.assertIn("password=" + canary, posted[0])
                for entry in entries:
                    self.assertNotIn(" decoy-", entry["body"])

        for kind in ("hide", "swap"):
            with self.subTest(kind):
                result, entries = sign_in("/swap-password/" + kind)
                self.assertTrue(result.get("isError"), result)
                self.assertEqual(result["content"][0]["text"], FIELD_CHANGED)
                self.assertEqual([e for e in entries if e["path"] == "/login"], [])
        for text in (agent.stderr, *world.diagnostic_logs()):
            self.assertNotIn(canary, text)


def main():
    parser = argparse.ArgumentParser()
    for name in ("--headless", "--glib", "--probe", "--node"):
        parser.add_argument(name, required=True)
    road.ARGS, rest = parser.parse_known_args()
    program = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False)
    # A run that ran nothing, or skipped something, has not tested the road.
    result = program.result
    return 0 if result.wasSuccessful() and result.testsRun and not result.skipped else 1


if __name__ == "__main__":
    sys.exit(main())
