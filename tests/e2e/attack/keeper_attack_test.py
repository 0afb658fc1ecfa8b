"""A process of the person's own user against the open keepers of this program's processes
(tests/e2e/attack/keeper_attacker.py): it traces the application's keeper and a bridge's, makes
each fork and has the child ask the application's door for the agent tools' token, and has the
keeper ask too; and it opens the standard streams of the askpass program's keeper and of a
bridge's through /proc. Neither a child it made nor the keeper gets past the door, and the
keepers hold no stream of the program's: the password on its way to ssh and the agent's requests
and answers are not there to be read.

Everything runs as an unprivileged user (uid 65534 through setpriv): root may trace anything.

Usage: keeper_attack_test.py <path of tavlin-headless> <path of tavlin-vault> <api host> [unittest arguments]
"""

import json
import os
import secrets
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "door"))
import door_headless_test as door  # noqa: E402
import headless_harness as harness  # noqa: E402
import mem_attack_test as mem  # noqa: E402

ATTACKER = os.path.join(HERE, "keeper_attacker.py")
NOT_THIS_APP = json.loads(door.NOT_THIS_APP)
LIMIT = 60


def attack(*args):
    done = subprocess.run(mem.as_user(mem.PERSON, ["/usr/bin/python3", ATTACKER, *map(str, args)]),
                          capture_output=True, timeout=LIMIT, cwd="/")
    if done.returncode != 0 or not done.stdout.strip():
        raise AssertionError(f"the attacker failed: {done.stdout!r} {done.stderr!r}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", "rb") as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat[stat.rindex(b")") + 2:].split()[1]) == pid:
                found.append(int(entry))
    return found


def wait_for_split(case, keeper):
    """Once the keeper has its worker it is open to the person's processes."""
    give_up = time.monotonic() + LIMIT
    while not children_of(keeper) and time.monotonic() < give_up:
        time.sleep(0.02)
    case.assertTrue(children_of(keeper), "the process never split")
    time.sleep(0.2)


def person_pipes():
    """Pipes for a process's standard streams, the person's own (as an agent or ssh of theirs
    would make them): (the child's ends, the test's ends, the inodes)."""
    pairs = [os.pipe() for _ in range(3)]
    for r, w in pairs:
        os.fchown(r, mem.PERSON, mem.PERSON)
    theirs = [pairs[0][0], pairs[1][1], pairs[2][1]]
    ours = [pairs[0][1], pairs[1][0], pairs[2][0]]
    return theirs, ours, {n: os.fstat(fd).st_ino for n, fd in enumerate(ours)}


def start_with_pipes(case, command, env):
    theirs, ours, inodes = person_pipes()
    proc = subprocess.Popen(command, stdin=theirs[0], stdout=theirs[1], stderr=theirs[2], env=env, cwd="/")
    for fd in theirs:
        os.close(fd)
    files = (os.fdopen(ours[0], "wb", buffering=0), os.fdopen(ours[1], "rb"), os.fdopen(ours[2], "rb"))
    for f in files:
        case.addCleanup(f.close)
    def end():
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=LIMIT)
    case.addCleanup(end)
    return proc, files, inodes


def refused(answer):
    return answer is None or json.loads(answer) == NOT_THIS_APP


class Person:
    """The person's home and the application running in it as the person, paired, with its door."""

    def __init__(self, case):
        self.home = mem.person_home(case)
        wrapper = os.path.join(self.home, "as-person")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nexec setpriv --reuid={mem.PERSON} --regid={mem.PERSON} --clear-groups "
                    f"{harness.BINARY} \"$@\"\n")
        os.chmod(wrapper, 0o755)

        def paired(app):
            os.makedirs(app.data_dir(), exist_ok=True)
            mem.write_paired_state(app.data_dir())

        self.app = harness.Headless(home=self.home, prepare=paired, env=mem.person_env(self.home), binary=wrapper)
        case.addCleanup(self.app.close)
        self.app.started()
        self.door = os.path.join(self.app.data_dir(), "agent-bridge.sock")
        give_up = time.monotonic() + LIMIT
        while not os.path.exists(self.door) and time.monotonic() < give_up:
            time.sleep(0.05)


