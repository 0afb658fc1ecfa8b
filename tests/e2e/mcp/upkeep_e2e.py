"""The bridge's upkeep end to end: the kept tool list and its refresh, waiting approvals, and the
update hand-over of a running bridge, through the MCP SDK's own client (upkeep_sdk_test.mjs) against
the Corvane stand-in, in a home signed in there as calls_e2e.py prepares it.

Usage (under tests/corvane/fixture.py and tests/run-with-keyring, as its CTest entry runs it):
    upkeep_e2e.py --vault <tavlin-vault> --probe <tavlin-session-probe> --headless <tavlin-headless>
                  --node <node>
"""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import calls_e2e as calls  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    for name in ("--vault", "--probe", "--headless", "--node"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()

    home = calls.paired_home(args.headless)
    try:
        calls.sign_in(home, args.probe)
        done = subprocess.run([args.node, "--test", "--test-concurrency=1", os.path.join(HERE, "upkeep_sdk_test.mjs")],
                              env=dict(calls.own_env(home), TAVLIN_E2E_VAULT=args.vault,
                                       TAVLIN_E2E_API_ORIGIN=calls.API_ORIGIN))
        return done.returncode
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
