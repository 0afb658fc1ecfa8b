"""tavlin-headless driven through its JSON lines, for the whole-program tests.

A script takes the program's path with take_binary() and starts runs of it with Headless.
"""

import json
import os
import queue
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402

BINARY = None
TIMEOUT = 20.0


def take_binary(usage):
    """Takes the path of tavlin-headless, the first argument, off the command line; the rest is
    for unittest. Without it, exits with `usage`."""
    global BINARY
    if len(sys.argv) < 2:
        sys.exit(usage)
    BINARY = os.path.abspath(sys.argv.pop(1))


def fixture_env(name):
    """A variable tests/corvane/fixture.py sets for the script it runs; exits naming it when the
    script was started without the fixture."""
    value = os.environ.get(name)
    if not value:
        sys.exit(f"{name} is not set: run this under tests/corvane/fixture.py")
    return value


def corvane_control(base, path, body=None):
    """GET (no body) or POST a JSON body to the stand-in's control address; its JSON answer."""
    request = urllib.request.Request(base + path, data=None if body is None else json.dumps(body).encode(),
                                     method="GET" if body is None else "POST",
                                     headers={"Content-Type": "application/json"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=30) as answer:
            return json.load(answer)
    except urllib.error.HTTPError as e:
        raise AssertionError(f"control {path}: {e.code} {e.read().decode(errors='replace')}") from None


def pair(app, control, api_origin, device_id):
    """A paired computer, as the application pairs it: a device key made, then committed with the
    device record; the key's public half registered at the stand-in through `control` (path,
    body)."""
    created = app.call("device_key_create")
    assert created["ok"], created
    device = {"tier": "personal", "api_origin": api_origin, "device_id": device_id, "name": "test computer",
              "key_storage": created["value"]["key_storage"]}
    committed = app.call("device_key_commit", {"device": device})
    assert committed["ok"], committed
    control("/devices", {"device_id": device_id, "public_key": created["value"]["public_key"]})


def end_process(proc):
    """Kills the process if it still runs, reaps it and closes its pipes."""
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    for stream in (proc.stdin, proc.stdout, proc.stderr):
        try:
            stream.close()
        except OSError:
            pass


def read_json_until(incoming, timeout, wanted, what, context, seen=None):
    """Takes JSON lines off the queue `incoming` (filled by a reader thread that puts None when the
    output ends), each passed to `seen` if given, until one satisfies `wanted`; answers it. Past
    `timeout` seconds or at the end of the output, fails naming `what` and `context()`."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no {what} within {timeout} s; {context()}")
        try:
            raw = incoming.get(timeout=left)
        except queue.Empty:
            continue
        if raw is None:
            raise AssertionError(f"output ended before {what}; {context()}")
        line = json.loads(raw)
        if seen is not None:
            seen(line)
        if wanted(line):
            return line


class Headless:
    """One run of tavlin-headless in a home directory of its own.

    home: the folder to run in; a fresh one when None. close() removes a folder it made unless
      keep_home() was called, and never one the caller gave.
    prepare: called with this run before the program starts, to leave what an earlier run would have.
    memory_keys: the in-memory key store rather than the Secret Service.
    env: variables added to the environment. Those starting with TAVLIN_ are not passed on from the
      caller's own, so that only what a test sets switches a hook on; the test-only names of keyring
      items (TAVLIN_TEST_KEY_SERVICE_SUFFIX) are. A run on the Secret Service (memory_keys False)
      starts only on the private keyring bus of tests/run-with-keyring.
    timeout: how long, in seconds, a wait for a line may take.
    binary: the program to run; BINARY when None.
    shell_at_home: a local shell tab starts in HOME and reads its profile there, instead of the
      account's home (whose real profile may run tools of the machine that hang at start).
    """

    def __init__(self, home=None, prepare=None, memory_keys=True, env=None, timeout=TIMEOUT, binary=None,
                 shell_at_home=False):
        self.home = home or run_guard.temp_dir("tavlin-headless-")
        self.timeout = timeout
        self._home_kept = home is not None
        if prepare:
            prepare(self)
        if not memory_keys and (refused := run_guard.keyring_bus_refusal()):
            raise AssertionError(f"not started on the Secret Service: {refused}")
        run_env = {k: v for k, v in os.environ.items()
                   if not k.startswith("TAVLIN_") or k == "TAVLIN_TEST_KEY_SERVICE_SUFFIX"}
        run_env["HOME"] = self.home
        if shell_at_home:
            run_env["TAVLIN_TEST_ACCOUNT_HOME"] = self.home
        if memory_keys:
            run_env["TAVLIN_KEY_STORE"] = "memory"
        run_env.update(env or {})
        self.proc = subprocess.Popen(
            [binary or BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=run_env)
        self.lines = []
        self._incoming = queue.Queue()
        self._stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self._stderr.extend(self.proc.stderr), daemon=True).start()
        self._marker = 0
        self._calls = 0

    def _read(self):
        for raw in self.proc.stdout:
            self._incoming.put(raw)
        self._incoming.put(None)

    def data_dir(self):
        return os.path.join(self.home, ".local", "share", "ai.tavlin.vault")

    def open_files_dir(self):
        return os.path.join(self.home, ".cache", "ai.tavlin.vault", "open-files")

    def keep_home(self):
        """close() leaves the home for a next run; answers it."""
        self._home_kept = True
        return self.home

    def send(self, line):
        if not isinstance(line, str):
            line = json.dumps(line)
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def wait_for(self, wanted, what):
        """Reads lines until one satisfies `wanted`; answers it."""
        return read_json_until(self._incoming, self.timeout, wanted, what,
                               lambda: f"got {self.lines}; stderr {self._stderr}", self.lines.append)

    def seen_or_wait_for(self, wanted, what):
        """A line already read that satisfies `wanted` (it may have come before an answer), else the
        next one that does."""
        for line in self.lines:
            if wanted(line):
                return line
        return self.wait_for(wanted, what)

    def started(self):
        return self.wait_for(lambda l: l == {"event": "window-visibility", "payload": True}, "start-up")

    def begin(self, command, args=None):
        """Invokes a page command without waiting for it; answers the call's id."""
        self._calls += 1
        ident = self._calls
        self.send({"id": ident, "invoke": command, "args": args if args is not None else {}})
        return ident

    def call(self, command, args=None):
        """Invokes a page command and answers its answer line."""
        ident = self.begin(command, args)
        return self.wait_for(lambda l: l.get("id") == ident, f"the answer of {command}")

    def sync(self):
        """Waits until everything sent so far has been handled by the event loop: inputs are
        handled in order, and a command that does not exist is answered at once."""
        self._marker += 1
        ident = 1_000_000 + self._marker
        self.send({"id": ident, "invoke": "sync_marker", "args": {}})
        return self.wait_for(lambda l: l.get("id") == ident, "the sync marker's answer")

    def finish(self):
        """Reads to the end and answers the exit status."""
        self.wait_for(lambda l: "exit" in l, "the exit line")
        rest = []
        while (raw := self._incoming.get(timeout=self.timeout)) is not None:
            rest.append(raw)
        code = self.proc.wait(timeout=self.timeout)
        if rest:
            raise AssertionError(f"lines after the exit line: {rest}")
        return code

    def quit(self):
        """Asks the application to quit; answers the exit status."""
        self.send({"quit": True})
        return self.finish()

    def steps(self):
        return [l["step"] for l in self.lines if "step" in l]

    def events(self, name):
        return [l["payload"] for l in self.lines if l.get("event") == name]

    def close(self):
        end_process(self.proc)
        if not self._home_kept:
            run_guard.remove_tree(self.home)
