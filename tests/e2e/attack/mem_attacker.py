"""A thief among the person's processes: it watches /proc in a tight loop, opens the memory (and
memory map) of every process whose name starts with "tavlin" the moment it can, keeps what it
opened, and reads everything it can reach through it again and again, looking for canaries.

Usage: mem_attacker.py CANARY [CANARY...]
Prints "ready" once it watches; runs until its standard input ends, then prints one JSON line:
  {"opened": [names of processes whose memory it opened], "found": {canary: [names it was read from]}}
"""

import json
import os
import select
import sys
import time

# Larger mappings are the sanitizer's shadow and reserved ranges, never a heap worth reading.
LARGEST = 256 << 20
CHUNK = 1 << 20
# Seconds a new process is watched for becoming one of ours.
WATCHED = 30.0


def name_of(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
        return stat[stat.index(b"(") + 1:stat.rindex(b")")].decode(errors="replace")
    except (OSError, ValueError):
        return None


def regions(maps_fd):
    os.lseek(maps_fd, 0, os.SEEK_SET)
    text = b""
    while True:
        piece = os.read(maps_fd, 1 << 16)
        if not piece:
            break
        text += piece
    for line in text.decode(errors="replace").splitlines():
        fields = line.split()
        if len(fields) < 2 or not fields[1].startswith("r"):
            continue
        start, end = (int(x, 16) for x in fields[0].split("-"))
        if end - start <= LARGEST and not line.endswith("[vvar]"):
            yield start, end


def read_all(opened, canaries, found):
    for pid, (name, mem_fd, maps_fd) in list(opened.items()):
        try:
            spans = list(regions(maps_fd))
        except OSError:
            spans = []
        for start, end in spans:
            at = start
            while at < end:
                try:
                    data = os.pread(mem_fd, min(CHUNK, end - at), at)
                except OSError:
                    break
                if not data:
                    break
                for canary in canaries:
                    if canary in data:
                        found.setdefault(canary.decode(), set()).add(name)
                at += len(data)


def main():
    canaries = [c.encode() for c in sys.argv[1:]]
    me = os.getpid()
    opened, found = {}, {}
    # When each pid was first seen: a process is watched for its exec into one of ours for a while,
    # then left alone, so that every round stays short.
    first_seen = {}
    rounds = 0
    while True:
        now = time.monotonic()
        fresh = False
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            pid = int(entry)
            if pid == me or pid in opened or now - first_seen.setdefault(pid, now) > WATCHED:
                continue
            name = name_of(pid)
            if not name or not name.startswith("tavlin"):
                continue
            try:
                mem_fd = os.open(f"/proc/{pid}/mem", os.O_RDONLY)
            except OSError:
                continue  # closed now; tried again next round
            try:
                maps_fd = os.open(f"/proc/{pid}/maps", os.O_RDONLY)
            except OSError:
                os.close(mem_fd)
                continue
            opened[pid] = (name, mem_fd, maps_fd)
            fresh = True
        rounds += 1
        if rounds == 1:
            print("ready", flush=True)
        # Reading is slow; the watch for new processes goes on between reads.
        if fresh or rounds % 20 == 0:
            read_all(opened, canaries, found)
        if select.select([sys.stdin], [], [], 0)[0] and not sys.stdin.buffer.read1(4096):
            break
    read_all(opened, canaries, found)
    print(json.dumps({"opened": sorted({name for name, _, _ in opened.values()}),
                      "found": {k: sorted(v) for k, v in found.items()}}), flush=True)


if __name__ == "__main__":
    main()
