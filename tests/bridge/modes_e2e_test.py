"""The command modes of tavlin-vault as other programs start them: the bridge subcommands' pairing
check, the bridge commands with and without a door that answers, and the askpass client against a
socket server.

Usage: modes_e2e_test.py <path of tavlin-vault> --api-host <API host> [unittest arguments]
"""

import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR
import program_args  # noqa: E402

BINARY = None
API_HOST = None

TOOLS_OFF = "tavlin: Agent tools are off on this computer. Turn them on in Tavlin Zuzid: Settings → Security.\n"
NOT_CONNECTED = (
    "tavlin: Tavlin Zuzid on this computer is not connected to a Tavlin account yet. "
    "Open the app and press Connect first.\n"
)
TOOLS_OFF_NOTE = (
    "tavlin: agent tools are off on this computer \u2014 only connect_tavlin_vault is served; "
    "approving it in Tavlin Zuzid turns them on.\n"
)
SUBCOMMANDS = ["mcp", "ssh", "sign", "sign-out", "agent-status"]
MARK = {"id": "0123456789abcdef0123456789abcdef", "first": False}
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def read_source(*parts):
    with open(os.path.join(SOURCE, *parts), encoding="utf-8") as f:
        return f.read()


def words(text):
    return " ".join(text.split())


class Home:
    """A home folder of its own, and a way to start the program in it."""

    def __init__(self, test):
        self.path = run_guard.temp_dir("tavlin-modes-")
        test.addCleanup(run_guard.remove_tree, self.path)
        # The signer is the same program started under another name, as the package's link does.
        self.sign_link = os.path.join(self.path, "tavlin-sign")
        os.symlink(BINARY, self.sign_link)

    def write_state(self, origin, agent_tools):
        data_dir = os.path.join(self.path, ".local", "share", "ai.tavlin.vault")
        os.makedirs(data_dir, exist_ok=True)
        device = {"tier": "personal", "api_origin": origin, "device_id": "dev-1",
                  "name": "Ana's laptop", "key_storage": "secret_service"}
        with open(os.path.join(data_dir, "state.json"), "w") as f:
            json.dump({"device": device, "agent_tools": agent_tools, "agent_tools_mark": MARK}, f)

    def run(self, argv, stdin=b"", env=None):
        environment = dict(os.environ, HOME=self.path)
        environment.pop("TAVLIN_ASKPASS_SOCKET", None)
        environment.pop("TAVLIN_ASKPASS_TOKEN", None)
        environment.update(getattr(self, "env", {}))
        environment.update(env or {})
        return subprocess.run(argv, input=stdin, capture_output=True, env=environment, timeout=60)

    def bridge_commands(self):
        """Every way to start a bridge subcommand, with what names it in failure messages."""
        commands = [(name, [BINARY, name]) for name in SUBCOMMANDS]
        commands.append(("tavlin-sign", [self.sign_link, "-Y", "sign"]))
        return commands


class PairingCheck(unittest.TestCase):
    def test_a_fresh_home_refuses_every_bridge_subcommand(self):
        home = Home(self)
        for name, argv in home.bridge_commands():
            run = home.run(argv)
            self.assertEqual((run.returncode, run.stdout, run.stderr.decode()), (78, b"", TOOLS_OFF), name)

    def test_agent_tools_live_without_an_allowed_origin_is_not_connected(self):
        home = Home(self)
        home.write_state("https://vault.example.com", True)
        for name, argv in home.bridge_commands():
            run = home.run(argv)
            self.assertEqual((run.returncode, run.stdout, run.stderr.decode()), (78, b"", NOT_CONNECTED), name)

    def test_with_agent_tools_off_only_mcp_serves(self):
        home = Home(self)
        home.write_state("https://" + API_HOST, False)
        run = home.run([BINARY, "mcp"], stdin=b'{"jsonrpc":"2.0","id":1,"method":"ping"}\n')
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stdout, b'{"id":1,"jsonrpc":"2.0","result":{}}\n')
        self.assertEqual(run.stderr.decode(), TOOLS_OFF_NOTE)
        for name, argv in home.bridge_commands():
            if name == "mcp":
                continue
            run = home.run(argv)
            self.assertEqual((run.returncode, run.stderr.decode()), (78, TOOLS_OFF), name)


