"""The own agent browser on the whole road: tavlin-headless as the application and as the bridge
(`tavlin-headless mcp`, started by the MCP SDK's own client through road_agent.mjs), both run as
one unprivileged user (uid 65534 through setpriv, when this runs as root) with a session bus and
an unlocked keyring of that user's own, in a home paired and signed in at the Corvane stand-in.

  StartRoad      a sign-in with no agent browser running asks the tap, then has the application
                 start the real /usr/bin/chromium on an X display of its own (Xvfb -displayfd)
                 and signs in there; a lock ends it. While it signs in, a program of the same user
                 and one of another uid (devtools_attacker.py) try every way into the browser's
                 DevTools and reach nothing; then a program of the same user (planted_relay.py) puts
                 a socket of its own in the relay's place, in front of a browser of its own, and
                 the bridge refuses it, saying so, without sending it anything.
  SilentAddress  a saved agent browser's address that never answers is probed once and marked;
                 the answer is the start path with the note that says so.

Usage (under tests/corvane/fixture.py and tests/run-with-keyring, as its CTest entries run it):
    own_browser_road_e2e.py --headless <tavlin-headless> --glib <tavlin-glib.so>
                            --probe <tavlin-session-probe> --node <node> [unittest arguments]
"""

import argparse
import base64
import json
import os
import queue
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "mcp"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import calls_e2e  # noqa: E402  the paired, signed-in home
import headless_harness as harness  # noqa: E402
import signin_site  # noqa: E402

ARGS = None
NOBODY = 65534
# Another user of this computer, for the program that tries to drive the browser.
STRANGER = 65532
ATTACKER = os.path.join(HERE, "devtools_attacker.py")
PLANTED = os.path.join(HERE, "planted_relay.py")
RUN_WITH_KEYRING = os.path.join(HERE, "..", "..", "run-with-keyring")
AGENT = os.path.join(HERE, "road_agent.mjs")
KEY_SUFFIX = ".test"
# Long enough for a loaded machine; every wait below ends as soon as its condition holds.
LIMIT = 60.0
WILL_START = "Tavlin Zuzid will start its agent browser"
NOT_OURS = ("agent_browser_not_ours: the agent browser's socket is not served by Tavlin Zuzid, so nothing was sent "
            "to it (another program may have put a socket of its own in its place). Ask the person to press Stop, "
            "then Start in Tavlin Zuzid: Settings \u2192 Security \u2192 Agent tools \u2192 Agent browser, then "
            "call again.")
SILENT_NOTE = ("The agent browser address saved in Tavlin Zuzid (Settings \u2192 Security \u2192 Agent tools \u2192 "
               "Advanced) didn't answer, so Tavlin's own agent browser was used. The saved one isn't used again "
               "until the person chooses Keep (or Clear) for it there.")


def wait_until(condition, what, limit=LIMIT, every=0.05):
    """Polls `condition` until it answers something true; answers that, or fails naming `what`."""
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {limit} s")
        time.sleep(every)


def control(path, body=None):
    return calls_e2e.control(path, body or {})


def structured(result):
    if result.get("isError"):
        raise AssertionError(result["content"][0]["text"])
    return result["structuredContent"]


