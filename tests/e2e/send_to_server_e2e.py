"""The window's "Send to a server": tavlin-headless signed in as the window is (tests/e2e/mcp/calls_e2e.py:
a paired home, a device key in the keyring, an agent-tools sign-in through the stand-in) sends a
canary secret into an env file on the SSH fixture's sshd. The person taps while the command waits.

Usage (inside tests/e2e/ssh/fixture --env-files as its tvz-client, as its CTest entry runs it):
    send_to_server_e2e.py --probe <tavlin-session-probe> --headless <tavlin-headless>
"""

import argparse
import hashlib
import json
import os
import secrets
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "mcp"))
sys.path.insert(0, os.path.join(HERE, "ssh_run"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import calls_e2e  # noqa: E402
import headless_harness as harness  # noqa: E402
from ssh_item_cli_e2e import check, control_get, failures  # noqa: E402

PORT = int(calls_e2e.need_env("TAVLIN_SSH_PORT"))
TARGET = f"127.0.0.1:{PORT}"
PASSWORD = calls_e2e.need_env("TAVLIN_SSH_DEPLOY_PASSWORD")
PATH = "/home/tvz-deploy/app/.env"
TAP = "Tap 42 on your Tavlin Authenticator. (write hf-1 into HF_TOKEN in /home/tvz-deploy/app/.env on web-01)"

def claims():
    """The secret-to-server requests the stand-in got, as JSON bodies."""
    found = []
    for entry in control_get("/log")["entries"]:
        if entry["target"].split("?")[0].endswith("/secret-to-server") and entry["body"]:
            found.append(json.loads(entry["body"]))
    return found


def main():
    parser = argparse.ArgumentParser()
    for name in ("--probe", "--headless"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    canary = "canary-" + secrets.token_hex(12)

    home = calls_e2e.paired_home(args.headless)
    app = None
    try:
        calls_e2e.sign_in(home, args.probe)
        control = calls_e2e.control
        control("/items", {"item_id": "hf-1", "title": "HF token", "kind": "api_secret"})
        control("/items", {"item_id": "srv", "title": "web-01", "kind": "server",
                           "describe": {"type": "server", "title": "web-01", "operations_granted": ["ssh_login"],
                                        "ssh_host": TARGET, "ssh_user": "tvz-deploy"}})
        control("/secret-to-server", {"values": {"hf-1": canary},
                                      "login": {"username": "tvz-deploy", "password": PASSWORD,
                                                "methods": ["password"], "login_id": "main"}})
        control("/policy", {"route": "secret-to-server", "mode": "ask", "display_number": 42})
        control("/log/clear", {})

        env = {k: v for k, v in os.environ.items() if k.startswith("TAVLIN_TEST_")}
        app = harness.Headless(home=home, memory_keys=False, env=dict(env, TAVLIN_NOTIFY="0"), timeout=120,
                               binary=args.headless)
        app.keep_home()
        app.started()
        unlocked = app.call("agent_channel_lock_state", {"unlocked": True, "seconds": 300})
        check(unlocked.get("ok") is True, "the vault is unlocked for the send")

        ident = app.begin("secret_send_to_server", {"ask": {"secret": "hf-1", "server": "srv", "path": PATH,
                                                            "var": "HF_TOKEN", "session": "sess-1",
                                                            "allow_agent_days": 7}})
        tap = app.wait_for(lambda l: l.get("event") == "agent-tap" and l.get("payload") is not None, "the tap text")
        check(tap["payload"] == TAP, f"the page shows the number and the words ({tap['payload']!r})")
        approvals = control_get("/approvals")["approvals"]
        check(len(approvals) == 1 and approvals[0]["state"] == "pending", "one approval waits for the person")

        # The client asks again with the approval and the window's session until the tap.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and approvals and approvals[0]["polls"] < 2:
            time.sleep(0.2)
            approvals = control_get("/approvals")["approvals"]
        polled = [c for c in claims() if c.get("approval_id")]
        check(len(polled) >= 2 and all(c.get("session") == "sess-1" for c in polled),
              f"the client polls with the session ({len(polled)} asks)")
        check(all(c.get("allow_agent_days") == 7 and c.get("secret_item_id") == "hf-1" for c in claims()),
              "each ask names the secret by its id and carries allow_agent_days")
        calls_e2e.control(f"/approvals/{approvals[0]['approval_id']}/approve", {})

        answer = app.wait_for(lambda l: l.get("id") == ident, "the send's answer")
        value = answer.get("value") or {}
        print(f"answer: {json.dumps(answer)}", flush=True)
        check(answer.get("ok") is True and value.get("outcome") == "written", "the file was written")
        check(value.get("verified") is True and value.get("recorded") is True, "verified and recorded")
        expected = hashlib.sha256(f"HF_TOKEN={canary}\n".encode()).hexdigest()[:12]
        check(value.get("sha256_prefix") == expected, "the sha256 prefix is the file's")
        check(canary not in json.dumps(answer), "the answer never holds the value")
        check(oct(os.stat(PATH).st_mode & 0o7777) == "0o600", "a new file has mode 600")
        check(app.events("agent-tap")[-1] is None, "the page hides the number afterwards")
        reports = [e for e in control_get("/effects")["effects"] if e["route"] == "secret-to-server-result"]
        check(len(reports) == 1 and reports[0]["body"].get("session") == "sess-1" and
              reports[0]["body"].get("outcome") == "written", "one result report, with the session")
        check(app.quit() == 0, "the application quits")
    finally:
        if app:
            app.close()
        run_guard.remove_tree(home)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
