"""Runs the own agent browser's tests against the real /usr/bin/chromium the way a person has it:
an unprivileged user (uid 65534, through setpriv) on an X display of its own (`Xvfb :N -ac`, since
xvfb-run's auth file would be root's), so the browser runs with no flag beyond the six it is given.

`own_browser_user.py TESTS_BINARY GTEST_FILTER`: copies the test program into a 0755 folder the
user can reach, gives the user a HOME and a folder of test runs of its own, runs the filtered tests with
TAVLIN_TEST_OWN_CHROMIUM=1 and exits with their status. Xvfb is ended by its pid.
"""

import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import run_guard  # noqa: E402  (moves HOME and TMPDIR first)

NOBODY = 65534


def free_display():
    for n in range(90, 190):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return n
    raise RuntimeError("no free X display")


def main():
    binary, test_filter = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0:
        # Already unprivileged: the browser runs as this user.
        runner, owner = [], None
    else:
        runner = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"]
        owner = NOBODY
    folder = run_guard.temp_dir("own-browser-")
    os.chmod(folder, 0o755)
    programs = os.path.join(folder, "bin")
    os.mkdir(programs)
    os.chmod(programs, 0o755)
    copy = os.path.join(programs, os.path.basename(binary))
    shutil.copy2(binary, copy)
    os.chmod(copy, 0o755)
    home = os.path.join(folder, "home")
    os.mkdir(home, 0o700)
    runs = os.path.join(folder, "runs")
    os.mkdir(runs, 0o700)
    if owner is not None:
        os.chown(home, owner, owner)
        os.chown(runs, owner, owner)

    display = free_display()
    xvfb = subprocess.Popen(["Xvfb", ":%d" % display, "-ac", "-nolisten", "tcp"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        end = time.monotonic() + 10
        while not os.path.exists("/tmp/.X11-unix/X%d" % display):
            if xvfb.poll() is not None or time.monotonic() > end:
                raise RuntimeError("Xvfb did not start")
            time.sleep(0.05)
        env = {
            "HOME": home,
            "PATH": "/usr/bin:/bin",
            "DISPLAY": ":%d" % display,
            "TMPDIR": home,
            "TAVLIN_KEY_STORE": "memory",
            "TAVLIN_TEST_OWN_CHROMIUM": "1",
            "TAVLIN_TEST_RUNS": runs,
        }
        status = subprocess.call(runner + [copy, "--gtest_filter=" + test_filter], env=env, cwd=home)
    finally:
        os.kill(xvfb.pid, signal.SIGTERM)
        xvfb.wait()
    sys.exit(status)


if __name__ == "__main__":
    main()