class ModeHelp(unittest.TestCase):
    """A mode's --help or -h, right after its name, prints that mode's usage and exits 0 whatever
    the state of the computer: never the pairing check's refusal, never a served MCP session."""

    def homes(self):
        fresh = Home(self)
        off = Home(self)
        off.write_state("https://" + API_HOST, False)
        on = Home(self)
        on.write_state("https://" + API_HOST, True)
        return {"a fresh home": fresh, "agent tools off": off, "agent tools on": on}

    def test_each_mode_prints_its_usage_whatever_the_state(self):
        usage = words(read_source("src", "bridge", "usage.txt"))
        for state, home in self.homes().items():
            commands = [(name, [BINARY, name]) for name in SUBCOMMANDS]
            commands += [("vault", [BINARY, "vault"]), ("tavlin-sign", [home.sign_link])]
            for name, argv in commands:
                for flag in ("--help", "-h"):
                    what = (state, name, flag)
                    run = home.run(argv + [flag])
                    self.assertEqual((run.returncode, run.stderr.decode()), (0, ""), what)
                    out = run.stdout.decode()
                    self.assertTrue(out.startswith("usage: ") and out.endswith("\n"), (what, out))
                    if name == "vault":
                        continue  # the machine client's own usage, as a refused command line shows it
                    # The same synopsis and words as the program's help gives the mode.
                    synopsis, does = out[len("usage: "):-1].rsplit("\n", 1)
                    self.assertTrue(synopsis.startswith("tavlin-vault " + ("sign" if name == "tavlin-sign" else name)),
                                    (what, out))
                    if len(synopsis.split()) > 2:
                        self.assertIn(words(synopsis), usage, what)
                    self.assertIn(does[0].lower() + does[1:].rstrip("."), usage, what)


def page_exit_codes(page):
    """The EXIT STATUS entries of a manual page: code -> its text, roff escapes of "-" undone."""
    section = read_source("data", "man", page).split(".SH EXIT STATUS\n")[1].split("\n.SH ")[0]
    codes = {}
    for entry in section.split(".TP\n")[1:]:
        first, _, text = entry.partition("\n")
        codes[int(first.removeprefix(".B "))] = text.replace("\\-", "-")
    return codes


def names(text, mode):
    return re.search(rf"(?<![\w-]){re.escape(mode)}(?![\w-])", text) is not None


class ExitStatus(unittest.TestCase):
    """The manual pages give, for each exit code, the modes that return it: each mode returns what
    its page says in each state of the computer."""

    def test_the_manual_pages_name_the_codes_the_modes_return(self):
        fresh = Home(self)
        off = Home(self)
        off.write_state("https://" + API_HOST, False)
        on = Home(self)
        on.write_state("https://" + API_HOST, True)
        on.env = {"TAVLIN_KEY_STORE": "memory"}
        vault_page, sign_page = page_exit_codes("tavlin-vault.1"), page_exit_codes("tavlin-sign.1")
        cases = [
            # (home, mode as the page names it, its page, arguments, exit code)
            *[(fresh, mode, vault_page, [BINARY, mode], 78) for mode in SUBCOMMANDS],
            *[(off, mode, vault_page, [BINARY, mode], 78) for mode in SUBCOMMANDS if mode != "mcp"],
            (off, "mcp", vault_page, [BINARY, "mcp"], 0),
            (on, "agent-status", vault_page, [BINARY, "agent-status"], 0),
            (on, "ssh", vault_page, [BINARY, "ssh", "--no-such-option"], 2),
            (on, "sign", vault_page, [BINARY, "sign", "--no-such-option"], 2),
            (fresh, "vault push", vault_page, [BINARY, "vault", "push"], 2),
            *[(home, "--help", vault_page, [BINARY, mode, "--help"], 0) for home in (fresh, off, on)
              for mode in SUBCOMMANDS],
            (fresh, "--version", vault_page, [BINARY, "--version"], 0),
        ]
        for home, mode, page, argv, code in cases:
            run = home.run(argv)
            self.assertEqual(run.returncode, code, (argv, run.stderr))
            self.assertIn(code, page, argv)
            self.assertTrue(names(page[code], mode), (code, mode, page[code]))
        # The signer's own page, which names no modes.
        for home, argv, code in ((fresh, [fresh.sign_link], 78), (on, [on.sign_link, "--no-such-option"], 2),
                                 (fresh, [fresh.sign_link, "--help"], 0)):
            self.assertEqual(home.run(argv).returncode, code, argv)
            self.assertIn(code, sign_page, argv)


