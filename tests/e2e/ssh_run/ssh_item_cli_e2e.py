"""The "ssh" mode's run of a stored server, as a person types it: the real tavlin-vault, signed in
as the MCP bridge is (tests/e2e/mcp/calls_e2e.py: a paired home, a device key in the keyring, a
sign-in through the stand-in), against the SSH fixture's sshd and the Corvane stand-in.

Usage (inside tests/e2e/ssh/fixture as its tvz-client, as its CTest entry runs it):
    ssh_item_cli_e2e.py --vault <tavlin-vault> --probe <tavlin-session-probe> --headless <tavlin-headless>
"""

import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "mcp"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import calls_e2e  # noqa: E402
from calls_e2e import check, control_get, failures  # noqa: E402

LIMIT = 120
PORT = int(calls_e2e.need_env("TAVLIN_SSH_PORT"))
TARGET = f"127.0.0.1:{PORT}"
USER = calls_e2e.need_env("TAVLIN_SSH_DEPLOY_USER")
PASSWORD = calls_e2e.need_env("TAVLIN_SSH_DEPLOY_PASSWORD")
SSHD_LOG = calls_e2e.need_env("TAVLIN_SSH_SSHD_LOG")
PREFIX = "tavlin: ssh: "

def sshd_log():
    with open(SSHD_LOG, errors="replace") as f:
        return f.read()


def add_server():
    """The server item web-01 on the fixture's sshd, Corvane's execute answer naming it, and the
    login's password on the release door."""
    control = calls_e2e.control
    control("/items", {"item_id": "srv", "title": "web-01", "kind": "server",
                       "describe": {"type": "server", "title": "web-01", "operations_granted": ["ssh_login"],
                                    "ssh_host": TARGET, "ssh_user": USER}})
    control("/doors/answer", {"door": "execute", "answer": {"host": "127.0.0.1", "port": PORT, "ssh_user": USER}})
    control("/doors/answer", {"door": "release", "answer": {"value": PASSWORD}})


def vault(args, home, command, merged=False):
    """One run; `merged` puts standard error into standard output, to see the order of lines."""
    # The notice lines stay on standard error; no desktop notification.
    env = dict(calls_e2e.own_env(home), TAVLIN_NOTIFY="0")
    run = subprocess.run([args.vault, "ssh", "--item", "web-01", *command], env=env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT if merged else subprocess.PIPE, text=True, timeout=LIMIT)
    print(f"$ tavlin-vault ssh --item web-01 {' '.join(command)} -> {run.returncode}\n"
          f"  stdout: {run.stdout!r}\n  stderr: {run.stderr!r}", flush=True)
    return run


def main():
    parser = argparse.ArgumentParser()
    for name in ("--vault", "--probe", "--headless"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()

    home = calls_e2e.paired_home(args.headless)
    try:
        calls_e2e.sign_in(home, args.probe)
        add_server()
        calls_e2e.control("/policy", {"route": "execute", "mode": "ask", "display_number": 42})

        # The ask: exit 75, the stand-in's show text and the approval to run again with.
        asked = vault(args, home, ["--no-wait", "--", "id", "-un"])
        check(asked.returncode == 75, "an execute that asks exits 75")
        line = re.search(PREFIX + r"Tap 42 on your Tavlin Authenticator\. Then run the same command again with "
                         r"--approval (\S+)\.\n$", asked.stderr)
        check(line is not None, "the ask names the tap and the approval")
        check(asked.stdout == "", "nothing ran before the tap")
        if line is None:
            return 1
        approval_id = line.group(1)
        pending = [a for a in control_get("/approvals")["approvals"] if a["approval_id"] == approval_id]
        check(len(pending) == 1 and pending[0]["state"] == "pending", "the stand-in holds that approval pending")

        # After the tap: the run, with the root probe alone first (two sessions at sshd).
        calls_e2e.control(f"/approvals/{approval_id}/approve", {})
        log_start = len(sshd_log())
        ran = vault(args, home, ["--approval", approval_id, "--", "id", "-un"])
        check(ran.returncode == 0, "the approved run exits 0")
        check(ran.stdout == USER + "\n", "the approved run prints the login")
        sessions = sshd_log()[log_start:].count(f"Accepted password for {USER}")
        check(sessions == 2, f"sshd logged the probe and the command as two sessions (logged {sessions})")

        # The command's own exit code, with execute allowed.
        calls_e2e.control("/policy", {"route": "execute", "mode": "allow"})
        seven = vault(args, home, ["--", "exit", "7"])
        check(seven.returncode == 7, "exit 7 exits 7")
        killed = vault(args, home, ["--", "kill", "-KILL", "$$"])
        check(killed.returncode == 255, "a command killed by a signal exits 255")

        # Corvane without the execute door (404 with no error detail): the run goes on unrecorded,
        # said before the output.
        calls_e2e.control("/script", {"host": "api", "method": "POST", "path": "/mcp/credentials/execute", "status": 404,
                                      "body": "Not Found"})
        unrecorded = vault(args, home, ["--", "id", "-un"], merged=True)
        # Corvane named no login, so the line names the one the item describes.
        note = re.compile(re.escape(PREFIX) + f"web-01 as {USER} on 127.0.0.1 port {PORT} "
                          + re.escape("(the login's signature is the record)") + "\n" + USER + "\n$")
        check(unrecorded.returncode == 0, "an unrecorded run exits 0")
        check(note.search(unrecorded.stdout) is not None, "the unrecorded line comes before the output")
    finally:
        run_guard.remove_tree(home)
    print(f"{len(failures)} failed: {failures}" if failures else "all passed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
