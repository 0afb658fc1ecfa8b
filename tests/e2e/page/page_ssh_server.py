"""The SSH card and "Send to a server" of the page over the real core, against a real sshd: makes a
home as a paired computer with agent tools signed in has it (tests/e2e/mcp/calls_e2e.py: a device
key in the keyring registered at the stand-in, an agent-tools sign-in with curl as the person's
browser), then runs page_ssh_server_test.mjs with Node's test runner, the home named in
TAVLIN_E2E_CORE_HOME.

Usage (inside tests/e2e/ssh/fixture --host-trust --env-files as its tvz-client, as its CTest entry
runs it; the fixture passes on none of the caller's variables, so the page's files come as options):
    page_ssh_server.py --headless H --probe P --node N --page-dist D --page-settings S --page-bridge B
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TEST = os.path.join(HERE, "page_ssh_server_test.mjs")
sys.path.insert(0, os.path.join(HERE, "..", "mcp"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import calls_e2e  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    for name in ("--headless", "--probe", "--node", "--page-dist", "--page-settings", "--page-bridge"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()

    home = calls_e2e.paired_home(args.headless)
    try:
        calls_e2e.sign_in(home, args.probe)
        env = dict(os.environ, TAVLIN_E2E_CORE_HOME=home, TAVLIN_HEADLESS=args.headless,
                   TAVLIN_PAGE_DIST=args.page_dist, TAVLIN_PAGE_SETTINGS=args.page_settings,
                   TAVLIN_PAGE_BRIDGE=args.page_bridge)
        return subprocess.run([args.node, "--test", "--test-concurrency=1", TEST], env=env,
                              stdin=subprocess.DEVNULL).returncode
    finally:
        run_guard.remove_tree(home)


if __name__ == "__main__":
    sys.exit(main())
