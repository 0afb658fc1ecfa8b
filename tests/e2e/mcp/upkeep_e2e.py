"""The bridge's upkeep end to end: the kept tool list and its refresh, waiting approvals, and the
update hand-over of a running bridge, through the MCP SDK's own client (upkeep_sdk_test.mjs) against
the Corvane stand-in, in a home signed in there as calls_e2e.py prepares it.

Usage (under tests/corvane/fixture.py and tests/run-with-keyring, as its CTest entry runs it):
    upkeep_e2e.py --vault <tavlin-vault> --probe <tavlin-session-probe> --headless <tavlin-headless>
                  --node <node>
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import calls_e2e as calls  # noqa: E402


def main():
    return calls.run_sdk_test(os.path.join(HERE, "upkeep_sdk_test.mjs"), TAVLIN_E2E_API_ORIGIN=calls.API_ORIGIN)


if __name__ == "__main__":
    sys.exit(main())