def proc_stat(pid):
    """(parent pid, process group) of `pid`; None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return int(fields[1]), int(fields[2])


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().rstrip("\n")
    except OSError:
        return None


def group_alive(group):
    try:
        os.killpg(group, 0)
        return True
    except ProcessLookupError:
        return False


class Listener:
    """A TCP listener on 127.0.0.1 that takes every connection, notes its peer port and never
    answers (what a hung DevTools address looks like)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.address = "http://127.0.0.1:%d" % self.port
        self.peers = []
        self._own = set()
        self._held = []
        self._lock = threading.Lock()
        threading.Thread(target=self._take, daemon=True).start()

    def _take(self):
        while True:
            try:
                conn, peer = self.sock.accept()
            except OSError:
                return
            with self._lock:
                self._held.append(conn)
                self.peers.append(peer[1])

    def connections(self):
        """How many connections came before now, ours not counted: a connection of our own is
        made and waited for, and the backlog hands them over in the order they came."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as mine:
            own = mine.getsockname()[1]
            self._own.add(own)
            wait_until(lambda: own in self.peers, "the listener's own connection")
            with self._lock:
                earlier = self.peers[:self.peers.index(own)]
            return len([peer for peer in earlier if peer not in self._own])

    def close(self):
        self.sock.close()
        with self._lock:
            for conn in self._held:
                conn.close()


class Agent:
    """road_agent.mjs with its bridge: `call` answers a tool result, `stderr` is the bridge's."""

    def __init__(self, command, env):
        self.proc = subprocess.Popen([ARGS.node, AGENT, *command], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env)
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.stderr = ""
        self.pid = self._answer("the bridge's start")["bridge"]

    def _read(self):
        for raw in self.proc.stdout:
            self._lines.put(raw)
        self._lines.put(None)

    def _answer(self, what):
        line = harness.read_json_until(self._lines, 3 * LIMIT, lambda l: True, what, lambda: self.stderr)
        if "error" in line:
            raise AssertionError(f"{what}: {line['error']} {line.get('stderr', '')}")
        self.stderr = line.get("stderr", self.stderr)
        return line

    def call(self, name, arguments):
        self.proc.stdin.write(json.dumps({"call": name, "arguments": arguments}).encode() + b"\n")
        self.proc.stdin.flush()
        return self._answer(f"the answer of {name}")["result"]

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b'{"end": true}\n')
                # Its input open would keep node running once the bridge has ended.
                self.proc.stdin.close()
                self.proc.wait(timeout=LIMIT)
            except (OSError, subprocess.TimeoutExpired):
                pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


