"""One headless Chromium for a test suite, the peer of the DevTools client.

Imported: `Chromium()` starts the browser in a profile folder of its own (under the run folder
that support/run_guard.py gives the test), in a process group of its own, with its output in a file
there; `.address` is the DevTools address ("http://127.0.0.1:<port>") it wrote to
DevToolsActivePort, `.new_tab(url)` and `.close_tab(id)` open and close test tabs, and `.stop()`
ends the group by the browser's pid. As root Chromium will not start without --no-sandbox, so
the flag is added only then.

Run as a program, `chromium.py -- COMMAND [ARG...]` starts one browser, runs the command with
TAVLIN_TEST_DEVTOOLS set to its address (and TAVLIN_TEST_CHROMIUM_LOG to its output file), ends the
browser and exits with the command's status.
"""

import json
import os
import signal
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import run_guard  # noqa: E402  (moves HOME and TMPDIR first)

CHROMIUM = "/usr/bin/chromium"
START_WAIT = 30.0


class Chromium:
    def __init__(self, extra_args=()):
        self.folder = run_guard.temp_dir("chromium-")
        self.profile = os.path.join(self.folder, "profile")
        os.mkdir(self.profile)
        self.log_path = os.path.join(self.folder, "chromium.log")
        args = [CHROMIUM, "--headless"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        args += ["--disable-gpu", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--no-first-run", "--no-default-browser-check",
                 "--user-data-dir=" + self.profile, "--remote-debugging-port=0", *extra_args, "about:blank"]
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        try:
            self.port = self._wait_for_port()
        except BaseException:
            self.stop()
            raise
        self.address = "http://127.0.0.1:%d" % self.port

    def _wait_for_port(self):
        active = os.path.join(self.profile, "DevToolsActivePort")
        end = time.monotonic() + START_WAIT
        while time.monotonic() < end:
            if self.process.poll() is not None:
                raise RuntimeError("chromium exited with %s; see %s" % (self.process.returncode, self.log_path))
            try:
                with open(active) as f:
                    first = f.read().split("\n")[0]
                if first.isdigit():
                    return int(first)
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        raise RuntimeError("chromium wrote no DevToolsActivePort in %ss; see %s" % (START_WAIT, self.log_path))

    def _get(self, path, method="GET"):
        request = urllib.request.Request(self.address + path, method=method)
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.read()

    def targets(self):
        return json.loads(self._get("/json/list"))

    def new_tab(self, url):
        """Opens a tab on `url`; its target object."""
        return json.loads(self._get("/json/new?" + url, method="PUT"))

    def close_tab(self, target_id):
        self._get("/json/close/" + target_id)

    def stop(self):
        if self.process.poll() is None:
            try:
                # The group is the browser's own (start_new_session): its pid is the group's id.
                os.killpg(self.process.pid, signal.SIGTERM)
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
            except ProcessLookupError:
                pass
        self._log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def main(argv):
    if "--" not in argv or argv.index("--") == len(argv) - 1:
        sys.exit("usage: chromium.py -- COMMAND [ARG...]")
    command = argv[argv.index("--") + 1:]
    with Chromium() as browser:
        env = dict(os.environ, TAVLIN_TEST_DEVTOOLS=browser.address, TAVLIN_TEST_CHROMIUM_LOG=browser.log_path)
        status = subprocess.run(command, env=env).returncode
    sys.exit(status)


if __name__ == "__main__":
    main(sys.argv[1:])
