"""Each benchmark program of bench/ run once on a tiny size: it ends with status 0 and prints its
figures, each line of them in the form its script reads. How fast anything was is never judged:
this only keeps a benchmark from breaking unseen between the days someone runs it.

    bench_programs.py <case> <program> [<tavlin-headless>]

The cases are the table CASES below. Programs that need a peer get it here: a headless Chromium
(and the sign-in site) for the DevTools client's, the Corvane stand-in's WebSocket echo for the
WebSocket floor (the CTest entry runs this under tests/corvane/fixture.py), and for the relay's
viewer this script itself, which plays the stand-in's side of the viewer's socket: the key line,
then the host's masked frames carrying sealed "out" messages and the session's "ended".
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  (moves HOME and TMPDIR first)

import base64  # noqa: E402
import json  # noqa: E402
import re  # noqa: E402
import socket  # noqa: E402
import struct  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402

LIMIT = 240  # seconds for one run of a program; a sanitized build on a busy machine is slow
NUMBER = r"\d+(?:\.\d+)?"


def fail(why):
    sys.exit("bench_programs: " + why)


def run(argv, figures, env=None):
    """Runs `argv` and checks that it ends well and that each pattern of `figures` matches a whole
    line of what it printed."""
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=LIMIT, env=env)
    except subprocess.TimeoutExpired:
        fail(f"{argv[0]} did not end within {LIMIT} s")
    sys.stdout.write(done.stdout)
    sys.stderr.write(done.stderr)
    if done.returncode != 0:
        fail(f"{' '.join(argv)} ended with status {done.returncode}")
    # Columns are padded to their widths: a run of spaces reads as one, in the patterns as well.
    printed = re.sub(" +", " ", done.stdout)
    for pattern in figures:
        if not re.search("^" + re.sub(" +", " ", pattern) + "$", printed, re.MULTILINE):
            fail(f"{' '.join(argv)} printed no line like {pattern!r}")
    return done.stdout


def plain(program, args, figures):
    return lambda argv: run([program, *args], figures)


def in_chromium(program, page_of, figures):
    """The program given a headless Chromium's DevTools address and the address of a tab it holds
    open on the page `page_of` gives (a data: address, or the sign-in site's /login)."""
    def case(argv):
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e", "browser"))
        from chromium import Chromium
        import signin_site
        site = signin_site.Site(os.path.join(run_guard.temp_dir("site-"), "site.log"))
        try:
            with Chromium() as browser:
                url = page_of(site)
                browser.new_tab(url)
                deadline = time.monotonic() + 30
                # Loaded: the tab shows the page's own title, no longer its address.
                while not any(t.get("url") == url and t.get("title") not in ("", url) for t in browser.targets()):
                    if time.monotonic() > deadline:
                        fail("the browser opened no tab on " + url)
                    time.sleep(0.05)
                run([argv[0], browser.address, url, "3"], figures)
        finally:
            site.stop()
    return case


def ws_echo_floor(argv):
    with open(os.environ["TAVLIN_TEST_CORVANE_STATE"]) as f:
        api_host = json.load(f)["hosts"]["api"]
    port = os.environ["TAVLIN_TEST_HOST_MAP"].split(",")[0].rsplit(":", 1)[1]
    common = [argv[0], f"https://{api_host}/terminal/v1/relay/echo", os.environ["TAVLIN_TEST_CA_FILE"],
              f"{api_host}:443:127.0.0.1:{port}"]
    run(common + ["echo", "3"], [f"{NUMBER} {NUMBER}"])
    run(common + ["rate", "1"], [NUMBER])


def relay_viewer(argv):
    """The viewer counts the "out" messages of its session, the bytes of base64 of zeros in them
    and the sequence numbers missing, here one of four."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    key, viewer, session = os.urandom(32), "bench", "s1"
    sealer = AESGCM(key)
    chunks = [(1, b"\0" * 3000), (2, b"\0" * 30), (4, b"\0" * 70000)]  # 3 never comes
    frames = []
    counter = 5  # messages the viewer was sent before it took the stream over

    def frame(text):
        payload = text.encode()
        mask = os.urandom(4)
        size = len(payload)
        head = (struct.pack("!BB", 0x81, 0x80 | size) if size < 126 else
                struct.pack("!BBH", 0x81, 0xFE, size) if size < 65536 else struct.pack("!BBQ", 0x81, 0xFF, size))
        return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    def data(message):
        nonlocal counter
        seal = sealer.encrypt(b"\0\0\0\0" + struct.pack(">Q", counter), json.dumps(message, separators=(",", ":")).encode(),
                              None)
        counter += 1
        return frame(json.dumps({"t": "data", "c": viewer, "d": base64.b64encode(seal).decode()},
                                separators=(",", ":")))

    # Another viewer's message is not this viewer's to open; another session's output not counted.
    frames.append(frame(json.dumps({"t": "data", "c": "someone-else", "d": "AAAA"})))
    frames.append(data({"t": "out", "s": "s2", "seq": 1, "d": base64.b64encode(b"xx").decode()}))
    for seq, chunk in chunks:
        frames.append(data({"t": "out", "s": session, "seq": seq, "d": base64.b64encode(base64.b64encode(chunk)).decode()}))
    frames.append(data({"t": "ended", "s": session}))

    path = os.path.join(run_guard.temp_dir("viewer-"), "viewer.sock")
    process = subprocess.Popen([argv[0], path, viewer, session], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    try:
        if process.stdout.readline().strip() != "listening":
            fail("the relay viewer did not start: " + process.stderr.read())
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
            conn.settimeout(LIMIT)
            conn.connect(path)
            conn.sendall(key.hex().encode() + b" 5\n")
            # A ping from the host between two messages is answered with its pong.
            conn.sendall(b"".join(frames[:2]) + b"\x89\x84" + b"\0\0\0\0" + b"ping")
            pong = b""
            while len(pong) < 6:
                pong += conn.recv(6 - len(pong))
            if pong != b"\x8a\x04ping":
                fail(f"the relay viewer answered the ping with {pong!r}")
            conn.sendall(b"".join(frames[2:]))
            out, err = process.communicate(timeout=LIMIT)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    sys.stdout.write(out)
    sys.stderr.write(err)
    if process.returncode != 0:
        fail(f"the relay viewer ended with status {process.returncode}")
    figures = out.split()
    encoded = sum(len(base64.b64encode(chunk)) for _, chunk in chunks)
    if len(figures) != 5 or not re.fullmatch(NUMBER, figures[1]):
        fail(f"the relay viewer printed {out!r}, not its five figures")
    counted = [int(figures[0]), int(figures[2]), int(figures[3]), int(figures[4])]
    if counted != [encoded, len(chunks), 1, encoded]:
        fail(f"the relay viewer counted bytes, chunks, missing, zeros {counted}, not "
             f"{[encoded, len(chunks), 1, encoded]}")


def cases(program, headless):
    return {
        "danger": plain(program, ["1"], [
            rf"everyday lines \(\d+\): +median {NUMBER} us, max {NUMBER} us per line",
            rf"1000-character lines \(\d+\): +median {NUMBER} us, max {NUMBER} us per line"]),
        "redact": plain(program, ["1"], [
            rf"redact 64 KiB scrollbacks of mixed text: best \d+ MB/s, median \d+ MB/s \(\d+ kinds noted\)"]),
        "run_scan": plain(program, ["1"], [
            rf"  whole scan \(mask, then redact\): best \d+ MB/s, median \d+ MB/s",
            rf"  masking, one walk: +best \d+ MB/s, median \d+ MB/s",
            rf"  masking, a pass per form: +best \d+ MB/s, median \d+ MB/s"]),
        "device_files": plain(program, ["1", "1"], [
            rf"device files: 1 MiB \({NUMBER} MB\), best and median of 1 rounds",
            *(rf"{what} +{NUMBER} MB/s   best {NUMBER} s   median {NUMBER} s   .+"
              for what in ("add", "open", "export", r"\(parse\)"))]),
        "hostile_input": plain(program, ["--bytes", "1000", headless], [
            r"parser and input +1000 B +2000 B +ratio",
            rf"URL: .+ +{NUMBER} ms +{NUMBER} ms +{NUMBER}"]),
        "pty_floor": lambda argv: (run([program, "echo", "1"], [f"{NUMBER} {NUMBER}"]),
                                   run([program, "rate", "1"], [NUMBER])),
        "ws_echo_floor": ws_echo_floor,
        "bare_view": plain(program, [], [rf"paint -?{NUMBER} {NUMBER} {NUMBER}"]),
        "relay_viewer": relay_viewer,
        "devtools": in_chromium(program, lambda site: site.origin + "/login", [
            rf"{what} +median {NUMBER} ms   p95 {NUMBER} ms"
            for what in ("list_devtools_targets", r"open_tab_session \(list, lock, handshake\)",
                         "Runtime.evaluate through cdp_call")]),
        "page_detect": in_chromium(program, lambda site: site.origin + "/login", [
            rf"detect \(tagging\) on /login +median {NUMBER} ms   p95 {NUMBER} ms"]),
    }


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    name, program = sys.argv[1], os.path.abspath(sys.argv[2])
    table = cases(program, sys.argv[3] if len(sys.argv) > 3 else "")
    if name not in table:
        fail(f"no case {name!r}; the cases are {', '.join(sorted(table))}")
    table[name]([program])
    print(f"bench_programs: {name} ran and printed its figures")


if __name__ == "__main__":
    main()