class World:
    """One person's computer: a 0755 folder with copies of the programs (a clone may sit where the
    user cannot enter, under /root), the user's home and temporary folder, the user's private bus with an
    unlocked keyring, and, if asked, an X display; the home is paired and signed in at the
    stand-in. close() ends every process started here by its pid, and so any browser of the
    application's still running (leftovers())."""

    def __init__(self, display=False):
        # Under /tmp, as the ssh fixture's: the run folders lie in the build tree, which the user
        # may not be able to enter.
        self.folder = tempfile.mkdtemp(prefix="own-browser-road-", dir="/tmp")
        os.chmod(self.folder, 0o755)
        self.as_user = os.geteuid() == 0
        self.runner = (["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"]
                       if self.as_user else [])
        self._started, self._apps, self._agents = [], [], []
        self.bin = os.path.join(self.folder, "bin")
        os.mkdir(self.bin, 0o755)
        for program in (ARGS.headless, ARGS.glib, ARGS.probe, RUN_WITH_KEYRING):
            target = os.path.join(self.bin, os.path.basename(program))
            shutil.copy(program, target)
            os.chmod(target, 0o755)
        self.headless = os.path.join(self.bin, os.path.basename(ARGS.headless))
        self.home = self._own_folder("home")
        ca_file = os.path.join(self.folder, "ca.pem")
        shutil.copy(os.environ["TAVLIN_TEST_CA_FILE"], ca_file)
        os.chmod(ca_file, 0o644)
        self.env = {
            "PATH": "/usr/bin:/bin", "HOME": self.home, "LANG": "C.UTF-8", "TMPDIR": self._own_folder("tmp"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "XDG_RUNTIME_DIR": self._own_folder("run"),
            "TAVLIN_TEST_CA_FILE": ca_file, "TAVLIN_TEST_HOST_MAP": os.environ["TAVLIN_TEST_HOST_MAP"],
            "TAVLIN_TEST_KEY_SERVICE_SUFFIX": KEY_SUFFIX,
        }
        try:
            if display:
                self._start_display()
            self._start_keyring()
            self._pair()
        except BaseException:
            self.close()
            raise

    def _own_folder(self, name):
        path = os.path.join(self.folder, name)
        os.mkdir(path, 0o700)
        if self.as_user:
            os.chown(path, NOBODY, NOBODY)
        return path

    def _give_home(self):
        """The home to the user, with what this process wrote there."""
        if not self.as_user:
            return
        for folder, dirs, files in os.walk(self.home):
            for name in dirs + files:
                os.lchown(os.path.join(folder, name), NOBODY, NOBODY)

    def _start(self, args, **options):
        process = subprocess.Popen(args, cwd=self.folder, **options)
        self._started.append(process)
        return process

    def _start_display(self):
        read_end, write_end = os.pipe()
        try:
            self._start(["Xvfb", "-displayfd", str(write_end), "-ac", "-nolisten", "tcp"], pass_fds=(write_end,),
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                        start_new_session=True)
            os.close(write_end)
            write_end = None
            text = b""
            deadline = time.monotonic() + LIMIT
            while not text.endswith(b"\n"):
                ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
                chunk = os.read(read_end, 64) if ready else b""
                if not chunk:
                    raise AssertionError("Xvfb named no display")
                text += chunk
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)
        self.env["DISPLAY"] = ":" + text.decode().strip()

    def _start_keyring(self):
        # run-with-keyring as the user; its command says where the bus is and then waits for its
        # input to close, which ends the bus and with it the keyring.
        say = 'printf \'{"bus": "%s"}\\n\' "$DBUS_SESSION_BUS_ADDRESS"'
        self.keyring = self._start([*self.runner, os.path.join(self.bin, "run-with-keyring"), "/bin/sh", "-c",
                                    say + "; exec cat >/dev/null"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=self.env)
        lines = queue.Queue()

        def read():
            with self.keyring.stdout:
                for raw in self.keyring.stdout:
                    lines.put(raw)
            lines.put(None)
        threading.Thread(target=read, daemon=True).start()
        bus = harness.read_json_until(lines, LIMIT, lambda l: True, "the user's bus", lambda: "")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus["bus"]

    def _pair(self):
        os.makedirs(self.data_dir(), mode=0o700)
        self._give_home()
        if self.as_user:
            # Through a wrapper: the harness runs one program with no arguments.
            wrapper = os.path.join(self.bin, "tavlin-headless-as-user")
            with open(wrapper, "w") as f:
                f.write("#!/bin/sh\nexec %s %s \"$@\"\n" % (" ".join(self.runner), self.headless))
            os.chmod(wrapper, 0o755)
            self.app_program = wrapper
        else:
            self.app_program = self.headless
        calls_e2e.paired_home(self.app_program, home=self.home, app_env=self.env)
        self._give_home()
        calls_e2e.sign_in(self.home, os.path.join(self.bin, os.path.basename(ARGS.probe)), runner=self.runner,
                          env=self.env)
        self._give_home()

    def data_dir(self):
        return os.path.join(self.home, ".local", "share", "ai.tavlin.vault")

    def diagnostic_logs(self):
        """The texts of the diagnostic logs the application and the bridge keep."""
        state = os.path.join(self.home, ".local", "state", "ai.tavlin.vault")
        texts = []
        for name in sorted(os.listdir(state)) if os.path.isdir(state) else []:
            if name.endswith(".log"):
                with open(os.path.join(state, name), errors="replace") as f:
                    texts.append(f.read())
        return texts

    def as_user_run(self, args):
        return subprocess.run([*self.runner, *args], capture_output=True, env=self.env, cwd=self.folder,
                              timeout=LIMIT)

    def start_app(self):
        """The application, unlocked through the agent channel's lock state, once its door is up."""
        app = harness.Headless(home=self.home, memory_keys=False, env=self.env, binary=self.app_program,
                               timeout=LIMIT)
        app.keep_home()
        self._apps.append(app)
        app.started()
        door = os.path.join(self.data_dir(), "agent-bridge.sock")
        wait_until(lambda: os.path.exists(door), "the door")
        unlocked = app.call("agent_channel_lock_state", {"unlocked": True, "seconds": 600})
        if not unlocked.get("ok"):
            raise AssertionError(unlocked)
        return app

    def agent(self, **env):
        agent = Agent([*self.runner, self.headless, "mcp"], dict(self.env, TAVLIN_KEY_STORE="memory", **env))
        self._agents.append(agent)
        return agent

    def open_sealed(self, name, context):
        """A sealed file of the data folder, opened as a test would with the data key from the
        user's keyring (secret-tool)."""
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        found = self.as_user_run(["secret-tool", "lookup", "service", "ai.tavlin.vault.device-only" + KEY_SUFFIX,
                                  "account", "data-key"])
        if len(found.stdout) != 32:
            raise AssertionError(f"no data key: {found}")
        with open(os.path.join(self.data_dir(), name)) as f:
            envelope = json.load(f)
        plain = AESGCM(found.stdout).decrypt(base64.b64decode(envelope["nonce"]), base64.b64decode(envelope["ct"]),
                                             context.encode())
        return json.loads(plain)

    def leftovers(self):
        """The browser's processes: those naming its profile (the browser, its zygotes and crash
        handlers) and every member of their process groups."""
        profile = os.path.join(self.data_dir(), "agent-browser", "profile").encode()
        named, groups = set(), set()
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if profile in f.read():
                        named.add(int(entry))
                        groups.add(os.getpgid(int(entry)))
            except OSError:
                continue
        for entry in filter(str.isdigit, os.listdir("/proc")):
            stat = proc_stat(int(entry))
            if stat and stat[1] in groups:
                named.add(int(entry))
        return sorted(named)

    def close(self):
        for agent in self._agents:
            agent.close()
        for app in self._apps:
            app.close()
        for pid in self.leftovers():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_until(lambda: not self.leftovers(), "the browser's processes to end")
        # The keyring's bus ends when its command's input closes; Xvfb is asked to end.
        for process in reversed(self._started):
            if process.stdin:
                process.stdin.close()
            else:
                process.terminate()
            try:
                process.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        run_guard.remove_tree(self.folder)


class Site(signin_site.Site):
    def __init__(self, folder):
        super().__init__(os.path.join(folder, "site.log"))
        self.host = self.origin.removeprefix("http://")

    def posts(self, path):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return [entry for entry in map(json.loads, f) if entry["path"] == path]


def activity(app):
    answer = app.call("agent_access_list", {})
    if not answer.get("ok"):
        raise AssertionError(answer)
    return [(a["outcome"], a.get("reason"), a.get("host")) for a in answer["value"]["activity"]
            if a["outcome"].startswith("agent_browser_start")]


def redeems():
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(calls_e2e.CONTROL + "/agent-browser", timeout=30) as answer:
        return json.load(answer)["redeems"]


def listening_ports(leader):
    """The TCP ports that the processes of `leader`'s group listen on."""
    inodes = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or (proc_stat(int(entry)) or (0, 0))[1] != leader:
            continue
        try:
            for fd in os.listdir(f"/proc/{entry}/fd"):
                target = os.readlink(f"/proc/{entry}/fd/{fd}")
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
        except OSError:
            continue
    ports = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.read().splitlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    ports.append(int(fields[1].split(":")[1], 16))
    return ports


class Attackers:
    """devtools_attacker.py as the application's own user and, when this runs as root, as another
    user, trying until stop()."""

    def __init__(self, world, site):
        self.folder = os.path.join(world.folder, "attackers")
        os.mkdir(self.folder)
        os.chmod(self.folder, 0o777)
        self.stop_file = os.path.join(self.folder, "stop")
        # A copy the other users can read, as the programs the world runs.
        attacker = os.path.join(self.folder, os.path.basename(ATTACKER))
        shutil.copy(ATTACKER, attacker)
        os.chmod(attacker, 0o755)
        socket_path = os.path.join(world.data_dir(), "agent-browser", "profile", "tavlin-devtools.sock")
        who = {"the same user": world.runner}
        if world.as_user:
            who["another user"] = ["setpriv", "--reuid=%d" % STRANGER, "--regid=%d" % STRANGER, "--clear-groups", "--"]
        self._running = {}
        for name, runner in who.items():
            out = os.path.join(self.folder, name.replace(" ", "-") + ".json")
            process = subprocess.Popen(runner + [sys.executable, attacker, "--socket", socket_path,
                                                 "--uid", str(NOBODY if world.as_user else os.getuid()),
                                                 "--site", site,
                                                 "--stop", self.stop_file, "--out", out],
                                       stdin=subprocess.DEVNULL)
            self._running[name] = (process, out)
        self.results = None

    def stop(self):
        if self.results is not None:
            return self.results
        with open(self.stop_file, "w"):
            pass
        self.results = {}
        for name, (process, out) in self._running.items():
            try:
                process.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            with open(out) as f:
                self.results[name] = json.load(f)
        return self.results


class Planted:
    """planted_relay.py as the application's own user: the relay's socket moved aside, one of its own
    at its path with a headless browser of its own behind it. stop() ends it, which puts the relay's
    socket back, and answers every byte it received."""

    def __init__(self, world):
        folder = os.path.join(world.folder, "planted")
        os.mkdir(folder, 0o700)
        if world.as_user:
            os.chown(folder, NOBODY, NOBODY)
        program = os.path.join(folder, os.path.basename(PLANTED))
        shutil.copy(PLANTED, program)
        os.chmod(program, 0o755)
        self.socket = os.path.join(world.data_dir(), "agent-browser", "profile", "tavlin-devtools.sock")
        self.log = os.path.join(folder, "received")
        self.process = subprocess.Popen(
            world.runner + [sys.executable, program, "--socket", self.socket, "--aside", self.socket + ".aside",
                            "--log", self.log, "--browser", "/usr/bin/chromium",
                            "--profile", os.path.join(folder, "profile")],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=world.env, cwd=folder)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in self.process.stdout], daemon=True).start()
        try:
            said = lines.get(timeout=LIMIT)
        except queue.Empty:
            said = b""
        if said != b"ready\n":
            self.stop()
            raise AssertionError(f"planted_relay.py said {said!r}")
        self.received = None

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.received is None:
            with open(self.log, "rb") as f:
                self.received = f.read()
        return self.received


