"""A slice of the suite run where a test that reached the person's files would change them.

Usage: sentinel_home_check.py <tavlin_tests> <tavlin-headless>

Two folders of sentinel files stand for the person's: one is HOME (with the XDG folders,
XDG_RUNTIME_DIR and TMPDIR inside it), the other the passwd home, bound over /etc/passwd's entry of
this user in a mount namespace of the check's own (as root). There the unit suites that keep files
in the home and a whole-program test run; afterwards every sentinel must be byte for byte what it
was, with its mode, and nothing may have been added or removed in either folder. Both programs
must also refuse to start a test with the passwd home as HOME, and the run folders of the slice
must be gone.
"""

import hashlib
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_guard  # noqa: E402

# Suites whose code keeps, reads or deletes files in the home, in its temporary folder or in the
# keyring's place; the ones that run only under a wrapper are left out (they would skip here).
SLICE = ":".join([
    "State*", "Diag*", "AgentTools*", "Paths.*", "Registry*", "Update*", "LocalVault*", "DeviceVault*",
    "DeviceFile*", "History*", "ShareHistory*", "LocalItems*", "Files*", "PrivateDir*", "WrapperDir*",
    "RunConfig*", "BridgeSettings*", "ToolCache*", "FileLock*", "Pairing*", "DeviceKey*", "TestGuard.*",
    "GuardedRemove.*", "TempHome*",
]) + "-" + ":".join(["UpdateFeedServer.*", "DeviceKeyKeyring.*"])
WHOLE_PROGRAM = os.path.join(os.path.dirname(HERE), "e2e", "own_files_headless_test.py")

SENTINELS = {
    ".local/share/ai.tavlin.vault/state.json": b'{"device": {"device_id": "sentinel"}}\n',
    ".local/share/ai.tavlin.vault/device-only.vault": bytes(range(256)) * 4,
    ".local/share/ai.tavlin.vault/agent-access.vault": b"\x00sentinel\xff",
    ".local/share/ai.tavlin.vault/device-only-files/0123456789abcdef0123456789abcdef": b"sealed sentinel",
    ".local/share/ai.tavlin.vault/agent-channel.json": b'{"pid":1,"port":1,"v":1}',
    ".local/state/ai.tavlin.vault/tavlin-vault.log": b"2026-01-01T00:00:00Z sentinel\n",
    ".cache/ai.tavlin.vault/open-files/report.pdf": b"%PDF sentinel",
    ".ssh/config": b"Host *\n  User sentinel\n",
    ".ssh/known_hosts": b"[127.0.0.1]:22 ssh-ed25519 AAAAsentinel\n",
    ".ssh/authorized_keys": b"ssh-ed25519 AAAAsentinel sentinel\n",
    ".config/autostart/tavlin-vault.desktop": b"[Desktop Entry]\nName=sentinel\n",
    ".claude.json": b'{"sentinel": true}\n',
    ".gitconfig": b"[user]\n\tname = sentinel\n",
    "x.deb": b"!<arch>\nsentinel",
    "tmp/tavlin-sentinel/file": b"sentinel in TMPDIR",
    "runtime/tavlin-vault/door.sock": b"sentinel",
}


def fill(root):
    for relative, content in SENTINELS.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, 0o600)
    os.symlink(".ssh/config", os.path.join(root, "config-link"))
    os.chmod(os.path.join(root, "runtime"), 0o700)


def snapshot(root):
    """Every entry under `root`: its kind, mode and content (a file's digest, a link's target)."""
    seen = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            if os.path.islink(path):
                what = "link " + os.readlink(path)
            elif os.path.isdir(path):
                what = "folder"
            else:
                with open(path, "rb") as f:
                    what = "file " + hashlib.sha256(f.read()).hexdigest()
            seen[os.path.relpath(path, root)] = (what, st.st_mode)
    return seen


def changes(before, after):
    out = [f"removed {p}" for p in sorted(before.keys() - after.keys())]
    out += [f"added {p}" for p in sorted(after.keys() - before.keys())]
    out += [f"changed {p}" for p in sorted(before.keys() & after.keys()) if before[p] != after[p]]
    return out


def passwd_with_home(home):
    """/etc/passwd with this user's home folder replaced by `home`."""
    uid = str(os.geteuid())
    lines = []
    with open("/etc/passwd") as f:
        for line in f:
            fields = line.rstrip("\n").split(":")
            if len(fields) == 7 and fields[2] == uid:
                fields[5] = home
            lines.append(":".join(fields) + "\n")
    return "".join(lines)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    if os.geteuid() != 0:
        sys.exit("runs as root only (it binds a passwd file in a mount namespace of its own)")
    tests, headless = (os.path.abspath(a) for a in sys.argv[1:])
    run = run_guard.RUN
    home = os.path.join(run, "sentinel-home")
    passwd_home = os.path.join(run, "sentinel-passwd-home")
    runs = os.path.join(run, "runs")
    for root in (home, passwd_home):
        fill(root)
    os.mkdir(runs)
    passwd = os.path.join(run, "passwd")
    with open(passwd, "w") as f:
        f.write(passwd_with_home(passwd_home))
    before = {root: snapshot(root) for root in (home, passwd_home)}

    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
               XDG_CACHE_HOME=f"{home}/.cache", XDG_STATE_HOME=f"{home}/.local/state",
               XDG_RUNTIME_DIR=f"{home}/runtime", TMPDIR=f"{home}/tmp", TAVLIN_TEST_RUNS=runs)
    for name in ("TAVLIN_TEST_RUN_DIR", "TAVLIN_TEST_KEY_SERVICE_SUFFIX"):
        env.pop(name, None)

    def in_namespace(command, **changed):
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                               'mount --bind "$0" /etc/passwd && exec "$@"', passwd] + command,
                              env=dict(env, **changed), capture_output=True, text=True, timeout=600)

    failures = []
    suite = in_namespace([tests, f"--gtest_filter={SLICE}"])
    ran = re.search(r"\[  PASSED  \] (\d+) tests?", suite.stdout)
    if suite.returncode != 0 or not ran or int(ran.group(1)) < 100:
        failures.append(f"the unit slice did not pass (status {suite.returncode}):\n{suite.stdout[-4000:]}\n"
                        f"{suite.stderr[-2000:]}")
    whole = in_namespace([sys.executable, WHOLE_PROGRAM, headless])
    if whole.returncode != 0:
        failures.append(f"{os.path.basename(WHOLE_PROGRAM)} did not pass:\n{whole.stderr[-4000:]}")
    for name, command in (("tavlin_tests", [tests, "--gtest_filter=TestGuard.*"]),
                          ("the whole-program test", [sys.executable, WHOLE_PROGRAM, headless])):
        refused = in_namespace(command, HOME=passwd_home)
        if refused.returncode == 0 or "test guard: HOME" not in refused.stderr or "[ RUN" in refused.stdout:
            failures.append(f"{name} started with the passwd home as HOME:\n{refused.stdout[-2000:]}\n"
                            f"{refused.stderr[-2000:]}")

    for root, was in before.items():
        for change in changes(was, snapshot(root)):
            failures.append(f"{os.path.basename(root)}: {change}")
    left = os.listdir(runs)
    if left:
        failures.append(f"run folders left: {left}")
    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        return 1
    print(f"{ran.group(1)} unit tests and {os.path.basename(WHOLE_PROGRAM)} left every sentinel as it was")
    return 0


if __name__ == "__main__":
    sys.exit(main())
