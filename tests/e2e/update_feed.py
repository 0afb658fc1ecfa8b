#!/usr/bin/python3
"""The updater against a real update feed.

Makes, at fixture time, a test CA and a certificate for the download host (openssl), a release
signing key and signatures made by the minisign tool, and serves them over HTTPS on 127.0.0.1 from
a standard-library server. Then, with the test hooks pointing the download host at that server:

1. runs the UpdateFeedServer suite of tavlin_tests (the update commands with the real HTTPS
   client, signature check and installer);
2. when given tavlin-headless, drives the whole desktop face through its JSON lines: check,
   download, the verified .deb download, then an install that this package build refuses,
   leaving the read-only install path as it was.

Usage: update_feed.py --download-host HOST --tests TAVLIN_TESTS [--headless TAVLIN_HEADLESS]
       update_feed.py --download-host HOST --serve -- COMMAND [ARGS...]

With --serve, the feed offers RELEASE's .deb (its manifest carrying the file's real SHA-256) and
COMMAND runs with TAVLIN_TEST_FEED_HOOKS set: a JSON object of the variables that point a
tavlin-headless at the feed; TAVLIN_TEST_FEED_DIR names the feed's folder. Its status is answered.
"""

import argparse
import base64
import functools
import hashlib
import http.server
import json
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

from headless_harness import Headless

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from test_tls import make_tls, server_context  # noqa: E402

RELEASE = "9.0.0"
PACKAGE_BUILD = ("Tavlin Zuzid was installed from a .deb package, which is not updated in place, so nothing was "
                 "changed. Download the new .deb package and open it to update.")


def run(*args, **kwargs):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kwargs)


def sign(secret_key, path, signature, *extra):
    run("minisign", "-S", "-s", secret_key, "-m", path, "-x", signature,
        "-t", f"file:{os.path.basename(path)}", *extra)