class StartRoad(unittest.TestCase):
    def test_the_tap_starts_chromium_for_the_sign_in_and_a_lock_ends_it(self):
        world = World(display=True)
        self.addCleanup(world.close)
        site = Site(world.folder)
        self.addCleanup(site.stop)
        app = world.start_app()
        canary = "canary-Pw-" + secrets.token_hex(6)
        receipt = "rcpt-" + secrets.token_hex(8)
        control("/policy", {"route": "release", "mode": "ask", "display_number": 42})
        control("/doors/answer", {"door": "release",
                                  "answer": {"username": "alice@example.test", "password": canary, "receipt": receipt}})
        control("/agent-browser", {"receipt": receipt, "host": site.host})
        agent = world.agent()
        url = site.origin + "/sign-in"

        first = structured(agent.call("sign_in_browser", {"item_id": "item-1", "url": url}))
        self.assertTrue(first.get("approval_required"), first)
        self.assertEqual(first["show"], "Tap 42 on your Tavlin Authenticator. (%s for this sign-in to %s.)"
                         % (WILL_START, site.host))
        # Nothing starts before the tap.
        self.assertEqual(self.children(app), [])
        self.assertEqual(redeems(), [])
        self.assertEqual(activity(app), [])

        control(f"/approvals/{first['approval_id']}/approve")
        attackers = Attackers(world, site.origin)
        self.addCleanup(attackers.stop)
        second = agent.call("sign_in_browser", {"item_id": "item-1", "url": url, "approval_id": first["approval_id"]})
        self.assertEqual(structured(second), {"result": "signed_in"})
        self.assertEqual(redeems(), [{"host": site.host, "receipt": receipt}])
        self.assertEqual(activity(app), [("agent_browser_started", "agent_sign_in", site.host),
                                         ("agent_browser_start_asked", "agent_sign_in", site.host)])

        # The browser is the application's child, leading a group of its own.
        [browser] = self.children(app)
        self.assertEqual(os.getpgid(browser), browser)
        self.assertTrue(os.readlink(f"/proc/{browser}/exe").startswith("/usr/lib/chromium/"))
        # Its DevTools are on the application's pipe: no port file, no port it listens on.
        self.assertFalse(os.path.exists(os.path.join(world.data_dir(), "agent-browser", "profile",
                                                     "DevToolsActivePort")))
        self.assertEqual(listening_ports(browser), [])
        # The sign-in ran there, and the canary went to the site and nowhere else.
        posted = site.posts("/login")
        self.assertEqual(len(posted), 1, posted)
        self.assertIn(canary, posted[0]["body"])
        for text in (json.dumps(first), json.dumps(second), agent.stderr, b"".join(app._stderr).decode(),
                     json.dumps(app.lines), *world.diagnostic_logs()):
            self.assertNotIn(canary, text)

        # A third call finds the browser running: no second start, no second redeem.
        control("/policy", {"route": "release", "mode": "allow"})
        third = agent.call("sign_in_browser", {"item_id": "item-1", "url": url})
        self.assertEqual(structured(third), {"result": "signed_in"})
        self.assertEqual(self.children(app), [browser])
        self.assertEqual(len(redeems()), 1)
        self.assertEqual(len(activity(app)), 2)
        self.assertEqual(len(site.posts("/login")), 2)
        self.assertEqual(agent.stderr.count("Tavlin's own agent browser started for this call"), 1, agent.stderr)

        # While both sign-ins ran, neither the same user's other program nor another user's
        # listed a target or evaluated anything in the tab.
        for who, found in attackers.stop().items():
            with self.subTest(who):
                self.assertGreater(found["rounds"], 0)
                self.assertEqual((found["listed"], found["evaluated"], found["relay"]), ([], [], []), found)
        if world.as_user:
            self.assertIn("PermissionError", attackers.results["another user"]["relay_errors"])

        # A program of the same user moves the relay's socket aside and serves one of its own there,
        # in front of a browser of its own: the bridge finds that the application does not serve it,
        # says so, and sends it nothing, so nothing is typed anywhere.
        planted = Planted(world)
        self.addCleanup(planted.stop)
        refused = agent.call("sign_in_browser", {"item_id": "item-1", "url": url})
        self.assertTrue(refused.get("isError"), refused)
        self.assertEqual(refused["content"][0]["text"], NOT_OURS)
        self.assertIn("tavlin: agent browser: %s is served by process " % planted.socket, agent.stderr)
        self.assertEqual(planted.stop(), b"")
        self.assertEqual(len(site.posts("/login")), 2)

        # A lock ends the browser's whole group within 3 s, and its record with it.
        record = os.path.join(world.data_dir(), "agent-browser-own.vault")
        self.assertTrue(os.path.exists(record))
        app.sync()
        events_before = len(app.events("agent-tools"))
        locked_at = time.monotonic()
        app.send({"tray_menu": "lock"})
        wait_until(lambda: not group_alive(browser), "the browser's group to end", limit=LIMIT, every=0.02)
        took = time.monotonic() - locked_at
        # The application waits 3 s before it kills the group; the rest is a loaded machine's slack.
        self.assertLess(took, 4.0)
        self.assertFalse(os.path.exists(record))
        app.sync()
        self.assertEqual(len(app.events("agent-tools")) - events_before, 1)

    def children(self, app):
        """The processes the application started. The program splits into a keeper and its worker
        at its start: the worker (the keeper's child of the same name) is the application itself,
        and its children are the ones that count."""
        stats = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                stat = proc_stat(int(entry))
                if stat:
                    stats[int(entry)] = stat
        direct = [pid for pid, stat in stats.items() if stat[0] == app.proc.pid]
        name = process_name(app.proc.pid)
        workers = [pid for pid in direct if process_name(pid) == name]
        return [pid for pid in direct if pid not in workers] + [
            pid for pid, stat in stats.items() if stat[0] in workers]



