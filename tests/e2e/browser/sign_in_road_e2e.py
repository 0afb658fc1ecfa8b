"""sign_in_browser end to end: the MCP SDK's own client calls tavlin-vault mcp (no application
running) in a home signed in at the Corvane stand-in, with TAVLIN_CDP_URL at a headless Chromium
and the sign-in site; sign_in_road_sdk_test.mjs (in tests/e2e/mcp, beside the SDK) holds the
checks.

Usage (under tests/corvane/fixture.py and tests/run-with-keyring, as its CTest entry runs it):
    sign_in_road_e2e.py --vault <tavlin-vault> --probe <tavlin-session-probe> --headless <tavlin-headless>
                        --node <node> [--hostile | --script <file.mjs>]
--hostile runs hostile_pages_sdk_test.mjs (pages with fields a person cannot see, a field swapped
during the fill); --script runs another file in the same setting (scripts/bench/sign-in-browser
gives its own).
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MCP = os.path.join(HERE, "..", "mcp")
sys.path.insert(0, HERE)
sys.path.insert(0, MCP)
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402  (moves HOME and TMPDIR first)
import calls_e2e  # noqa: E402
import chromium  # noqa: E402
import signin_site  # noqa: E402


def script_argument():
    """The file named by --script (taken out of the arguments), else the road's checks."""
    script = os.path.join(MCP, "sign_in_road_sdk_test.mjs")
    if "--hostile" in sys.argv:
        sys.argv.remove("--hostile")
        script = os.path.join(HERE, "hostile_pages_sdk_test.mjs")
    if "--script" in sys.argv:
        at = sys.argv.index("--script")
        script = sys.argv[at + 1]
        del sys.argv[at:at + 2]
    return script


def main():
    script = script_argument()
    folder = run_guard.temp_dir("sign-in-road-")
    site = signin_site.Site(os.path.join(folder, "site.log"))
    try:
        with chromium.Chromium() as browser:
            return calls_e2e.run_sdk_test(script,
                                          TAVLIN_CDP_URL=browser.address, TAVLIN_TEST_SITE=site.origin,
                                          TAVLIN_TEST_SITE_OTHER=site.other, TAVLIN_TEST_SITE_LOG=site.log_path,
                                          TAVLIN_E2E_API_ORIGIN=calls_e2e.API_ORIGIN)
    finally:
        site.stop()


if __name__ == "__main__":
    sys.exit(main())