class FakeDoor:
    """The running application's door as a bridge reaches it: answers each ask line by its op and
    records the asks. An op it has no answer for closes the connection unanswered."""

    def __init__(self, test, home, answers):
        data_dir = os.path.join(home.path, ".local", "share", "ai.tavlin.vault")
        os.makedirs(data_dir, exist_ok=True)
        self.path = os.path.join(data_dir, "agent-bridge.sock")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        test.addCleanup(self.listener.close)
        self.listener.bind(self.path)
        self.listener.listen(8)
        self.answers = answers
        self.asks = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with connection:
                data = b""
                while not data.endswith(b"\n"):
                    chunk = connection.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                self.asks.append(data)
                answer = self.answers.get(json.loads(data).get("op"))
                if answer is not None:
                    connection.sendall(json.dumps(answer).encode() + b"\n")


STATUS = "agent tools: on\nconnected to: https://{}\nsigned in: {}\nkept in: {}\n"
SIGNED_OUT = "tavlin: this computer's agent tools are signed out\n"


class BridgeCommands(unittest.TestCase):
    def home(self):
        home = Home(self)
        home.write_state("https://" + API_HOST, True)
        # The bridge's own sign-in store: the key store in process memory of test builds, which
        # agent-status names "memory" (a sign-in kept there ends with the process).
        home.env = {"TAVLIN_KEY_STORE": "memory"}
        return home

    def test_the_vault_command_is_the_machine_client_with_or_without_a_paired_computer(self):
        # The machine client needs neither the application nor agent tools: its own option check
        # answers in a fresh home as in a paired one.
        for home in (Home(self), self.home()):
            run = home.run([BINARY, "vault", "push"])
            self.assertEqual((run.returncode, run.stdout), (2, b""))
            required = "tavlin: --item and --edge are required\nusage: tavlin vault pull "
            self.assertTrue(run.stderr.decode().startswith(required), run.stderr)

    def test_a_refused_ssh_command_line_asks_nothing(self):
        home = self.home()
        door = FakeDoor(self, home, {})
        usage = ("usage: tavlin-vault ssh [--host HOST | --item SERVER [--user U]] [--key ITEM] [--sshsig] "
                 "-- COMMAND\u2026\n")
        name_the_host = ("tavlin: ssh: invalid_arguments: name the host (--host), a granted server (--item) or "
                         "--sshsig, and the command after --\n")
        cases = [
            (["--host"], "tavlin: ssh: unknown argument --host\n" + usage),
            (["--host", "build-01"], name_the_host),
            (["--host", "build-01", "--no-wait", "--", "ls"],
             "tavlin: ssh: invalid_arguments: --no-wait and --approval are for a stored server (--item)\n"),
        ]
        for args, expected in cases:
            run = home.run([BINARY, "ssh"] + args)
            self.assertEqual((run.returncode, run.stdout, run.stderr.decode()), (2, b"", expected), args)
        self.assertEqual(door.asks, [])

    def test_without_the_application_the_bridge_uses_its_own_sign_in(self):
        home = self.home()
        run = home.run([BINARY, "agent-status"])
        self.assertEqual((run.returncode, run.stdout.decode(), run.stderr),
                         (0, STATUS.format(API_HOST, "no", "memory"), b""))
        run = home.run([BINARY, "sign-out"])
        self.assertEqual((run.returncode, run.stdout, run.stderr.decode()), (0, b"", SIGNED_OUT))

    def test_the_application_answers_through_its_door(self):
        home = self.home()
        door = FakeDoor(self, home, {"hello": {"ok": True}, "signed_in": {"ok": True, "signed_in": True},
                                     "sign_out": {"ok": True, "newer_kept": False}})
        run = home.run([BINARY, "agent-status"])
        self.assertEqual((run.returncode, run.stdout.decode()),
                         (0, STATUS.format(API_HOST, "yes", "keyring (held by Tavlin Zuzid)")))
        run = home.run([BINARY, "sign-out"])
        self.assertEqual((run.returncode, run.stderr.decode()), (0, SIGNED_OUT))
        origin = '"origin":"https://%s"' % API_HOST
        # agent-status asks both at once; sign-out asks afterwards.
        self.assertEqual(sorted(door.asks[:2]), [('{"op":"hello",%s}\n' % origin).encode(),
                                                 ('{"op":"signed_in",%s}\n' % origin).encode()])
        self.assertEqual(door.asks[2:], [('{"op":"sign_out",%s}\n' % origin).encode()])

        door.answers["sign_out"] = {"ok": True, "newer_kept": True}
        run = home.run([BINARY, "sign-out"])
        self.assertEqual((run.returncode, run.stderr.decode()),
                         (1, "tavlin: a newer sign-in was made while this ran, so it was kept: this computer's "
                             "agent tools are still signed in. Run sign-out again to end it\n"))
        door.answers["sign_out"] = {"ok": False, "code": "sign_out_unfinished", "message": "Busy."}
        run = home.run([BINARY, "sign-out"])
        self.assertEqual((run.returncode, run.stderr.decode()), (1, "tavlin: sign_out_unfinished: Busy.\n"))

    def test_a_door_that_refuses_a_foreign_asker_counts_as_no_application(self):
        home = self.home()
        FakeDoor(self, home, {"hello": {"ok": False, "code": "not_this_app", "message": "Not ours."},
                              "signed_in": {"ok": False, "code": "not_this_app", "message": "Not ours."}})
        run = home.run([BINARY, "agent-status"])
        self.assertEqual((run.returncode, run.stdout.decode()), (0, STATUS.format(API_HOST, "no", "memory")))

    def test_the_signer_checks_its_arguments_then_signs_in_first(self):
        home = self.home()
        door = FakeDoor(self, home, {
            "token": {"ok": False, "code": "sign_in_required", "message": "Sign in first."},
            "sign_in_begin": {"ok": False, "code": "agent_tools_off", "message": "Agent tools are off."}})
        usage = ("usage: tavlin-sign [--list] [--key ITEM] [--alg ALGORITHM] [--label TEXT] [--digest HEX] "
                 "[--format base64|hex|der|raw] [--out FILE] [FILE|-]\n")
        digest = ["--key", "K", "--alg", "ECDSA_SHA_256", "--digest", "0" * 64, "--label", "L"]
        cases = [
            ([BINARY, "sign"], 2, "tavlin-sign: --key and --alg are required\n" + usage),
            ([home.sign_link, "-Y", "sign"], 2, "tavlin-sign: name one file\n" + usage),
            ([BINARY, "sign"] + digest, 1, "tavlin-sign: agent_tools_off: Agent tools are off.\n"),
            ([home.sign_link, "--list"], 1, "tavlin-sign: agent_tools_off: Agent tools are off.\n"),
        ]
        for argv, code, expected in cases:
            run = home.run(argv)
            self.assertEqual((run.returncode, run.stdout, run.stderr.decode()), (code, b"", expected), argv)
        ops = [json.loads(ask)["op"] for ask in door.asks]
        self.assertEqual(ops, ["token", "sign_in_begin", "token", "sign_in_begin"])

    def test_the_ssh_wrapper_refuses_a_directory_it_did_not_make(self):
        home = Home(self)
        run = home.run([BINARY, "ssh-wrapper", "/nonexistent", "ssh", "/usr/bin/ssh", "host"])
        expected = ("tavlin: ssh: ssh_wrapper_unavailable: this computer could not prepare a safe ssh for "
                    "this command, so nothing was started\n")
        self.assertEqual((run.returncode, run.stdout, run.stderr.decode()), (255, b"", expected))


