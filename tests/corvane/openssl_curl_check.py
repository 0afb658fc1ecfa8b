#!/usr/bin/python3
"""A desktop POST signed by tools that share no code with the stand-in: the openssl command line
makes the device key, hashes the body and signs the seven lines; curl sends the request to the
stand-in's API host. The request is accepted, the same signature over a body with one byte
changed is refused, and sending the accepted request again is refused as a replay.

Usage: openssl_curl_check.py [--sign-in-host H] [--api-host H] [--vault-web-host H]
"""

import argparse
import base64
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import fixture
from client import Control

TARGET = "/vault/desktop/ssh/servers?from=curl"


def run(*args, data=None):
    return subprocess.run(args, check=True, capture_output=True, input=data).stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sign-in-host")
    parser.add_argument("--api-host")
    parser.add_argument("--vault-web-host")
    args = parser.parse_args()

    failures = []
    with fixture.running(args.sign_in_host, args.api_host, args.vault_web_host) as standin, \
            tempfile.TemporaryDirectory(prefix="tavlin-curl-check-") as work:
        state, control = standin.state, Control(standin.control)
        api = state["hosts"]["api"]
        key = f"{work}/device.pem"
        run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key)
        spki = run("openssl", "pkey", "-in", key, "-pubout", "-outform", "DER")
        control.post("/devices", {"device_id": "device-curl", "public_key": base64.b64encode(spki).decode()})

        body, tampered = f"{work}/body.json", f"{work}/tampered.json"
        with open(body, "wb") as f:
            f.write(b'{"session":"s-curl","servers":["a"]}')
        with open(tampered, "wb") as f:
            f.write(b'{"session":"s-curl","servers":["b"]}')
        digest = run("openssl", "dgst", "-sha256", "-r", body).split()[0].decode()
        now = str(int(time.time()))
        text = f"{work}/text"
        with open(text, "wb") as f:
            f.write("\n".join(["tavlin-authenticator/v1", "desktop_request", "POST", TARGET, "device-curl", now,
                               digest]).encode())
        signature = base64.b64encode(run("openssl", "dgst", "-sha256", "-sign", key, text)).decode()

        def send(path):
            out = run("curl", "-sS", "--noproxy", "*", "--cacert", state["ca_file"],
                      "--connect-to", f"{api}:443:127.0.0.1:{state['https_port']}",
                      "-o", f"{work}/answer", "-w", "%{http_code}",
                      "-H", "Content-Type: application/json", "-H", "X-Tavlin-Device: device-curl",
                      "-H", f"X-Tavlin-Time: {now}", "-H", f"X-Tavlin-Signature: {signature}",
                      "--data-binary", f"@{path}", f"https://{api}{TARGET}")
            return int(out), control.log()[-1]["signature"]

        for what, path, expected in (("one body byte changed", tampered, (403, "bad_signature")),
                                     ("the signed body", body, (200, "ok")),
                                     ("the same request again", body, (403, "replayed"))):
            got = send(path)
            print(f"{what}: status {got[0]}, signature {got[1]}")
            if got != expected:
                failures.append(f"{what}: expected {expected}, got {got}")
        effects = control.effects()
        if len(effects) != 1 or effects[0]["body"] != json.loads(open(body).read()):
            failures.append(f"expected the one accepted request as the only effect, got {effects}")

    for failure in failures:
        print(f"FAILED: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    sys.exit(main())
