"""scripts/try as a new person meets it, on a display of its own (an Xvfb it starts): the script
runs in a terminal (tmux); the person presses Connect in the window (the X server's own key and
pointer events, xdotool), answers the phone's question in the terminal with "y", and the window
then reads the sample vault. An agent then starts the MCP launcher the script prints (an MCP
stdio client here) and is carried, with the person turning agent tools on in the window
(Settings → Security) and typing "y" at the phone's questions, from connect_tavlin_vault (its
browser step completes by itself) through list_credentials to the output of an ssh_run on web-01.
Ctrl-C ends it all and leaves nothing behind. A screenshot of the window is kept.

Usage: try_e2e.py <source folder> <tavlin-vault of a build with the test hooks> <screenshot folder>
"""

import json
import os
import queue
import random
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

from desktop_session import Failed, check, check_screenshot, wait_until, window_origin, window_viewable  # noqa: E402

# A window starting on a loaded machine, a build with the sanitizers: generous ceilings.
START = 300
STEP = 120
SCREEN = "1280x800x24"
ENDED = re.compile(r"scripts/try ended: \d+")


def free_display():
    """A display number no X server holds or has left behind, away from the low numbers that
    `xvfb-run -a` and other tests take first: the window reaches its server only through the
    socket file, which a server that once had the same number can remove."""
    numbers = list(range(200, 1000))
    random.shuffle(numbers)
    for n in numbers:
        if not os.path.exists(f"/tmp/.X{n}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            return n
    raise Failed("no free X display number between 200 and 999")


def on_own_display(argv):
    """Runs this test again inside xvfb-run on a free display; the X server's messages are kept
    to show when the window cannot reach it."""
    errors = os.path.join(os.environ["TMPDIR"], "xvfb-errors")
    display = free_display()
    # No reset when the last client leaves: the checks below connect and leave every few
    # milliseconds, and each reset would recompile the keymap, as no person's display does.
    status = subprocess.run(["xvfb-run", "-n", str(display), "-e", errors, "-s", f"-screen 0 {SCREEN} -noreset",
                             sys.executable, *argv], env=dict(os.environ, TAVLIN_TRY_E2E_XVFB_ERRORS=errors))
    return status.returncode


def display_state():
    """What the window would meet of the display: its socket file and the X server's messages."""
    display = os.environ.get("DISPLAY", "")
    socket_file = f"/tmp/.X11-unix/X{display.lstrip(':').split('.')[0]}"
    lines = [f"DISPLAY={display}; {socket_file} {'is there' if os.path.exists(socket_file) else 'is missing'}"]
    try:
        with open(os.environ.get("TAVLIN_TRY_E2E_XVFB_ERRORS", ""), errors="replace") as f:
            lines.append("the X server's messages:\n" + f.read())
    except OSError:
        pass
    return "\n".join(lines)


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


class Agent:
    """An agent application's MCP stdio client over the launcher the banner names: one JSON-RPC
    message a line; notifications are kept aside."""

    def __init__(self, launcher):
        self.proc = subprocess.Popen([launcher], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.answers = queue.Queue()
        self.notes = []
        self.stderr = []
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True).start()
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "try-e2e", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def _read(self):
        for line in self.proc.stdout:
            message = json.loads(line)
            if "id" in message:
                self.answers.put(message)
            else:
                self.notes.append(message)
        self.answers.put(None)

    def send(self, message):
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()

    def request(self, method, params=None):
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params or {}})
        try:
            answer = self.answers.get(timeout=STEP)
        except queue.Empty:
            answer = None
        check(answer is not None and answer.get("id") == self.next_id and "result" in answer,
              f"{method}: the bridge answered {answer}; its messages: {''.join(self.stderr)}")
        return answer["result"]

    def tools(self):
        return [tool["name"] for tool in self.request("tools/list")["tools"]]

    def call(self, name, arguments=None):
        """The tool's result: its structured content when it has any, else its text."""
        result = self.request("tools/call", {"name": name, "arguments": arguments or {}})
        check(not result.get("isError"), f"{name} failed: {result}")
        return result.get("structuredContent", result["content"][0]["text"])

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=STEP)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# Where a person clicks, from the window's top left corner: Settings in the side bar, Security in
# the settings, and the agent-tools switch at the foot of that pane.
AGENT_TOOLS_CLICKS = ((72, 666), (270, 172), (732, 714))


def turn_on_agent_tools(agent, shots):
    """Settings → Security and the agent-tools switch, as a person clicks them; done once the
    agent's tool list grows the tools served while agent tools are on."""
    for _ in range(3):
        x, y, _ = window_origin()
        for dx, dy in AGENT_TOOLS_CLICKS:
            subprocess.run(["xdotool", "mousemove", "--sync", str(x + dx), str(y + dy), "click", "1"], check=True,
                           timeout=60)
            time.sleep(1)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if "ssh_run" in agent.tools():
                return
            time.sleep(1)
    shot = os.path.join(shots, "try-agent-tools.png")
    check_screenshot(shot)
    raise Failed(f"agent tools did not come on with the clicks in the window (it looked as {shot} shows)")


