#!/usr/bin/python3
"""A minimal askpass client for the SSH suites: what the askpass command mode does, so the suites
can give ssh-add and ssh an askpass program before that mode is reachable from them. Sends the
token and the prompt (without line breaks) to TAVLIN_ASKPASS_SOCKET and prints the secret of a
"1" answer; anything else exits 1 with nothing printed."""

import os
import socket
import sys


def main():
    if len(sys.argv) != 2:
        return 1
    prompt = sys.argv[1].replace("\r", "").replace("\n", "")
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(120)
            s.connect(os.environ["TAVLIN_ASKPASS_SOCKET"])
            s.sendall(os.environ["TAVLIN_ASKPASS_TOKEN"].encode() + b"\n" + prompt.encode() + b"\n")
            answer = b""
            while True:
                piece = s.recv(4096)
                if not piece:
                    break
                answer += piece
    except (OSError, KeyError):
        return 1
    if not answer.startswith(b"1"):
        return 1
    sys.stdout.buffer.write(answer[1:] + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
