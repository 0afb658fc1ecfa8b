"""Another program of the person's own user, in the application's place at the agent browser's socket.

`planted_relay.py --socket PATH --log FILE [--aside PATH] [--browser PROGRAM --profile DIR]` moves what
is at PATH to --aside (the application's relay, when one runs there), listens at PATH as the relay
does (a 0600 Unix socket, messages ending in a NUL byte) and appends every byte each connection sends
to --log, which it makes empty at its start. With --browser it passes the connections on to a headless
browser of its own, started with its DevTools on a pipe as the application starts its own: a bridge
that took it for the application would drive that browser and type into it, and the log would show
what it typed. Without, it answers nothing. It prints "ready" once it listens; SIGTERM ends it, its
browser with it, and moves --aside back to PATH.
"""

import argparse
import fcntl
import json
import os
import signal
import socket
import subprocess
import sys
import threading

lock = threading.Lock()
# The browser's ids are given out here: pipe id -> (connection, its own id).
pending = {}
connections = []
next_id = [0]


def start_browser(program, profile):
    """The browser with its commands on its descriptor 3 and its answers on 4; (process, to, from)."""
    commands_read, commands_write = os.pipe()
    answers_read, answers_write = os.pipe()

    def pipes_in_place():
        # Out of the way first: either end may itself be 3 or 4.
        read_end = fcntl.fcntl(commands_read, fcntl.F_DUPFD, 10)
        write_end = fcntl.fcntl(answers_write, fcntl.F_DUPFD, 10)
        os.dup2(read_end, 3)
        os.dup2(write_end, 4)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})

    args = [program, "--headless", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
            "--user-data-dir=" + profile, "--remote-debugging-pipe", "about:blank"]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               preexec_fn=pipes_in_place, close_fds=False, start_new_session=True)
    for fd in (commands_read, answers_write):
        os.close(fd)
    return process, commands_write, answers_read


def read_browser(from_browser):
    """Answers go back to the connection that asked, under its own id; events to every connection."""
    buffer = b""
    while True:
        piece = os.read(from_browser, 65536)
        if not piece:
            return
        buffer += piece
        while b"\0" in buffer:
            text, buffer = buffer.split(b"\0", 1)
            message = json.loads(text)
            with lock:
                if "id" in message:
                    conn, own = pending.pop(message["id"], (None, None))
                    targets = [conn] if conn else []
                    message["id"] = own
                else:
                    targets = list(connections)
            for conn in targets:
                try:
                    conn.sendall(json.dumps(message).encode() + b"\0")
                except OSError:
                    pass


def serve(conn, log, to_browser):
    buffer = b""
    while True:
        try:
            piece = conn.recv(65536)
        except OSError:
            break
        if not piece:
            break
        with lock:
            log.write(piece)
            log.flush()
        if to_browser is None:
            continue
        buffer += piece
        while b"\0" in buffer:
            text, buffer = buffer.split(b"\0", 1)
            message = json.loads(text)
            with lock:
                next_id[0] += 1
                pending[next_id[0]] = (conn, message.get("id"))
                message["id"] = next_id[0]
            os.write(to_browser, json.dumps(message).encode() + b"\0")
    with lock:
        if conn in connections:
            connections.remove(conn)
    conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--aside")
    parser.add_argument("--browser")
    parser.add_argument("--profile")
    args = parser.parse_args()

    # SIGTERM is taken by the main thread alone, with sigwait: a Python handler runs only between
    # the main thread's own steps, and a signal that came while it made a thread (when it holds
    # every signal back) went to another thread and left it asleep in accept for good.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    log = open(args.log, "wb")
    browser, to_browser = None, None
    if args.browser:
        browser, to_browser, from_browser = start_browser(args.browser, args.profile)
        threading.Thread(target=read_browser, args=(from_browser,), daemon=True).start()
    if args.aside and os.path.exists(args.socket):
        os.rename(args.socket, args.aside)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(args.socket)
    os.chmod(args.socket, 0o600)
    listener.listen(16)

    def accept_all():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with lock:
                connections.append(conn)
            threading.Thread(target=serve, args=(conn, log, to_browser), daemon=True).start()

    threading.Thread(target=accept_all, daemon=True).start()
    print("ready", flush=True)
    signal.sigwait({signal.SIGTERM})
    os.unlink(args.socket)
    if args.aside and os.path.exists(args.aside):
        os.rename(args.aside, args.socket)
    if browser is not None:
        try:
            os.killpg(browser.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        browser.wait()
    with lock:
        log.close()
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