def agent_path(terminal, launcher, shots):
    """connect_tavlin_vault, list_credentials and ssh_run on web-01, as an agent calls them; the
    person only turns agent tools on and types "y" at the phone's questions."""
    agent = Agent(launcher)
    try:
        # Agent tools off: the sign-in tool alone; the test builds' test_door is never offered.
        check(agent.tools() == ["connect_tavlin_vault"], f"the tools with agent tools off: {agent.tools()}")
        turn_on_agent_tools(agent, shots)
        check("test_door" not in agent.tools(), f"the trial offers the test builds' tool: {agent.tools()}")

        opened = re.match(r"Opened the Tavlin sign-in in the person's browser \((\S+)\)\.",
                          agent.call("connect_tavlin_vault"))
        check(opened is not None, "connect_tavlin_vault did not open the browser")
        terminal.wait_for(re.escape(f"(the browser signs in by itself: {opened.group(1)})"), "the agent's sign-in")
        deadline = time.monotonic() + STEP
        while "list_credentials" not in agent.tools():
            check(time.monotonic() < deadline, "the vault's tools never came after the agent's sign-in")
            time.sleep(1)
        tools = agent.tools()
        check("ssh_run" in tools and "test_door" not in tools, f"the signed-in tools: {tools}")

        items = agent.call("list_credentials")["items"]
        check(any(item["title"] == "web-01" for item in items), f"list_credentials: {items}")

        run = {"server": "web-01", "command": "echo trial-$((6 * 7)) as $(id -un)"}
        asked = agent.call("ssh_run", run)
        check(asked.get("approval_required") is True, f"ssh_run did not ask the phone: {asked}")
        number = re.search(r"\d+", asked["show"]).group(0)
        question = (r"approve: a command an agent runs on the server web-01\.\n"
                    rf"Approve {number} on your phone\? \[y/N\]")
        terminal.wait_for(question, "the run's question")
        terminal.type("y", "Enter")
        terminal.wait_for(question + r" y *\nApproved\.", "the run's approval")
        ran = agent.call("ssh_run", dict(run, approval_id=asked["approval_id"]))
        check((ran.get("exit_code"), ran.get("stdout")) == (0, "trial-42 as tvz-deploy\n"), f"ssh_run: {ran}")
        check("test_door" not in agent.tools(), "the trial offers the test builds' tool")
    finally:
        agent.close()


def main():
    source, program, shots = sys.argv[1:4]
    os.makedirs(shots, exist_ok=True)
    env = dict(os.environ, TAVLIN_TRY_PROGRAM=program)
    terminal = Terminal(f"{os.path.join(source, 'scripts', 'try')}; echo \"scripts/try ended: $?\"; sleep 3600", env)
    try:
        banner = terminal.wait_for(r'"command": "(/tmp/tavlin-try-[^"]+/mcp)"', "the banner", START)
        launcher = banner.group(1)
        # The script ends at once when the window cannot start: no reason to wait out the ceiling.
        wait_until(lambda: window_viewable() or ENDED.search(terminal.text()),
                   lambda: f"the window never came up:\n{terminal.text()}", START)
        check(window_viewable(), f"the window never came up:\n{terminal.text()}\n{display_state()}")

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
        text = terminal.text()
        check(text.count("[y/N]") == 1, "more than one question was asked")
        # The browser's line comes first: following the address is what asked the phone.
        check(text.index("(the browser signs in by itself") < text.index("Approve "),
              f"the question came before the browser line it follows:\n{text}")
        terminal.type("y", "Enter")
        terminal.wait_for(r"\[y/N\] y *\nApproved\.", f"the approval of {question.group(1)}")
        terminal.wait_for(r"\(the window read the sample vault: 4 items\)", "the sample vault")
        check_screenshot(os.path.join(shots, "try-connected.png"), timeout=STEP)
        agent_path(terminal, launcher, shots)

        terminal.type("C-c")
        terminal.wait_for(ENDED.pattern, "the end", STEP)
        work = os.path.dirname(launcher)
        check(not os.path.exists(work), f"{work} is still there")
        check(not window_viewable(), "the window is still on screen")
    finally:
        terminal.close()
    print("try_e2e: every check passed")


if __name__ == "__main__":
    if "TAVLIN_TRY_E2E_XVFB_ERRORS" not in os.environ:
        sys.exit(on_own_display([os.path.abspath(__file__), *sys.argv[1:]]))
    try:
        main()
    except Failed as failure:
        print(f"try_e2e: FAILED: {failure}")
        sys.exit(1)
