"""The guard every Python test imports before anything else it runs.

On import, HOME, the XDG folders and TMPDIR move to a run folder of this process's own under the
build tree (TAVLIN_TEST_RUNS names the folder of run folders; CTest sets it, else build/test-runs
of the source tree), removed when the process ends; so whatever the test or a program it starts
writes or deletes "in the home" reaches only that folder. A process started with HOME unset,
empty, "/" or the passwd home stops before any test: whoever started it has not given it a
throw-away home (scripts/test and the CTest entries do).

Inside tests/e2e/ssh/fixture the command runs as a login user whose passwd home is a tmpfs of the
fixture's own mount namespace (recorded in TAVLIN_TEST_OUTER_MNT_NS); there HOME and TMPDIR stay
as the fixture gave them.

Run as a program, `run_guard.py COMMAND [ARG...]` runs a test that is neither Python nor a gtest
program (the Node tests) in such a run folder.

It is also the one way Python tests make temporary folders (temp_dir), delete folders
(remove_tree: only inside the temporary folders and the build tree, never "/", the passwd home or
a folder holding it, never across a mount), tell a namespace of their own (namespace_inode,
left_namespace), name keyring items (key_service) and check that they are on the private keyring
bus of tests/run-with-keyring (keyring_bus_refusal).
"""

import atexit
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = os.path.dirname(TESTS)


def passwd_home():
    """The home folder of this user's passwd entry, resolved; None when there is none."""
    try:
        home = pwd.getpwuid(os.geteuid()).pw_dir
    except KeyError:
        return None
    return os.path.realpath(home) if home.startswith("/") else None


def within(inner, outer):
    """Whether the resolved path `inner` lies inside `outer` or is it."""
    return inner == outer or inner.startswith(outer.rstrip("/") + "/")


def home_refusal(home, throwaway=False):
    """Why a test process may not run with `home` as its HOME; None when it may. `throwaway` says
    the passwd home is a fixture's own."""
    if not home:
        return "HOME is unset or empty, which the program reads as the passwd home"
    if not home.startswith("/"):
        return f"HOME {home!r} is not an absolute path"
    resolved = os.path.realpath(home)
    if resolved == "/":
        return 'HOME is "/"'
    if not throwaway and resolved == passwd_home():
        return f"HOME {home!r} is the passwd home"
    return None


def namespace_inode(kind):
    """The inode of /proc/self/ns/<kind> ("mnt", "net"); None when it cannot be read."""
    try:
        return os.stat(f"/proc/self/ns/{kind}").st_ino
    except OSError:
        return None


def left_namespace(kind, recorded):
    """Whether this process is in another namespace of `kind` than the one whose inode `recorded`
    (taken before unshare) names. Not a number, or the same namespace: False."""
    try:
        before = int(recorded)
    except (TypeError, ValueError):
        return False
    now = namespace_inode(kind)
    return before > 0 and now is not None and now != before


def mounts():
    """(mount point, file system type) of each line of /proc/self/mountinfo."""
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields, _, rest = line.partition(" - ")
            point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), fields.split()[4])
            found.append((point, rest.split()[0]))
    return found


def fixture_home(home):
    """Whether `home` is the throw-away home of tests/e2e/ssh/fixture: this process has left the
    mount namespace the fixture recorded, and `home` is on a tmpfs."""
    if not home or not left_namespace("mnt", os.environ.get("TAVLIN_TEST_OUTER_MNT_NS")):
        return False
    resolved = os.path.realpath(home)
    holding = [m for m in mounts() if within(resolved, m[0])]
    return bool(holding) and max(holding, key=lambda m: len(m[0]))[1] == "tmpfs"


def removal_roots():
    """The folders a test may delete inside of (/tmp, TMPDIR, the run folders and the build tree),
    and of those the ones never deleted themselves (all but this process's own TMPDIR and run
    folder). A root that is "/" or holds the passwd home does not count."""
    home = passwd_home()
    inside, kept = [], []
    for name, keep in (("/tmp", True), ("TMPDIR", False), ("TAVLIN_TEST_RUNS", True), ("TAVLIN_TEST_RUN_DIR", False),
                       ("TAVLIN_TEST_BUILD_DIR", True)):
        root = name if name.startswith("/") else os.environ.get(name, "")
        if not root.startswith("/"):
            continue
        resolved = os.path.realpath(root)
        if resolved != "/" and not (home and within(home, resolved)):
            inside.append(resolved)
            if keep:
                kept.append(resolved)
    return inside, kept


def removal_refusal(path):
    """Why a test may not delete `path` with everything in it; None when it may. A link in the
    last place goes itself, not what it points at."""
    if not os.path.isabs(path):
        return f"{path!r} is not an absolute path"
    normal = os.path.normpath(path)
    name = os.path.basename(normal)
    if name in ("", ".", ".."):
        return f"{path!r} names no folder of its own"
    target = os.path.join(os.path.realpath(os.path.dirname(normal)), name)
    # A link that leads to a folder kept goes no more than the folder: a run folder's short name
    # leads into the build tree.
    resolved = os.path.realpath(target)

    def holds(kept_root):
        return within(kept_root, target) or within(kept_root, resolved)

    home = passwd_home()
    if home and holds(home):
        return f"{target!r} is or holds the passwd home"
    inside, kept = removal_roots()
    for root in kept:
        if holds(root):
            return f"{target!r} is or holds {root}"
    if not any(within(target, root) and target != root for root in inside):
        return f"{target!r} is outside the temporary folders and the build tree"
    try:
        own = os.lstat(target)
    except FileNotFoundError:
        return None
    for point, _ in mounts():
        if within(point, target):
            return f"a mount at {point!r} lies in {target!r}"
    if os.lstat(os.path.dirname(target)).st_dev != own.st_dev:
        return f"{target!r} is on another file system than its folder"
    if os.path.isdir(target) and not os.path.islink(target):
        for folder, dirs, files in os.walk(target):
            for entry in dirs + files:
                entry_path = os.path.join(folder, entry)
                if os.lstat(entry_path).st_dev != own.st_dev:
                    return f"{entry_path!r} is on another file system than {target!r}"
    return None


