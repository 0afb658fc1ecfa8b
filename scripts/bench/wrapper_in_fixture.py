"""The half of scripts/bench/wrapper that needs the SSH fixture's sshd and the Corvane stand-in:
medians of `git ls-remote` through `tavlin-vault ssh --host` against plain git with a key, and of
`tavlin-sign --digest` against one curl POST of the same signing to the stand-in. Prints figures
and judges nothing.

Runs inside tests/e2e/ssh/fixture as its tvz-client (scripts/bench/wrapper starts it):
    wrapper_in_fixture.py --vault <tavlin-vault> --probe <session probe> --headless <tavlin-headless> [--runs N]

The home is paired and signed in at the stand-in as the whole-program tests of the command modes
make it (tests/e2e/mcp/calls_e2e.py). The vault holds the fixture's P-256 signing key, granted for
the sshd without asking, and a server item for it, as the wrapper's whole-program tests set them up.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "mcp"))

import calls_e2e  # noqa: E402

WARM_UPS = 3
PORT = int(calls_e2e.need_env("TAVLIN_SSH_PORT"))
TARGET = f"127.0.0.1:{PORT}"
KEYS = calls_e2e.need_env("TAVLIN_SSH_KEYS")
REPO = calls_e2e.need_env("TAVLIN_SSH_REPO")
URL = f"ssh://tvz-deploy@{TARGET}{REPO}"
DIGEST = "ab" * 32


def read(path):
    with open(path) as f:
        return f.read()


def add_vault_items():
    grants = [{"operations": ["sign_digest"], "status": "granted", "hosts": [TARGET]}]
    calls_e2e.control("/items", {"item_id": "k-p256", "title": "Deploy P-256", "key_pem": read(os.path.join(KEYS, "signing-p256")),
                                 "list": {"operations_granted": ["sign_digest"], "key_state": "enabled"},
                                 "describe": {"approve_every_use": False, "grants": grants}})
    calls_e2e.control("/items", {"item_id": "srv", "title": "web-01", "kind": "server",
                                 "describe": {"operations_granted": ["ssh_login"], "ssh_host": TARGET,
                                              "ssh_user": "tvz-deploy"}})


def median_ms(runs, argv, env, check_out=None, check=True):
    times = []
    for i in range(runs + WARM_UPS):
        start = time.perf_counter()
        done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        took = (time.perf_counter() - start) * 1000
        if check and (done.returncode != 0 or (check_out and check_out not in done.stdout)):
            sys.exit(f"{argv[0]} failed ({done.returncode}): {done.stdout!r} {done.stderr!r}")
        if i >= WARM_UPS:
            times.append(took)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    for name in ("--vault", "--probe", "--headless"):
        parser.add_argument(name, required=True)
    parser.add_argument("--runs", type=int, default=30)
    args = parser.parse_args()

    home = calls_e2e.paired_home(args.headless)
    work = tempfile.mkdtemp(prefix="tvz-bench-")
    try:
        calls_e2e.sign_in(home, args.probe)
        add_vault_items()
        env = dict(calls_e2e.own_env(home), TAVLIN_NOTIFY="0")
        # The executable's own start (its libraries' loading and constructors), which every start
        # pays: a call refused before any work.
        started = median_ms(args.runs, [args.vault, "ssh-wrapper", "/nonexistent", "ssh", "/usr/bin/ssh", "host"], env,
                            check=False)

        # git ls-remote: through the ssh mode's wrapper run (the vault agent signs the login at the
        # stand-in), and plain, with the login's own key file.
        wrapped = median_ms(args.runs, [args.vault, "ssh", "--host", TARGET, "--", "git", "ls-remote", URL], env,
                            check_out="refs/heads/main")
        key = os.path.join(work, "login-ed25519")
        shutil.copyfile(os.path.join(KEYS, "login-ed25519"), key)
        os.chmod(key, 0o600)
        plain_env = dict(env, GIT_SSH_COMMAND=f"ssh -i {key} -o IdentitiesOnly=yes -o IdentityAgent=none")
        plain = median_ms(args.runs, ["git", "ls-remote", URL], plain_env, check_out="refs/heads/main")
        print(f"git ls-remote through tavlin-vault ssh --host: median {wrapped:.1f} ms over {args.runs} runs")
        print(f"git ls-remote with plain ssh and a key file: median {plain:.1f} ms")
        print(f"what the ssh mode's wrapper run adds: {wrapped - plain:.1f} ms ({wrapped / plain:.2f}x)")
        # The mode, then the wrapper's "run", "git" and "ssh" shims: four starts of the executable.
        print(f"of that, four starts of tavlin-vault (the mode and three shims) at {started:.1f} ms each; "
              f"the rest: {wrapped - plain - 4 * started:.1f} ms")

        # The signer, started under its own name, against the same signing done by one POST.
        sign = os.path.join(work, "tavlin-sign")
        os.symlink(args.vault, sign)
        signer = median_ms(args.runs, [sign, "--key", "k-p256", "--alg", "ECDSA_SHA_256", "--digest", DIGEST,
                                       "--label", "bench"], env)
        token = calls_e2e.control("/tokens/mint", {})["access_token"]
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                           "params": {"name": "sign_digest", "arguments": {"item_id": "k-p256", "algorithm": "ECDSA_SHA_256",
                                                                             "digests": [DIGEST], "label": "bench"}}})
        api = calls_e2e.STANDIN["hosts"]["api"]
        curl = ["curl", "-sS", "--fail", "--noproxy", "*", "--cacert", calls_e2e.STANDIN["ca_file"],
                "--connect-to", f"{api}:443:127.0.0.1:{calls_e2e.STANDIN['https_port']}",
                "-H", f"Authorization: Bearer {token}", "-H", "MCP-Protocol-Version: 2025-06-18",
                "-H", "Content-Type: application/json", "-H", "Accept: application/json, text/event-stream",
                "--data-binary", body, f"https://{api}/mcp/credentials"]
        posted = median_ms(args.runs, curl, env, check_out='"signatures"')
        print(f"tavlin-sign --digest: median {signer:.1f} ms over {args.runs} runs")
        print(f"one curl POST of the same sign_digest to the stand-in: median {posted:.1f} ms")
        print(f"the signer's cost: {signer - posted:.1f} ms (goal: 10 ms)")
        print(f"of that, tavlin-vault's start: {started:.1f} ms; the rest: {signer - posted - started:.1f} ms")
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
