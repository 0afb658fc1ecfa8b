"""Tool calls of tavlin-vault mcp end to end: a home signed in at the Corvane stand-in, then the MCP
SDK's own client (calls_sdk_test.mjs) against the bridge.

Usage (under tests/corvane/fixture.py and tests/run-with-keyring, as its CTest entry runs it):
    calls_e2e.py --vault <tavlin-vault> --probe <tavlin-session-probe> --headless <tavlin-headless>
                 --node <node>

The home gets what a paired computer with agent tools on has: a state.json naming the stand-in's
API origin, a device key in the keyring (made by tavlin-headless, as the application makes it)
registered at the stand-in, and an agent-tools sign-in made by tavlin-session-probe with curl as
the person's browser. The Node test then runs with that HOME.
"""

import argparse
import json
import os
import secrets
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import headless_harness as harness  # noqa: E402

LIMIT = 60
DEVICE_ID = "device-1"


def need_env(name):
    value = os.environ.get(name)
    if not value:
        sys.exit(f"{name} is not set: run this through its CTest entry")
    return value


CONTROL = need_env("TAVLIN_TEST_CORVANE_CONTROL")
with open(need_env("TAVLIN_TEST_CORVANE_STATE")) as f:
    STANDIN = json.load(f)
API_ORIGIN = "https://" + STANDIN["hosts"]["api"]
VAULT_HOST = STANDIN["hosts"]["vault_web"]


def control(path, body):
    request = urllib.request.Request(CONTROL + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=30) as answer:
        return json.load(answer)


def control_get(path):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(CONTROL + path, timeout=30) as answer:
        return json.load(answer)


# What check() found wrong, for a script's summary and exit code.
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def state_path(home):
    return os.path.join(home, ".local", "share", "ai.tavlin.vault", "state.json")


def write_state(home, state):
    os.makedirs(os.path.dirname(state_path(home)), exist_ok=True)
    with open(state_path(home) + ".tmp", "w") as f:
        json.dump(state, f)
    os.replace(state_path(home) + ".tmp", state_path(home))


def own_env(home):
    env = {k: v for k, v in os.environ.items() if k != "TAVLIN_KEY_STORE"}
    env["HOME"] = home
    return env


def paired_home(headless, home=None, app_env=None):
    """A paired home, not signed in yet: `home` (a fresh folder when None), the device key
    made by `headless` run with `app_env` added to its environment."""
    home = home or run_guard.temp_dir("tavlin-calls-")
    write_state(home, {
        "device": {"tier": "personal", "api_origin": API_ORIGIN, "device_id": DEVICE_ID, "name": "test computer",
                   "key_storage": "secret_service"},
        "agent_tools": True,
        "agent_tools_mark": {"first": False, "id": secrets.token_hex(16)},
    })

    # The device key, made in the keyring as the application makes it, then made the active one.
    harness.BINARY = headless
    app = harness.Headless(home=home, memory_keys=False, env=app_env)
    app.keep_home()
    try:
        created = app.call("device_key_create")
        if not created.get("ok"):
            sys.exit(f"the device key was not made: {created}")
        public_key = created["value"]["public_key"]
        app.quit()
    finally:
        app.close()
    with open(state_path(home)) as f:
        state = json.load(f)
    state["active_key"] = state.pop("pending_key")
    write_state(home, state)
    control("/devices", {"device_id": DEVICE_ID, "public_key": public_key})
    return home


def sign_in(home, probe, runner=(), env=None):
    """The agent-tools sign-in of `home`, made by `probe` (started through `runner`, with `env`
    added to its environment) with curl as the person's browser."""
    run = subprocess.Popen([*runner, probe, "sign-in"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           env=dict(own_env(home), **(env or {})))
    first = json.loads(run.stdout.readline() or "{}")
    if "url" not in first:
        sys.exit(f"the sign-in did not begin: {first} {run.stderr.read()}")
    subprocess.run(["curl", "-sS", "-L", "--noproxy", "*", "--cacert", STANDIN["ca_file"],
                    "--connect-to", f"{VAULT_HOST}:443:127.0.0.1:{STANDIN['https_port']}", first["url"]],
                   capture_output=True, text=True, timeout=LIMIT)
    out, err = run.communicate(timeout=LIMIT)
    outcome = json.loads(out.splitlines()[-1]) if out.strip() else {}
    if outcome != {"ok": True}:
        sys.exit(f"the sign-in did not complete: {outcome} {err}")


def run_sdk_test(script, prepare=None, **env):
    """The whole run of an SDK test file: a paired home signed in here, `prepare()` if given, then
    `node --test` on `script` with that HOME, TAVLIN_E2E_VAULT and `env`; answers node's exit code."""
    parser = argparse.ArgumentParser()
    for name in ("--vault", "--probe", "--headless", "--node"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()

    home = paired_home(args.headless)
    try:
        sign_in(home, args.probe)
        if prepare is not None:
            prepare()
        done = subprocess.run([args.node, "--test", "--test-concurrency=1", script],
                              env=dict(own_env(home), TAVLIN_E2E_VAULT=args.vault, **env))
        return done.returncode
    finally:
        run_guard.remove_tree(home)


def main():
    return run_sdk_test(os.path.join(HERE, "calls_sdk_test.mjs"), TAVLIN_E2E_API_ORIGIN=API_ORIGIN)


if __name__ == "__main__":
    sys.exit(main())
