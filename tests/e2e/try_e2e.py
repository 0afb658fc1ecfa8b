"""scripts/try as a new person meets it, on a display of its own (run inside xvfb-run): the script
runs in a terminal (tmux); the person presses Connect in the window (the X server's own key and
pointer events, xdotool), answers the phone's question in the terminal with "y", and the window
then reads the sample vault. The MCP launcher the script prints answers an agent's initialize,
and Ctrl-C ends it all and leaves nothing behind. A screenshot of the window is kept.

Usage: try_e2e.py <source folder> <tavlin-vault of a build with the test hooks> <screenshot folder>
"""

import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

from desktop_session import Failed, check, check_screenshot, wait_until, window_origin, window_viewable  # noqa: E402

# A window starting on a loaded machine, a build with the sanitizers: generous ceilings.
START = 300
STEP = 120


class Terminal:
    """A tmux session of its own running one command, read and typed into as a person would."""

    def __init__(self, command, env):
        self.name = f"tavlin-try-e2e-{os.getpid()}"
        self.tmux("new-session", "-d", "-x", "220", "-y", "60", command, env=env)

    def tmux(self, *args, env=None):
        return subprocess.run(["tmux", "-L", self.name, *args], env=env, capture_output=True, text=True,
                              timeout=60)

    def text(self):
        return self.tmux("capture-pane", "-p", "-J", "-S", "-").stdout

    def wait_for(self, pattern, what, timeout=STEP):
        found = []

        def seen():
            found[:] = [re.search(pattern, self.text())]
            return found[0]
        wait_until(seen, lambda: f"{what}: the terminal shows\n{self.text()}", timeout)
        return found[0]

    def type(self, *keys):
        self.tmux("send-keys", *keys)

    def close(self):
        """Ends the command as a person does (Ctrl-C), waits for it, then the terminal."""
        if "scripts/try ended" not in self.text():
            self.type("C-c")
            try:
                self.wait_for(r"scripts/try ended: \d+", "the end", STEP)
            except Failed:
                pass
        self.tmux("kill-server")


def press_connect():
    """Focus moves from the page's top left corner to its first control, Connect, and Return
    presses it."""
    x, y, viewable = window_origin()
    check(viewable, "the window is not on screen")
    subprocess.run(["xdotool", "mousemove", "--sync", str(x + 8), str(y + 8), "click", "1",
                    "key", "Tab", "key", "Return"], check=True, timeout=60)


def mcp_initialize(launcher):
    request = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
               "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                          "clientInfo": {"name": "try-e2e", "version": "1"}}}
    result = subprocess.run([launcher], input=json.dumps(request) + "\n", capture_output=True, text=True,
                            timeout=STEP)
    answers = [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]
    check(any(a.get("id") == 1 and "result" in a for a in answers),
          f"the MCP launcher answered {result.returncode}: {result.stdout!r} {result.stderr!r}")


def main():
    source, program, shots = sys.argv[1:4]
    os.makedirs(shots, exist_ok=True)
    env = dict(os.environ, TAVLIN_TRY_PROGRAM=program)
    terminal = Terminal(f"{os.path.join(source, 'scripts', 'try')}; echo \"scripts/try ended: $?\"; sleep 3600", env)
    try:
        banner = terminal.wait_for(r'"command": "(/tmp/tavlin-try-[^"]+/mcp)"', "the banner", START)
        launcher = banner.group(1)
        wait_until(window_viewable, lambda: f"the window never came up:\n{terminal.text()}", START)

        # Connect: the browser's step completes by itself, then the phone's question is asked here.
        deadline = time.monotonic() + START
        while "(the browser signs in by itself" not in terminal.text():
            check(time.monotonic() < deadline, f"Connect never opened the sign-in:\n{terminal.text()}")
            press_connect()
            try:
                terminal.wait_for(r"\(the browser signs in by itself", "the sign-in", 20)
            except Failed:
                pass
        question = terminal.wait_for(r"Approve (\d+) on your phone\? \[y/N\]", "the phone's question")
        check(terminal.text().count("[y/N]") == 1, "more than one question was asked")
        terminal.type("y", "Enter")
        # The browser step's line may come after the question was asked: "y" then stands on a line
        # of its own.
        terminal.wait_for(r"\[y/N\] [\s\S]*?\by *\nApproved\.", f"the approval of {question.group(1)}")
        terminal.wait_for(r"\(the window read the sample vault: 4 items\)", "the sample vault")
        mcp_initialize(launcher)
        check_screenshot(os.path.join(shots, "try-connected.png"), timeout=STEP)

        terminal.type("C-c")
        terminal.wait_for(r"scripts/try ended: \d+", "the end", STEP)
        work = os.path.dirname(launcher)
        check(not os.path.exists(work), f"{work} is still there")
        check(not window_viewable(), "the window is still on screen")
    finally:
        terminal.close()
    print("try_e2e: every check passed")


if __name__ == "__main__":
    try:
        main()
    except Failed as failure:
        print(f"try_e2e: FAILED: {failure}")
        sys.exit(1)
