#!/usr/bin/python3
"""Smoke test of tavlin-vault itself, the desktop application a person starts, on the display and
session bus it is given (xvfb-run inside dbus-run-session) and in a home of its own. It checks that
the application starts and stays up; that its page loads from the app scheme and gets the answer
of `platform_target` (the page notes "page ready <target>" in the diagnostic log then); that a
screenshot shows the window; that none of its processes (the application, WebKit's web and network
processes) maps the system's flite, which WebKit loads only when the page speaks; that a stub
StatusNotifierWatcher sees the tray item and that a left click on the icon hides and shows the
window; that a second launch exits 0 at once and maps the first window again; and that the tray menu's "Quit" ends the application with status 0 and no
sanitizer report.

Usage: desktop_smoke.py <tavlin-vault>"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

# The shared module below is imported from the source tree, which no test run should write into.
sys.dont_write_bytecode = True

from desktop_session import (SANITIZER_ENV, WAIT, FakeWatcher, Failed, check, check_no_sanitizer_report,
                             check_no_system_flite, check_screenshot, wait_until, window_focused,
                             window_viewable)  # noqa: E402
from gi.repository import GLib  # noqa: E402

PAGE_READY = "page ready linux-x86_64-deb"
PAGE_FAILED = "page start failed"
# A second launch only hands over to the first and exits; this is ample for that even under the
# sanitizers.
HAND_OVER = 15


def diag_notes(path):
    """The notes of the diagnostic log, each without its time stamp."""
    try:
        with open(path) as f:
            return [line.rstrip("\n").partition(" ")[2] for line in f]
    except FileNotFoundError:
        return []


class Desktop:
    """The first tavlin-vault, its output in a file."""

    def __init__(self, binary, env, output):
        self.binary = binary
        self.env = env
        self.output = output
        with open(output, "w") as out:
            self.proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out)

    def check_up(self):
        code = self.proc.poll()
        check(code is None, f"tavlin-vault exited with status {code}")

    def wait(self, condition, message):
        """Polls `condition` while the application is still running."""
        def held():
            self.check_up()
            return condition()
        wait_until(held, message)

    def log(self):
        with open(self.output, errors="replace") as f:
            return f.read()


def main():
    binary = sys.argv[1]
    work = run_guard.temp_dir("tavlin-desktop-smoke-")
    home = os.path.join(work, "home")
    runtime = os.path.join(work, "runtime")
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    diag_log = os.path.join(home, ".local", "state", "ai.tavlin.vault", "tavlin-vault.log")
    # Everything the application keeps lives under the fresh home; no test hook of ours is set.
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TAVLIN_") and k not in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                                        "XDG_STATE_HOME")}
    env.update(HOME=home, XDG_RUNTIME_DIR=runtime, **SANITIZER_ENV)

    watcher = FakeWatcher()
    # Services the bus starts on the application's behalf (the keyring) keep their files in the
    # same fresh home rather than in the real one.
    watcher.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "UpdateActivationEnvironment", GLib.Variant("(a{ss})", ({"HOME": home, "XDG_RUNTIME_DIR": runtime},)))

    app = Desktop(binary, env, os.path.join(work, "tavlin-vault.out"))
    try:
        def page_answered():
            notes = diag_notes(diag_log)
            failed = [note for note in notes if note.startswith(PAGE_FAILED)]
            check(not failed, f"the page noted: {failed[:1]}")
            return PAGE_READY in notes
        app.wait(page_answered, lambda: f"the page never noted {PAGE_READY!r}; the log holds {diag_notes(diag_log)}")
        app.wait(window_viewable, "the window never came on screen")
        check_screenshot(os.path.join(work, "window.png"), timeout=20)
        check_no_system_flite(app.proc.pid, "the page shown")

        item = watcher.wait_item()
        check(watcher.prop(item, "Id") == "tavlin", f"the tray item's id is {watcher.prop(item, 'Id')!r}")
        check(watcher.prop(item, "ToolTip")[2] == "Tavlin Zuzid", f"tooltip {watcher.prop(item, 'ToolTip')}")
        _, entries = watcher.menu(item)
        check([label for _, label in entries] == ["Open Tavlin Zuzid", "Lock now", "Quit"], f"menu {entries}")

        # A left click on the icon hides the window in front, the next one brings it back.
        watcher.activate(item)
        app.wait(lambda: not window_viewable(), "the window stayed on screen after a click on the tray icon")
        watcher.activate(item)
        app.wait(window_viewable, "the window did not come back after a second click on the tray icon")

        # A second launch brings the hidden window of the first forward and ends. The click that hides
        # the window again waits for it to be in front: a click on a window behind brings it forward.
        app.wait(window_focused, "the window came back but was never focused")
        watcher.activate(item)
        app.wait(lambda: not window_viewable(), "the window stayed on screen after a third click on the tray icon")
        try:
            second = subprocess.run([binary], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                    timeout=HAND_OVER)
        except subprocess.TimeoutExpired:
            raise Failed(f"the second launch was still running after {HAND_OVER} s") from None
        check(second.returncode == 0, f"the second launch exited {second.returncode}: {second.stderr}")
        check_no_sanitizer_report(second.stderr)
        app.wait(window_viewable, "the first window was not mapped again after the second launch")

        app.check_up()
        watcher.click_menu(item, "Quit")
        try:
            code = app.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            raise Failed("tavlin-vault was still running after the tray's Quit") from None
        check(code == 0, f"tavlin-vault exited {code} after the tray's Quit")
    except BaseException:
        app.proc.kill()
        app.proc.wait()
        print(f"desktop_smoke: what the run left is in {work}")
        raise
    finally:
        output = app.log()
        if output.strip():
            sys.stdout.write(f"tavlin-vault's output:\n{output}\n")
    check_no_sanitizer_report(output)
    run_guard.remove_tree(work)
    print("desktop_smoke: every check passed")


if __name__ == "__main__":
    try:
        main()
    except Failed as failure:
        print(f"desktop_smoke: FAILED: {failure}")
        sys.exit(1)