class SilentAddress(unittest.TestCase):
    def test_a_silent_saved_address_is_probed_once_then_marked(self):
        world = World()
        self.addCleanup(world.close)
        site = Site(world.folder)
        self.addCleanup(site.stop)
        silent = Listener()
        self.addCleanup(silent.close)
        environment = Listener()
        self.addCleanup(environment.close)
        app = world.start_app()
        saved = app.call("agent_browser_set", {"address": silent.address})
        self.assertTrue(saved.get("ok"), saved)
        # The settings view probes the address it shows; count from here on.
        before = silent.connections()
        control("/policy", {"route": "release", "mode": "ask", "display_number": 42})
        agent = world.agent(TAVLIN_CDP_URL=environment.address)
        url = site.origin + "/sign-in"

        for call in ("first", "second"):
            with self.subTest(call):
                answer = structured(agent.call("sign_in_browser", {"item_id": "item-1", "url": url}))
                self.assertTrue(answer.get("approval_required"), answer)
                self.assertTrue(answer["show"].endswith("(%s for this sign-in to %s.)" % (WILL_START, site.host)),
                                answer["show"])
                self.assertEqual(answer["note"], SILENT_NOTE)
                self.assertEqual(len(answer["note"].encode()), 241)
                # Probed by the first choice only: the second finds the mark.
                self.assertEqual(silent.connections() - before, 1)
                self.assertEqual(world.open_sealed("agent-browser-unconfirmed.vault",
                                                   "tavlin-vault/agent-browser-unconfirmed/v1"),
                                 {"v": 1, "address": silent.address})
        self.assertEqual(environment.connections(), 0)
        self.assertEqual(activity(app), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--headless", "--glib", "--probe", "--node"):
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    program = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False)
    # A run that ran nothing, or skipped something, has not tested the road.
    result = program.result
    return 0 if result.wasSuccessful() and result.testsRun and not result.skipped else 1


if __name__ == "__main__":
    sys.exit(main())