class AskpassServer:
    """One connection's worth of the askpass exchange: reads the token and prompt lines, answers."""

    def __init__(self, test, answer):
        self.folder = run_guard.temp_dir("tvz-ask-")
        test.addCleanup(run_guard.remove_tree, self.folder)
        self.path = os.path.join(self.folder, "askpass.sock")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        test.addCleanup(self.listener.close)
        self.listener.bind(self.path)
        self.listener.listen(1)
        self.answer = answer
        self.received = None
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.listener.settimeout(30)
        connection, _ = self.listener.accept()
        with connection:
            data = b""
            while data.count(b"\n") < 2:
                chunk = connection.recv(4096)
                if not chunk:
                    break
                data += chunk
            self.received = data
            connection.sendall(self.answer)


class Askpass(unittest.TestCase):
    def ask(self, answer, prompt="tvz-deploy@127.0.0.1's password: ", token="token-1"):
        home = Home(self)
        server = AskpassServer(self, answer)
        run = home.run([BINARY, prompt], env={"TAVLIN_ASKPASS_SOCKET": server.path, "TAVLIN_ASKPASS_TOKEN": token})
        server.thread.join(timeout=30)
        self.assertEqual(run.stderr, b"", "the askpass client never writes to standard error")
        return run, server.received

    def test_a_released_secret_is_printed(self):
        run, received = self.ask(b"1s3cr\xc3\xa9t pass")
        self.assertEqual((run.returncode, run.stdout), (0, b"s3cr\xc3\xa9t pass\n"))
        self.assertEqual(received, b"token-1\ntvz-deploy@127.0.0.1's password: \n")

    def test_a_refusal_or_no_answer_prints_nothing(self):
        for answer in (b"0", b"0denied", b"", b"2x"):
            run, _ = self.ask(answer)
            self.assertEqual((run.returncode, run.stdout), (1, b""), answer)

    def test_a_one_alone_prints_an_empty_line(self):
        run, _ = self.ask(b"1")
        self.assertEqual((run.returncode, run.stdout), (0, b"\n"))

    def test_a_long_prompt_arrives_as_one_line_of_1024_characters(self):
        prompt = ("\u00e9" * 99 + "\n") * 20
        run, received = self.ask(b"1pw", prompt=prompt)
        self.assertEqual(run.returncode, 0)
        token, shown, rest = received.split(b"\n")
        self.assertEqual((token, rest), (b"token-1", b""))
        self.assertEqual(shown.decode(), "\u00e9" * 1024)

    def test_the_askpass_mode_wins_over_every_other(self):
        for word in ("mcp", "vault", "ssh-wrapper"):
            run, received = self.ask(b"1pw", prompt=word)
            self.assertEqual((run.returncode, run.stdout), (0, b"pw\n"), word)
            self.assertEqual(received, b"token-1\n" + word.encode() + b"\n")

    def test_no_server_fails_quietly(self):
        home = Home(self)
        for path in (os.path.join(home.path, "missing.sock"), "/" + "x" * 200):
            run = home.run([BINARY, "Password: "],
                           env={"TAVLIN_ASKPASS_SOCKET": path, "TAVLIN_ASKPASS_TOKEN": "t"})
            self.assertEqual((run.returncode, run.stdout, run.stderr), (1, b"", b""), path)