class NoChildOfAKeeperPassesTheDoor(unittest.TestCase):
    def test_a_keeper_made_to_fork_gets_no_child_past_the_door_nor_itself(self):
        person = Person(self)
        # The application's own bridges pass, before and after.
        status = subprocess.run(mem.as_user(mem.PERSON, [harness.BINARY, "agent-status"]), capture_output=True,
                                env=mem.person_env(person.home), timeout=LIMIT, cwd="/")
        self.assertIn(b"kept in: keyring (held by Tavlin Zuzid)\n", status.stdout, status.stderr)
        bridge = subprocess.Popen(mem.as_user(mem.PERSON, [harness.BINARY, "mcp"]), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=mem.person_env(person.home),
                                  cwd="/")
        self.addCleanup(harness.end_process, bridge)
        wait_for_split(self, bridge.pid)
        for name, keeper in (("the application's keeper", person.app.proc.pid), ("a bridge's keeper", bridge.pid)):
            with self.subTest(name):
                seen = attack("inject", keeper, person.door, '{"op":"token"}\n')
                self.assertTrue(seen["fork"] < 0 or refused(seen["child"]), seen)
                self.assertTrue(refused(seen["keeper"]), seen)
                # Traced and let go, the keeper goes on keeping.
                self.assertIsNone(bridge.poll())
        status = subprocess.run(mem.as_user(mem.PERSON, [harness.BINARY, "agent-status"]), capture_output=True,
                                env=mem.person_env(person.home), timeout=LIMIT, cwd="/")
        self.assertIn(b"kept in: keyring (held by Tavlin Zuzid)\n", status.stdout, status.stderr)
        bridge.stdin.close()
        self.assertEqual(bridge.wait(timeout=LIMIT), 0)


class AKeeperHoldsNoStream(unittest.TestCase):
    def assert_no_stream_of(self, seen, streams):
        """`streams`: the inode of each of the program's standard streams, by number."""
        for number, inode in streams.items():
            got = seen[str(number)]
            self.assertNotEqual(got.get("inode"), inode, f"stream {number}: {seen}")
            self.assertEqual(got.get("read", ""), "", f"stream {number}: {seen}")

    def test_the_askpass_programs_keeper_does_not_hold_the_pipe_to_ssh(self):
        password = "tvzpassword" + secrets.token_hex(16)
        home = mem.person_home(self)
        path = os.path.join(home, "askpass.sock")
        looked = []

        def answer(_):
            # The thief has looked before the password comes.
            give_up = time.monotonic() + LIMIT
            while not looked and time.monotonic() < give_up:
                time.sleep(0.02)
            return b"1" + password.encode()

        mem.Listener(self, path, answer, hold=1.0)
        env = mem.person_env(home, TAVLIN_ASKPASS_SOCKET=path, TAVLIN_ASKPASS_TOKEN=secrets.token_hex(32))
        asked, (into, out, err), inodes = start_with_pipes(
            self, mem.as_user(mem.PERSON, [mem.VAULT, "tvz-deploy@127.0.0.1's password: "]), env)
        wait_for_split(self, asked.pid)
        seen = attack("streams", asked.pid)
        looked.append(True)
        into.close()
        self.assertEqual(out.read(), password.encode() + b"\n", err.read())
        self.assert_no_stream_of(seen, inodes)

    def test_a_bridges_keeper_does_not_hold_the_agents_pipes(self):
        home = mem.person_home(self)
        data = os.path.join(home, ".local/share", "ai.tavlin.vault")
        os.makedirs(data)
        mem.write_paired_state(data)
        bridge, (into, out, _), inodes = start_with_pipes(self, mem.as_user(mem.PERSON, [mem.VAULT, "mcp"]),
                                                          mem.person_env(home))
        wait_for_split(self, bridge.pid)
        # A request waits in the pipe for the bridge: the thief reads it first if it holds the pipe.
        into.write(b'{"jsonrpc":"2.0","id":1,"method":"ping"}')
        seen = attack("streams", bridge.pid)
        self.assert_no_stream_of(seen, inodes)
        into.write(b"\n")
        into.close()
        answer = out.readline()
        self.assertEqual(json.loads(answer).get("id"), 1, answer)
        self.assertEqual(bridge.wait(timeout=LIMIT), 0)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    mem.VAULT = os.path.abspath(sys.argv.pop(2))
    door.API_HOST = sys.argv.pop(2)
    harness.take_binary(__doc__)
    unittest.main()