def remove_tree(path):
    """Deletes `path` with everything in it when removal_refusal() allows it; raises otherwise
    (nothing is deleted then)."""
    refused = removal_refusal(path)
    if refused:
        raise RuntimeError(f"not removed: {refused}")
    if os.path.islink(path) or (os.path.exists(path) and not os.path.isdir(path)):
        os.unlink(path)
        return
    # A child of the test that is still ending may add an entry while the folder goes.
    for attempt in range(3):
        try:
            shutil.rmtree(path)
            return
        except FileNotFoundError:
            return
        except OSError:
            if attempt == 2:
                raise
            time.sleep(0.1)


def temp_dir(prefix):
    """A fresh folder under TMPDIR; raises (and so stops the test) when it cannot be made."""
    return tempfile.mkdtemp(prefix=prefix, dir=os.environ["TMPDIR"])


def key_service(service):
    """The service name the test builds file keyring items of `service` under."""
    return service + os.environ.get("TAVLIN_TEST_KEY_SERVICE_SUFFIX", "")


def keyring_bus_refusal():
    """Why a keyring test may not use the session bus: it is not the private bus
    tests/run-with-keyring started (its id is not TAVLIN_TEST_KEYRING_BUS_ID); None when it is."""
    recorded = os.environ.get("TAVLIN_TEST_KEYRING_BUS_ID")
    if not recorded:
        return "TAVLIN_TEST_KEYRING_BUS_ID is not set: not under tests/run-with-keyring"
    answer = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetId"],
                            capture_output=True, text=True, timeout=10)
    seen = answer.stdout.strip().removeprefix("('").removesuffix("',)")
    if answer.returncode != 0 or seen != recorded:
        return f"the session bus is {seen or answer.stderr.strip()!r}, not the private bus {recorded} of run-with-keyring"
    return None


def need_private_keyring(test):
    """For a unittest case that uses the Secret Service: skips it outside tests/run-with-keyring,
    and fails it there when the session bus is not that script's private one."""
    if os.environ.get("TAVLIN_TEST_KEYRING") != "1":
        test.skipTest("needs the private keyring of run-with-keyring")
    refused = keyring_bus_refusal()
    if refused:
        test.fail(refused)


def _point_xdg_into(home):
    os.environ.update({"XDG_CONFIG_HOME": os.path.join(home, ".config"),
                       "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
                       "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                       "XDG_STATE_HOME": os.path.join(home, ".local", "state")})


def _guard():
    """Moves this process into a run folder of its own; answers it (None inside the fixture)."""
    home = os.environ.get("HOME", "")
    throwaway = fixture_home(home)
    refused = home_refusal(home, throwaway)
    if refused:
        sys.exit(f"test guard: {refused}; no test runs (start tests with HOME in a throw-away folder, "
                 "as scripts/test does)")
    # Items the tests put in a keyring never take the names the program's own items have.
    os.environ.setdefault("TAVLIN_TEST_KEY_SERVICE_SUFFIX", ".test")
    if throwaway:
        _point_xdg_into(home)
        return None
    given = os.environ.get("TAVLIN_TEST_RUNS", "")
    root = given if given.startswith("/") else os.path.join(SOURCE, "build", "test-runs")
    os.environ.setdefault("TAVLIN_TEST_BUILD_DIR", os.path.dirname(root))
    os.makedirs(root, exist_ok=True)
    real = tempfile.mkdtemp(prefix="py-", dir=root)
    # Other users (a test's login made for sudo, a mode started as nobody) may pass through the run
    # folder to a scratch folder in its tmp they were given, but list nothing.
    for part, mode in (("home", 0o700), ("tmp", 0o711), ("runtime", 0o700)):
        os.mkdir(os.path.join(real, part))
        os.chmod(os.path.join(real, part), mode)
    # The process names its run folder through a short link in /tmp: a socket under HOME must fit
    # sun_path's 108 bytes wherever the tree is checked out.
    alias_dir = tempfile.mkdtemp(prefix="tvr-", dir="/tmp")
    for folder in (real, alias_dir):
        os.chmod(folder, 0o711)
    run = os.path.join(alias_dir, "r")
    os.symlink(real, run)
    os.environ.update({"TAVLIN_TEST_RUNS": root, "TAVLIN_TEST_RUN_DIR": run, "HOME": os.path.join(run, "home"),
                       "XDG_RUNTIME_DIR": os.path.join(run, "runtime"), "TMPDIR": os.path.join(run, "tmp")})
    _point_xdg_into(os.environ["HOME"])
    tempfile.tempdir = os.environ["TMPDIR"]
    owner = os.getpid()

    def remove_run():
        # A forked child that ends through sys.exit must not take its parent's folder.
        if os.getpid() == owner:
            try:
                remove_tree(real)
                os.unlink(run)
                os.rmdir(alias_dir)
            except (RuntimeError, OSError) as e:
                print(f"test guard: the run folder stays: {e}", file=sys.stderr)

    atexit.register(remove_run)
    return run


RUN = _guard()

if __name__ == "__main__":
    # run_guard.py COMMAND [ARG...]: a test that is neither Python nor a gtest program runs in this
    # run folder; the folder goes when it ends.
    if len(sys.argv) < 2:
        sys.exit("usage: run_guard.py COMMAND [ARG...]")
    sys.exit(subprocess.run(sys.argv[1:]).returncode)