# ---- closed memory ------------------------------------------------------------------------------

OTHER_USER = 65534
AS_OTHER_USER = ["setpriv", f"--reuid={OTHER_USER}", f"--regid={OTHER_USER}", "--clear-groups", "--"]
LIMIT = 20


def proc_owner(pid):
    """The owner of /proc/<pid>/status: the process's own user while it is dumpable, root while
    not. (The folder /proc/<pid> itself may keep the owner it was first looked up with.)"""
    return os.stat(f"/proc/{pid}/status").st_uid


def parent_of(pid):
    with open(f"/proc/{pid}/stat", "rb") as f:
        stat = f.read()
    return int(stat[stat.rindex(b")") + 2:].split()[1])


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if parent_of(int(entry)) == pid:
                    found.append(int(entry))
            except (OSError, ValueError):
                pass
    return found


def core_limits(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max core file size"):
                return line.split()[4:6]
    return None


def wait_for(condition, what):
    deadline = time.monotonic() + LIMIT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {LIMIT} s: {what}")
        time.sleep(0.01)


def peer_pid(connection):
    credentials = connection.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    return struct.unpack("3i", credentials)[0]


@unittest.skipUnless(os.geteuid() == 0, "starts the modes as another user")
class ClosedMemory(unittest.TestCase):
    """Every command mode runs in a worker whose memory is closed to the user's other processes
    from its birth (no /proc reading, no core dumps) and never opens again, not for a server's
    check either: the program's servers look at its keeper, the parent it was forked from, which
    is open, runs the same program and holds nothing."""

    def home(self):
        home = Home(self)
        home.write_state("https://" + API_HOST, True)
        home.env = {"TAVLIN_KEY_STORE": "memory"}
        for folder, _, files in os.walk(home.path):
            for name in [folder] + [os.path.join(folder, f) for f in files]:
                os.lchown(name, OTHER_USER, OTHER_USER)
        return home

    def start(self, home, argv, env=None):
        # The other user's folders are in its home: this process's own are closed to it.
        environment = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        environment.update(HOME=home.path, TMPDIR=home.path, **home.env, **(env or {}))
        process = subprocess.Popen(AS_OTHER_USER + argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=environment)
        self.addCleanup(process.wait, LIMIT)
        self.addCleanup(process.kill)
        return process

    def assert_closed(self, pid, what):
        self.assertEqual(proc_owner(pid), 0, f"{what}: dumpable")
        self.assertEqual(core_limits(pid), ["0", "0"], what)
        # A process of the same user reads nothing of it.
        peek = subprocess.run(AS_OTHER_USER + ["cat", f"/proc/{pid}/environ"], capture_output=True, timeout=LIMIT)
        self.assertNotEqual(peek.returncode, 0, what)
        self.assertIn(b"Permission denied", peek.stderr, what)

    def test_a_process_of_that_user_is_open_to_it_without_closing(self):
        sleeper = subprocess.Popen(AS_OTHER_USER + ["sleep", "60"])
        self.addCleanup(sleeper.wait, LIMIT)
        self.addCleanup(sleeper.kill)
        wait_for(lambda: os.path.realpath(f"/proc/{sleeper.pid}/exe").endswith("/sleep"), "sleep started")
        self.assertEqual(proc_owner(sleeper.pid), OTHER_USER)

    def assert_keeper(self, keeper, what):
        """The keeper: open, running this program, and nothing but the worker's parent."""
        self.assertEqual(proc_owner(keeper), OTHER_USER, f"{what}: the keeper is open")
        self.assertEqual(os.path.realpath(f"/proc/{keeper}/exe"), os.path.realpath(BINARY), what)

    def test_the_mcp_mode_runs_closed(self):
        home = self.home()
        mcp = self.start(home, [BINARY, "mcp"])
        program = os.path.realpath(BINARY)
        wait_for(lambda: os.path.realpath(f"/proc/{mcp.pid}/exe") == program and children_of(mcp.pid),
                 "mcp started its worker")
        worker = children_of(mcp.pid)[0]
        self.assert_closed(worker, "mcp")
        self.assert_keeper(mcp.pid, "mcp")
        mcp.stdin.close()
        self.assertEqual(mcp.wait(LIMIT), 0)

    def serve_checked(self, listener, lines, answer):
        """Accepts one asker, sees it closed while it is checked, reads its ask of `lines` lines,
        sees it still closed, answers."""
        listener.settimeout(LIMIT)
        connection, _ = listener.accept()
        with connection:
            pid = peer_pid(connection)
            self.assert_closed(pid, "the asker while it is checked")
            self.assert_keeper(parent_of(pid), "the asker")
            data = b""
            while data.count(b"\n") < lines:
                chunk = connection.recv(4096)
                if not chunk:
                    break
                data += chunk
            self.assert_closed(pid, "the asker")
            connection.sendall(answer)
            return data

    def listener_at(self, path):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(path)
        os.chmod(path, 0o777)
        listener.listen(1)
        return listener

    def test_the_askpass_mode_never_opens_for_the_runs_check(self):
        home = self.home()
        listener = self.listener_at(os.path.join(home.path, "askpass.sock"))
        askpass = self.start(home, [BINARY, "Password: "],
                             env={"TAVLIN_ASKPASS_SOCKET": listener.getsockname(), "TAVLIN_ASKPASS_TOKEN": "t"})
        received = self.serve_checked(listener, 2, b"1pw")
        self.assertEqual(received, b"t\nPassword: \n")
        out, err = askpass.communicate(timeout=LIMIT)
        self.assertEqual((askpass.returncode, out, err), (0, b"pw\n", b""))

    def test_a_bridge_command_never_opens_for_the_doors_check(self):
        home = self.home()
        data_dir = os.path.join(home.path, ".local", "share", "ai.tavlin.vault")
        listener = self.listener_at(os.path.join(data_dir, "agent-bridge.sock"))
        sign_out = self.start(home, [BINARY, "sign-out"])
        received = self.serve_checked(listener, 1, b'{"ok":true,"newer_kept":false}\n')
        self.assertEqual(json.loads(received)["op"], "sign_out")
        _, err = sign_out.communicate(timeout=LIMIT)
        self.assertEqual((sign_out.returncode, err.decode()), (0, SIGNED_OUT))


if __name__ == "__main__":
    BINARY, API_HOST = program_args.take_program_and_api_host()
    unittest.main()
