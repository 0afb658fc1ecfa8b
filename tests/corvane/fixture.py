#!/usr/bin/python3
"""Runs a command against a fresh Corvane stand-in.

    /usr/bin/python3 tests/corvane/fixture.py [--sign-in-host H] [--api-host H]
        [--vault-web-host H] [--https-port N] -- COMMAND [ARGS...]

Starts tests/corvane/corvane.py with a state file in a temporary directory, waits until it is
listening, then runs COMMAND with these variables added to the environment:

    TAVLIN_TEST_CA_FILE          the PEM file of the stand-in's test CA
    TAVLIN_TEST_HOST_MAP         "<sign-in host>=127.0.0.1:<port>,<api host>=...,<vault web host>=..."
    TAVLIN_TEST_CORVANE_CONTROL  "http://127.0.0.1:<control port>" (see corvane.py for the API)
    TAVLIN_TEST_CORVANE_STATE    the state file (JSON: ports, CA file, hosts, host map)

(--https-port fixes the HTTPS port, 443 for a client that cannot be given another, inside a
network namespace of the test's own) and answers COMMAND's exit status; it fails as well when the stand-in died meanwhile, and then
shows the stand-in's standard error. The CTest entries made by add_corvane_test (tests.cmake)
also fail when the command ran no test.

From Python, `with running(hosts) as standin:` gives the same: standin.env (the four variables),
standin.control, standin.state.
"""

import argparse
import contextlib
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

HERE = os.path.dirname(os.path.abspath(__file__))
START_LIMIT = 30.0


class Standin:
    def __init__(self, process, state, stderr_path, work):
        self.process = process
        self.state = state
        self.stderr_path = stderr_path
        self.work = work
        self.control = state["control"]
        self.env = {
            "TAVLIN_TEST_CA_FILE": state["ca_file"],
            "TAVLIN_TEST_HOST_MAP": state["host_map"],
            "TAVLIN_TEST_CORVANE_CONTROL": state["control"],
            "TAVLIN_TEST_CORVANE_STATE": os.path.join(work, "state.json"),
        }

    def stderr(self):
        try:
            with open(self.stderr_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""


@contextlib.contextmanager
def running(sign_in_host=None, api_host=None, vault_web_host=None, https_port=None):
    work = run_guard.temp_dir("tavlin-corvane-")
    state_file = os.path.join(work, "state.json")
    stderr_path = os.path.join(work, "corvane.stderr")
    args = [sys.executable, os.path.join(HERE, "corvane.py"), "--state-file", state_file,
            "--work", os.path.join(work, "tls")]
    for flag, value in (("--sign-in-host", sign_in_host), ("--api-host", api_host),
                        ("--vault-web-host", vault_web_host)):
        if value:
            args += [flag, value]
    if https_port:
        args += ["--https-port", str(https_port)]
    with open(stderr_path, "wb") as err:
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=err, stderr=err)
    standin = None
    try:
        deadline = time.monotonic() + START_LIMIT
        while not os.path.exists(state_file):
            if process.poll() is not None or time.monotonic() > deadline:
                with open(stderr_path, errors="replace") as f:
                    raise RuntimeError(f"the Corvane stand-in did not start:\n{f.read()}")
            time.sleep(0.02)
        with open(state_file) as f:
            standin = Standin(process, json.load(f), stderr_path, work)
        yield standin
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        run_guard.remove_tree(work)


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("--sign-in-host")
    parser.add_argument("--api-host")
    parser.add_argument("--vault-web-host")
    parser.add_argument("--https-port", type=int)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")

    with running(args.sign_in_host, args.api_host, args.vault_web_host, args.https_port) as standin:
        result = subprocess.run(command, env=dict(os.environ, **standin.env))
        died = standin.process.poll() is not None
        if died or result.returncode != 0:
            text = standin.stderr()
            if text:
                print(f"--- Corvane stand-in's standard error ---\n{text}", file=sys.stderr)
        if died:
            print("the Corvane stand-in ended while the command ran", file=sys.stderr)
            return 1
        return result.returncode


if __name__ == "__main__":
    sys.exit(main())
