"""A run of a stored server against the SSH fixture's sshd and the Corvane stand-in, with thieves
of the run's own user around it:
- one that reads the memory of every process of this program from its first moment finds
  neither the login's password nor the access token anywhere;
- under a tracer that follows the run's ssh (strace -f), the run's askpass answers nothing: the
  password never reaches the traced ssh, the tracer's log never shows it, and the run ends with a
  note saying why.

Usage (inside tests/e2e/ssh/fixture as its tvz-client, as its CTest entry runs it):
    trace_run_e2e.py --vault <tavlin-vault> --probe <tavlin-session-probe> --headless <tavlin-headless>
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "mcp"))
sys.path.insert(0, os.path.join(HERE, "..", "ssh_run"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import calls_e2e  # noqa: E402
from calls_e2e import check, failures  # noqa: E402
import ssh_item_cli_e2e as cli  # noqa: E402

ENV = None
ATTACKER = os.path.join(HERE, "mem_attacker.py")
RUN = ["ssh", "--item", "web-01", "--", "id", "-un"]
TRACED_NOTE = "another program is tracing this run's ssh or its askpass program"


def run_env(home):
    """The person's environment: the fixture's own variables (its users' passwords among them) are
    the test's, never the person's."""
    env = {k: v for k, v in calls_e2e.own_env(home).items() if not k.startswith("TAVLIN_SSH_")}
    env["TAVLIN_NOTIFY"] = "0"
    return env


def run(command):
    ran = subprocess.run(command, env=ENV, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=cli.LIMIT)
    print(f"$ {' '.join(command)} -> {ran.returncode}\n  stdout: {ran.stdout!r}\n  stderr: {ran.stderr!r}",
          flush=True)
    return ran


def main():
    global ENV
    parser = argparse.ArgumentParser()
    for name in ("--vault", "--probe", "--headless"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()

    home = calls_e2e.paired_home(args.headless)
    ENV = run_env(home)
    try:
        calls_e2e.sign_in(home, args.probe)
        cli.add_server()
        calls_e2e.control("/policy", {"route": "execute", "mode": "allow"})

        # A thief of the same user, watching before the run starts.
        thief = subprocess.Popen(["/usr/bin/python3", ATTACKER, cli.PASSWORD], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        check(thief.stdout.readline() == b"ready\n", "the thief watches")
        ran = run([args.vault] + RUN)
        check(ran.returncode == 0 and ran.stdout == cli.USER + "\n", "the run with the password ran")
        out, err = thief.communicate(b"", timeout=300)
        seen = json.loads(out.strip().splitlines()[-1]) if out.strip() else {"found": None}
        check(seen["found"] == {}, f"no password read from the run's processes: {seen} {err!r}")
        check(bool(seen.get("opened")), "the thief did reach the processes that hold nothing")

        # The same run under a tracer of the user's that follows every process it starts.
        log = os.path.join(home, "strace.log")
        traced = run(["strace", "-f", "-qq", "-s", "4096", "-e", "trace=read,write", "-o", log, args.vault] + RUN)
        check(traced.returncode != 0 and traced.stdout == "", "the traced run did not log in")
        check(TRACED_NOTE in traced.stderr, "the run says a tracer was the reason")
        with open(log, errors="replace") as f:
            seen_lines = [line[:300] for line in f if cli.PASSWORD in line]
        check(not seen_lines, f"the tracer never saw the password: {seen_lines}")
    finally:
        run_guard.remove_tree(home)
    print(f"{len(failures)} failed: {failures}" if failures else "all passed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