def make_feed(work, feed):
    """Release files in `feed`; answers the base64 of the trusted public-key file."""
    run("minisign", "-G", "-W", "-p", f"{work}/release.pub", "-s", f"{work}/release.key")
    run("minisign", "-G", "-W", "-p", f"{work}/other.pub", "-s", f"{work}/other.key")

    update = f"{feed}/update.bin"
    with open(update, "wb") as f:
        f.write(b"\x7fELF" + os.urandom(4096))
    sign(f"{work}/release.key", update, f"{feed}/update.bin.minisig")
    sign(f"{work}/release.key", update, f"{feed}/update.bin.legacy.minisig", "-l")
    sign(f"{work}/other.key", update, f"{feed}/update.bin.other-key.minisig")

    # The same signature with its trusted comment changed afterwards.
    with open(f"{feed}/update.bin.minisig") as f:
        lines = f.read().split("\n")
    lines[2] = lines[2] + " (edited)"
    with open(f"{feed}/update.bin.edited.minisig", "w") as f:
        f.write("\n".join(lines))

    with open(update, "rb") as f:
        tampered = bytearray(f.read())
    tampered[-1] ^= 1
    with open(f"{feed}/tampered.bin", "wb") as f:
        f.write(tampered)

    with open(f"{feed}/tavlin-vault_{RELEASE}_amd64.deb", "wb") as f:
        f.write(b"!<arch>\n" + os.urandom(2048))

    with open(f"{work}/release.pub", "rb") as f:
        return base64.b64encode(f.read()).decode()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(feed, cert, key):
    handler = functools.partial(QuietHandler, directory=feed)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.socket = server_context(cert, key).wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def manifest(host, version, url, signature_file):
    with open(signature_file, "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    deb = f"https://{host}/tavlin-vault_{version}_amd64.deb"
    return {
        "version": version, "version_code": 90000, "target": "linux-x86_64-deb",
        "min_supported_version_code": 0, "notes": "", "channel": "direct", "url": url,
        "download_url": deb, "signature": signature, "sha256": "0" * 64, "size": 1,
    }


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def whole_program(binary, work, feed, host, hooks):
    home, install = f"{work}/home", f"{work}/install/tavlin-vault"
    os.makedirs(home)
    os.makedirs(os.path.dirname(install))
    with open(install, "wb") as f:
        f.write(b"\x7fELF installed before")
    with open(f"{feed}/tavlin-vault-linux-x86_64-deb-latest.json", "w") as f:
        json.dump(manifest(host, RELEASE, f"https://{host}/update.bin", f"{feed}/update.bin.minisig"), f)

    app = Headless(home=home, env=dict(hooks, TAVLIN_TEST_INSTALL_PATH=install), timeout=60, binary=binary)
    try:
        answer = app.call("update_download")
        check(answer == {"id": answer["id"], "ok": False, "error": "check for updates first"}, answer)

        answer = app.call("update_check")
        check(answer["ok"] and answer["value"]["raw"]["version"] == RELEASE, answer)
        check(answer["value"]["target"] == "linux-x86_64-deb", answer)

        answer = app.call("update_download")
        check(answer["ok"] and answer["value"] is None, answer)

        # The .deb the page offers on Linux: fetched, its checksum (given in capitals) checked, opened.
        deb = f"tavlin-vault_{RELEASE}_amd64.deb"
        with open(f"{feed}/{deb}", "rb") as f:
            body = f.read()
        digest = hashlib.sha256(body).hexdigest()
        answer = app.call("update_open_download", {"url": f"https://{host}/{deb}", "sha256": digest.upper()})
        check(answer["ok"], answer)
        opened = app.seen_or_wait_for(lambda line: "open" in line, "the opened package")["open"]
        check(os.path.basename(opened) == deb, opened)
        with open(opened, "rb") as f:
            check(f.read() == body, "the opened package differs from the served one")
        check(os.stat(os.path.dirname(opened)).st_mode & 0o777 == 0o700, "the download directory is not private")
        answer = app.call("update_open_download", {"url": f"https://{host}/{deb}", "sha256": "0" * 64})
        check(answer.get("error") == "the download did not match its checksum; nothing was installed", answer)

        # This build is a .deb: the package manager's files are not replaced in place. With the
        # install path read-only, the refusal, and the installed program as it was.
        os.chmod(install, 0o555)
        os.chmod(os.path.dirname(install), 0o555)
        try:
            answer = app.call("update_install")
        finally:
            os.chmod(os.path.dirname(install), 0o755)
        check(answer.get("error") == PACKAGE_BUILD, answer)
        with open(install, "rb") as f:
            check(f.read() == b"\x7fELF installed before", "the install path was changed")
        check(os.listdir(os.path.dirname(install)) == ["tavlin-vault"], "files were left beside the program")
        check(not any(line.get("event") == "vault-lock" and line.get("payload") == "quit" for line in app.lines),
              "the vault was locked for an install that did not happen")
    finally:
        try:
            if app.proc.poll() is None:
                app.quit()
        finally:
            app.close()


def serve_for(command, feed, host, hooks):
    """Runs `command` against the feed, which offers RELEASE's .deb with its real digest."""
    offered = manifest(host, RELEASE, f"https://{host}/update.bin", f"{feed}/update.bin.minisig")
    with open(f"{feed}/tavlin-vault_{RELEASE}_amd64.deb", "rb") as f:
        offered["sha256"] = hashlib.sha256(f.read()).hexdigest()
        offered["size"] = f.tell()
    with open(f"{feed}/tavlin-vault-linux-x86_64-deb-latest.json", "w") as f:
        json.dump(offered, f)
    env = dict(os.environ, TAVLIN_TEST_FEED_HOOKS=json.dumps(hooks), TAVLIN_TEST_FEED_DIR=feed)
    return subprocess.run(command, env=env).returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--download-host", required=True)
    parser.add_argument("--tests")
    parser.add_argument("--headless")
    parser.add_argument("--serve", action="store_true")
    parser.add_argument("command", nargs="*")
    args = parser.parse_args()
    if not args.serve and not args.tests:
        parser.error("--tests is required unless --serve is given")

    work = run_guard.temp_dir("tavlin-update-feed-")
    try:
        feed = f"{work}/feed"
        os.makedirs(feed)
        os.makedirs(f"{work}/tmp")
        ca, cert, key = make_tls(work, args.download_host, "Tavlin update feed test CA")
        public_key = make_feed(work, feed)
        server = serve(feed, cert, key)
        hooks = dict(TAVLIN_TEST_CA_FILE=ca,
                     TAVLIN_TEST_HOST_MAP=f"{args.download_host}=127.0.0.1:{server.server_address[1]}",
                     TAVLIN_TEST_UPDATE_KEY=public_key,
                     TAVLIN_TEST_FEED_DIR=feed,
                     TMPDIR=f"{work}/tmp")

        if args.serve:
            return serve_for(args.command, feed, args.download_host, hooks)
        suite = subprocess.run([args.tests, "--gtest_filter=UpdateFeedServer.*"], env=dict(os.environ, **hooks))
        if suite.returncode != 0:
            return suite.returncode
        if args.headless:
            whole_program(args.headless, work, feed, args.download_host, hooks)
            print("whole program: check, download, the .deb download and the refused install passed")
        server.shutdown()
        return 0
    except subprocess.CalledProcessError as e:
        print(f"fixture step failed: {' '.join(e.cmd)}\n{e.stderr.decode(errors='replace')}", file=sys.stderr)
        return 1
    finally:
        run_guard.remove_tree(work)


if __name__ == "__main__":
    sys.exit(main())
