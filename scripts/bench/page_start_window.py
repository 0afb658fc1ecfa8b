#!/usr/bin/python3
"""The window half of scripts/bench/page-start: starts the real application's window (the window
probe: run_app over a GTK shell whose page it runs scripts in) on a fresh home again and again,
on the display and session bus it is given, and prints the medians of the page's own first paint,
of the time from the start of the process to it, and the idle PSS of the application with its
child processes (WebKit's web and network processes), read once they are idle and 10 s after the
start at the earliest, the web process's parted by what its mappings hold. PSS parts each page
among every process on the machine that maps it, so it falls as other programs load the same
libraries; as root it also prints the pages the processes hold together, each counted once,
which does not. Each start of the window is paired with one of a bare WebKitGTK view painting a
one-line page (tavlin-bench-bare-view), the two in turn, whichever went first going second in the
next round, timed alike: the ratio of the two is what the application and its page add.

Usage: page_start_window.py <tavlin-bench-window-probe> <tavlin-bench-bare-view> [starts]"""

import importlib.machinery
import importlib.util
import os
import statistics
import struct
import subprocess
import sys
import time

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests")
sys.path.insert(0, os.path.join(TESTS, "support"))
sys.path.insert(0, os.path.join(TESTS, "e2e"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR
from desktop_session import wait_until  # noqa: E402


def load_window_probe():
    """The window tests' driver of the probe (tests/e2e/window_probe, a script without a suffix)."""
    path = os.path.join(TESTS, "e2e", "window_probe")
    loader = importlib.machinery.SourceFileLoader("window_probe", path)
    found = importlib.util.spec_from_loader("window_probe", loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


window_probe = load_window_probe()

# The page's paint entries (ms from the navigation's start) and the navigation's start (ms since
# the epoch); null until the first contentful paint is in.
PAINT = ("const p = Object.fromEntries(performance.getEntriesByType('paint').map(e => [e.name, e.startTime]));"
         " if (p['first-contentful-paint'] === undefined) return null;"
         " return {paint: p['first-paint'] ?? null, contentful: p['first-contentful-paint'], origin: performance.timeOrigin};")

TICKS = os.sysconf("SC_CLK_TCK")


def stat_of(pid):
    """(parent pid, CPU ticks used) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[1]), int(fields[11]) + int(fields[12])


def tree(root):
    """The process and all its descendants: {pid: CPU ticks used}."""
    stats = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            got = stat_of(int(entry))
            if got:
                stats[int(entry)] = got
    found = {root: stats.get(root, (0, 0))[1]}
    grew = True
    while grew:
        grew = False
        for pid, (parent, ticks) in stats.items():
            if parent in found and pid not in found:
                found[pid] = ticks
                grew = True
    return found


def memory_of(pid):
    """(command name, PSS in kB, RSS in kB) of a process, from smaps_rollup; None when it is gone."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
        with open(f"/proc/{pid}/smaps_rollup") as f:
            sizes = dict(line.split()[:2] for line in f if line.startswith(("Pss:", "Rss:")))
        return name, int(sizes["Pss:"]), int(sizes["Rss:"])
    except (OSError, KeyError):
        return None


PAGE = os.sysconf("SC_PAGE_SIZE")


def frames_of(pid):
    """The physical pages a process has mapped (their frame numbers, from pagemap), or None where
    they cannot be read: the kernel shows them to root alone, and zeros to anyone else."""
    spans = []
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                fields = line.split()
                if fields and not fields[0].endswith(":"):
                    start, end = (int(x, 16) for x in fields[0].split("-"))
                    spans.append([start, end, 0])
                elif fields and fields[0] == "Rss:" and spans:
                    spans[-1][2] = int(fields[1])
        frames = set()
        with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
            for start, end, rss in spans:
                if rss == 0:
                    continue
                pagemap.seek(start // PAGE * 8)
                pages = (end - start) // PAGE
                while pages > 0:
                    chunk = min(pages, 65536)
                    for (entry,) in struct.iter_unpack("<Q", pagemap.read(chunk * 8)):
                        if entry >> 63:  # present in memory
                            frames.add(entry & ((1 << 55) - 1))
                    pages -= chunk
    except OSError:
        return None
    return frames if not frames or any(frames) else None


def distinct_kb(pids):
    """The memory the processes hold together, each page counted once however many of them map
    it, in kB; unlike PSS, the same whatever else runs on the machine. None where pagemap hides
    the pages."""
    frames = set()
    for pid in pids:
        got = frames_of(pid)
        if got is None:
            return None
        frames |= got
    return len(frames) * PAGE // 1024


# Where a process's PSS lies, by what its mappings hold: WebKit's and JavaScriptCore's own
# libraries, Mesa's GL (software GL under Xvfb), other files, and memory of no file (the heaps of
# malloc and of JavaScript, the compositor's buffers).
KINDS = ("no file", "WebKit and JSC libraries", "Mesa GL", "other files")


def kind_of(path):
    if not path.startswith("/"):
        return "no file"
    name = os.path.basename(path)
    if "webkit" in name or "javascriptcore" in name:
        return "WebKit and JSC libraries"
    if any(part in name for part in ("dri", "LLVM", "gallium", "mesa", "libGL", "libEGL", "libgbm")):
        return "Mesa GL"
    return "other files"


def kinds_of(pid):
    """{kind: PSS in kB} of a process, from smaps; empty when it is gone."""
    kinds, kind = {}, "no file"
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                fields = line.split()
                if fields and fields[0] == "Pss:":
                    kinds[kind] = kinds.get(kind, 0) + int(fields[1])
                elif fields and not fields[0].endswith(":"):
                    kind = kind_of(fields[5] if len(fields) > 5 else "")
    except OSError:
        return {}
    return kinds


# The memory is read once the tree went idle, and no sooner than this many seconds after its start.
AFTER_START = 10.0


def idle_tree(root, limit=60.0):
    """Waits until the process and its descendants used under 2 % of one CPU over a second; answers
    whether they did within `limit` seconds."""
    deadline = time.monotonic() + limit
    before = sum(tree(root).values())
    while time.monotonic() < deadline:
        time.sleep(1.0)
        now = sum(tree(root).values())
        if now - before <= 0.02 * TICKS:
            return True
        before = now
    return False


def bare_start(bare, home):
    """One start of the bare view on a fresh home: (first contentful paint from the navigation's
    start, from the start of the process to it), in ms."""
    spawned = time.time()
    proc = subprocess.run([bare], env=dict(os.environ, HOME=home), capture_output=True, text=True,
                          timeout=120)
    fields = proc.stdout.split()
    if proc.returncode != 0 or len(fields) != 4 or fields[0] != "paint":
        raise window_probe.Failed(f"the bare view exited {proc.returncode}: {proc.stdout!r} {proc.stderr[-400:]!r}")
    contentful, origin = float(fields[2]), float(fields[3])
    return contentful, origin + contentful - spawned * 1000


def main():
    probe = sys.argv[1]
    bare = sys.argv[2]
    starts = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    bare_contentful, bare_from_spawn, ratios = [], [], []
    work = run_guard.temp_dir("tavlin-bench-window-")
    log = os.path.join(work, "probe.log")
    paints, contentful, from_spawn, totals, resident, idle_all = [], [], [], [], [], True
    distinct = []
    parts, web_parts = {}, {}
    for n in range(starts):
        home = os.path.join(work, f"home-{n}")
        os.makedirs(home)
        bare_home = os.path.join(work, f"bare-home-{n}")
        os.makedirs(bare_home)
        if n % 2:
            got_bare = bare_start(bare, bare_home)
        env = dict(os.environ, HOME=home)
        env.pop("GTK_THEME", None)
        spawned = time.time()
        window = window_probe.Window(probe, env, log)
        try:
            window.until(window_probe.WELCOME, "the welcome screen")
            entries = []
            wait_until(lambda: entries.append(window.eval(PAINT)) or entries[-1],
                       lambda: "the page's paint entries never came")
            got = entries[-1]
            contentful.append(got["contentful"])
            if got["paint"] is not None:
                paints.append(got["paint"])
            from_spawn.append(got["origin"] + got["contentful"] - spawned * 1000)
            idle_all = idle_tree(window.proc.pid) and idle_all
            # A page that settles late (a timer, a view loaded after the first screen) shows by then.
            time.sleep(max(0.0, spawned + AFTER_START - time.time()))
            sizes = [p for p in (memory_of(pid) for pid in tree(window.proc.pid)) if p]
            totals.append(sum(kb for _, kb, _ in sizes))
            resident.append(sum(kb for _, _, kb in sizes))
            together = distinct_kb(list(tree(window.proc.pid)))
            if together is not None:
                distinct.append(together)
            this_start = {}
            for name, kb, _ in sizes:
                this_start[name] = this_start.get(name, 0) + kb
            for name, kb in this_start.items():
                parts.setdefault(name, []).append(kb)
            web = [pid for pid in tree(window.proc.pid) if (memory_of(pid) or ("",))[0].startswith("WebKitWebProces")]
            web_kinds = kinds_of(web[0]) if web else {}
            for kind in KINDS:
                web_parts.setdefault(kind, []).append(web_kinds.get(kind, 0))
            window.quit()
        except BaseException:
            window.kill()
            raise
        if n % 2 == 0:
            got_bare = bare_start(bare, bare_home)
        bare_contentful.append(got_bare[0])
        bare_from_spawn.append(got_bare[1])
        ratios.append(from_spawn[-1] / got_bare[1])
    print(f"The real window, {starts} starts on a fresh home each (tavlin-bench-window-probe: run_app over "
          f"the GTK shell, WebKitGTK, Xvfb):")
    if paints:
        print(f"  first paint            median {statistics.median(paints):.0f} ms")
    else:
        print("  first paint            (WebKit gives no first-paint entry)")
    print(f"  first contentful paint median {statistics.median(contentful):.0f} ms   slowest {max(contentful):.0f} ms"
          "   (from the navigation's start; goal: 1000 ms)")
    print(f"  process start to it    median {statistics.median(from_spawn):.0f} ms   slowest {max(from_spawn):.0f} ms")
    print(f"  the bare view (tavlin-bench-bare-view, one line, {starts} starts between the window's):")
    print(f"    first contentful paint median {statistics.median(bare_contentful):.0f} ms   slowest {max(bare_contentful):.0f} ms")
    print(f"    process start to it    median {statistics.median(bare_from_spawn):.0f} ms   slowest {max(bare_from_spawn):.0f} ms")
    print(f"  process start to first contentful paint, the window over the bare view: "
          f"{statistics.median(from_spawn) / statistics.median(bare_from_spawn):.2f}x the medians, "
          f"{statistics.median(ratios):.2f}x the median of each round's   (goal: 1.1x)")
    print(f"  idle PSS, the application with its child processes: median {statistics.median(totals) / 1024:.1f} MiB"
          f" (least {min(totals) / 1024:.1f}, most {max(totals) / 1024:.1f})"
          + ("" if idle_all else "   (not all of them went idle within 60 s)"))
    print(f"    (PSS shares each page among the processes mapping it, on the whole machine; their RSS: median "
          f"{statistics.median(resident) / 1024:.1f} MiB)")
    if distinct:
        print(f"    (the pages they hold, each counted once: median {statistics.median(distinct) / 1024:.1f} MiB"
              f" (least {min(distinct) / 1024:.1f}, most {max(distinct) / 1024:.1f}), which other programs do not move)")
    for name, kbs in sorted(parts.items(), key=lambda p: -statistics.median(p[1])):
        print(f"    {name:<18} median {statistics.median(kbs) / 1024:6.1f} MiB")
    print("  the web process's PSS by what its mappings hold:")
    for kind in KINDS:
        print(f"    {kind:<26} median {statistics.median(web_parts[kind]) / 1024:6.1f} MiB")
    run_guard.remove_tree(work)


if __name__ == "__main__":
    try:
        main()
    except window_probe.Failed as failure:
        print(f"page_start_window: FAILED: {failure}")
        sys.exit(1)
