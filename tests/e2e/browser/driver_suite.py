"""Runs the page driver's suite against one headless Chromium, the sign-in site and the logging
proxy: `driver_suite.py TESTS_PROGRAM [GTEST_FILTER]`. The program learns the peers from
TAVLIN_TEST_DEVTOOLS (the browser), TAVLIN_TEST_DEVTOOLS_PROXY and TAVLIN_TEST_PROXY_LOG (the proxy
in front of it and its frame log), TAVLIN_TEST_SITE, TAVLIN_TEST_SITE_OTHER, TAVLIN_TEST_SITE_SECURE
(the site over https, with a certificate of the run's own that this browser takes) and
TAVLIN_TEST_SITE_LOG.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402  (moves HOME and TMPDIR first)
import chromium  # noqa: E402
import proxy  # noqa: E402
import signin_site  # noqa: E402


def main(argv):
    if not argv:
        sys.exit("usage: driver_suite.py TESTS_PROGRAM [GTEST_FILTER]")
    program = argv[0]
    test_filter = argv[1] if len(argv) > 1 else "PageDriverChromium.*"
    folder = run_guard.temp_dir("driver-suite-")
    site = signin_site.Site(os.path.join(folder, "site.log"), tls=True)
    # The https listener's certificate is made for this run: this browser alone takes it.
    with chromium.Chromium(extra_args=["--ignore-certificate-errors"]) as browser:
        relay = proxy.LoggingProxy(browser.port, os.path.join(folder, "proxy.log"))
        env = dict(os.environ,
                   TAVLIN_TEST_DEVTOOLS=browser.address,
                   TAVLIN_TEST_CHROMIUM_LOG=browser.log_path,
                   TAVLIN_TEST_DEVTOOLS_PROXY=relay.address,
                   TAVLIN_TEST_PROXY_LOG=relay.log_path,
                   TAVLIN_TEST_SITE=site.origin,
                   TAVLIN_TEST_SITE_OTHER=site.other,
                   TAVLIN_TEST_SITE_SECURE=site.secure,
                   TAVLIN_TEST_SITE_LOG=site.log_path)
        try:
            status = subprocess.run([program, "--gtest_filter=" + test_filter], env=env).returncode
        finally:
            relay.stop()
            site.stop()
    sys.exit(status)


if __name__ == "__main__":
    main(sys.argv[1:])
