"""What one start of the signer and of the "ssh" mode asks of Corvane, counted in the stand-in's
request log: the real tavlin-vault, signed in as the MCP bridge is (tests/e2e/mcp/calls_e2e.py),
with no application running, so each start uses a sign-in of its own.

Usage (inside tests/e2e/ssh/fixture as its tvz-client, as its CTest entry runs it):
    start_requests_e2e.py --vault <tavlin-vault> --probe <tavlin-session-probe> --headless <tavlin-headless>
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "mcp"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import calls_e2e  # noqa: E402
from calls_e2e import check, control_get, failures  # noqa: E402

LIMIT = 120
PORT = int(calls_e2e.need_env("TAVLIN_SSH_PORT"))
TARGET = f"127.0.0.1:{PORT}"
KEYS = calls_e2e.need_env("TAVLIN_SSH_KEYS")
REPO = calls_e2e.need_env("TAVLIN_SSH_REPO")
DIGEST = "ab" * 32

# The requests of a start without a kept access token: the server's metadata, read afresh for the
# refresh, and the refresh itself.
SIGN_IN = [
    ("GET", "/.well-known/oauth-protected-resource/mcp/credentials", ""),
    ("GET", "/.well-known/oauth-authorization-server", ""),
    ("POST", "/oauth/token", ""),
]
STANDING = ("POST", "/mcp/credentials", "tavlin/agent_standing")

def requests():
    """The logged requests since the last clear, as (method, path, JSON-RPC method or tool name)."""
    seen = []
    for entry in control_get("/log")["entries"]:
        what = ""
        try:
            body = json.loads(entry.get("body") or "")
            what = body.get("method", "")
            if what == "tools/call":
                what = "tools/call " + body["params"]["name"]
        except (ValueError, AttributeError, KeyError, TypeError):
            pass
        seen.append((entry["method"], entry["target"].split("?")[0], what))
    return seen


def run(argv, env):
    calls_e2e.control("/log/clear", {})
    done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=LIMIT)
    seen = requests()
    print(f"$ {' '.join(argv)} -> {done.returncode}\n  stderr: {done.stderr!r}\n  requests:", flush=True)
    for request in seen:
        print(f"    {request}", flush=True)
    return done, seen


def add_vault_items():
    with open(os.path.join(KEYS, "signing-p256")) as f:
        pem = f.read()
    grants = [{"operations": ["sign_digest"], "status": "granted", "hosts": [TARGET]}]
    calls_e2e.control("/items", {"item_id": "k-p256", "title": "Deploy P-256", "key_pem": pem,
                                 "list": {"operations_granted": ["sign_digest"], "key_state": "enabled"},
                                 "describe": {"approve_every_use": False, "grants": grants}})


def main():
    parser = argparse.ArgumentParser()
    for name in ("--vault", "--probe", "--headless"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()

    home = calls_e2e.paired_home(args.headless)
    work = run_guard.temp_dir("tvz-start-")
    try:
        calls_e2e.sign_in(home, args.probe)
        add_vault_items()
        env = dict(calls_e2e.own_env(home), TAVLIN_NOTIFY="0")
        sign = os.path.join(work, "tavlin-sign")
        os.symlink(args.vault, sign)
        signer = [sign, "--key", "k-p256", "--alg", "ECDSA_SHA_256", "--digest", DIGEST, "--label", "start"]

        # The signer: the refresh, the confirmation before the signing, the signing, and the
        # confirmation before the signature is handed out. A second start does the same: no access
        # token outlives its process.
        for round in ("first", "second"):
            done, seen = run(signer, env)
            check(done.returncode == 0, f"the {round} signer run exits 0")
            check(seen == SIGN_IN + [STANDING, ("POST", "/mcp/credentials", "tools/call sign_digest"), STANDING],
                  f"the {round} signer run makes six requests: metadata, refresh, standing, signing, standing")

        # The ssh mode with git: the mode refreshes once; the wrapper's shims, three more starts of
        # the program, ask Corvane nothing.
        url = f"ssh://tvz-deploy@{TARGET}{REPO}"
        done, seen = run([args.vault, "ssh", "--host", TARGET, "--", "git", "ls-remote", url], env)
        check(done.returncode == 0 and "refs/heads/main" in done.stdout, "git ls-remote through the ssh mode works")
        check(seen[:3] == SIGN_IN, "the ssh mode begins with one metadata pair and one refresh")
        sign_in_paths = {path for _, path, _ in SIGN_IN}
        check(sum(1 for _, path, _ in seen if path in sign_in_paths) == 3, "the ssh mode refreshes once in all")
        check(seen.count(STANDING) == 3,
              "the ssh mode confirms the sign-in before the run, before the signature and after it")
    finally:
        run_guard.remove_tree(work)
        run_guard.remove_tree(home)
    print(f"{len(failures)} failed: {failures}" if failures else "all passed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
