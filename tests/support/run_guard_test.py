"""The Python test guard (run_guard.py) and that every CTest entry runs under a guard.

Usage: run_guard_test.py <build folder> [unittest arguments]
Runs as root (the mount case makes a mount namespace of its own).
"""

import json
import os
import pwd
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_guard  # noqa: E402

BUILD = None
TESTS = os.path.dirname(HERE)


class GuardTest(unittest.TestCase):
    def test_the_process_runs_in_a_run_folder_of_its_own(self):
        run = run_guard.RUN
        # The run folder lies in the build tree, named through a short link.
        self.assertTrue(run and run_guard.within(os.path.realpath(run), os.path.realpath(os.environ["TAVLIN_TEST_RUNS"])),
                        run)
        self.assertLessEqual(len(os.path.join(run, "home", ".local/share/ai.tavlin.vault/agent-bridge.sock")), 80)
        self.assertEqual(os.environ["HOME"], os.path.join(run, "home"))
        self.assertEqual(os.environ["TMPDIR"], os.path.join(run, "tmp"))
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            self.assertTrue(run_guard.within(os.environ[name], os.environ["HOME"]), name)
        self.assertEqual(os.stat(os.environ["XDG_RUNTIME_DIR"]).st_mode & 0o777, 0o700)
        self.assertEqual(os.environ["TAVLIN_TEST_KEY_SERVICE_SUFFIX"], ".test")

    def test_a_home_that_is_the_persons_or_none_is_refused(self):
        home = pwd.getpwuid(os.geteuid()).pw_dir
        link = os.path.join(run_guard.temp_dir("guard-"), "home-link")
        os.symlink(home, link)
        cases = [("", False, True), ("relative/home", False, True), ("/", False, True), ("/tmp/..", False, True),
                 (home, False, True), (home + "/", False, True), (link, False, True),
                 (os.path.dirname(link), False, False), (home, True, False), ("/", True, True)]
        for given, throwaway, refused in cases:
            with self.subTest(home=given, throwaway=throwaway):
                self.assertEqual(run_guard.home_refusal(given, throwaway) is not None, refused)

    def test_a_test_started_with_the_passwd_home_stops_before_it_runs(self):
        home = pwd.getpwuid(os.geteuid()).pw_dir
        for given in (home, "/", ""):
            with self.subTest(home=given):
                env = dict(os.environ, HOME=given)
                done = subprocess.run([sys.executable, "-c", "import run_guard; print('went on')"], cwd=HERE,
                                      env=env, capture_output=True, text=True, timeout=30)
                self.assertNotEqual(done.returncode, 0)
                self.assertNotIn("went on", done.stdout)
                self.assertIn("test guard: HOME", done.stderr)

    def test_a_namespace_is_left_only_for_another_inode(self):
        own = run_guard.namespace_inode("mnt")
        self.assertFalse(run_guard.left_namespace("mnt", str(own)))
        for recorded in (None, "", "0", "mnt", "12x"):
            self.assertFalse(run_guard.left_namespace("mnt", recorded), recorded)
        self.assertTrue(run_guard.left_namespace("mnt", str(own + 1)))
        self.assertFalse(run_guard.fixture_home(os.environ["HOME"]))


class RemoveTreeTest(unittest.TestCase):
    def setUp(self):
        self.scratch = run_guard.temp_dir("remove-")
        self.addCleanup(run_guard.remove_tree, self.scratch)

    def kept_folder(self):
        """A folder of its own holding a sentinel file, which no removal may reach."""
        kept = run_guard.temp_dir("kept-")
        self.addCleanup(run_guard.remove_tree, kept)
        with open(os.path.join(kept, "sentinel"), "w") as f:
            f.write("kept")
        return kept

    def assert_kept(self, kept):
        with open(os.path.join(kept, "sentinel")) as f:
            self.assertEqual(f.read(), "kept")

    def test_what_is_not_inside_a_temporary_folder_or_the_build_tree_is_refused(self):
        home = pwd.getpwuid(os.geteuid()).pw_dir
        os.symlink("/usr", os.path.join(self.scratch, "up"))
        runs = os.environ["TAVLIN_TEST_RUNS"]
        for path in ("relative/folder", "/", "/tmp", "/tmp/", runs, os.path.dirname(runs), home,
                     os.path.dirname(home), "/usr/share/doc", os.path.join(self.scratch, "up", "share")):
            with self.subTest(path=path):
                self.assertIsNotNone(run_guard.removal_refusal(path))
                with self.assertRaises(RuntimeError):
                    run_guard.remove_tree(path)
        self.assertTrue(os.path.isdir("/usr/share"))

    def test_a_link_goes_not_what_it_points_at(self):
        kept = self.kept_folder()
        tree = os.path.join(self.scratch, "tree")
        os.makedirs(os.path.join(tree, "a"))
        os.symlink(kept, os.path.join(tree, "a", "outside"))
        os.symlink(kept, os.path.join(self.scratch, "link"))
        run_guard.remove_tree(os.path.join(self.scratch, "link"))
        run_guard.remove_tree(tree)
        run_guard.remove_tree(os.path.join(self.scratch, "never-made"))
        self.assertFalse(os.path.lexists(os.path.join(self.scratch, "link")))
        self.assertFalse(os.path.exists(tree))
        self.assert_kept(kept)

    def test_a_folder_holding_a_mount_is_refused_whole(self):
        bound = self.kept_folder()
        tree = os.path.join(self.scratch, "tree")
        os.makedirs(os.path.join(tree, "inner"))
        check = ("import sys, run_guard\n"
                 "refused = run_guard.removal_refusal(sys.argv[1])\n"
                 "try:\n    run_guard.remove_tree(sys.argv[1])\nexcept RuntimeError:\n    pass\n"
                 "print(refused)\n")
        for mount in (["--bind", bound], ["-t", "tmpfs", "tmpfs"]):
            with self.subTest(mount=mount[0]):
                done = subprocess.run(
                    ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-ec",
                     'mount "$@" "$T/inner" && exec /usr/bin/python3 -c "$C" "$T"', "sh"] + mount,
                    cwd=HERE, env=dict(os.environ, T=tree, C=check), capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("a mount at", done.stdout)
                self.assertTrue(os.path.isdir(os.path.join(tree, "inner")))
        self.assert_kept(bound)


def guarded_script(path):
    """Whether the Python script at `path` imports the guard."""
    with open(path, errors="replace") as f:
        return any(line.startswith("import run_guard") for line in f)


def python_script(path):
    if path.endswith(".py"):
        return True
    try:
        with open(path, "rb") as f:
            first = f.readline(200)
    except OSError:
        return False
    return first.startswith(b"#!") and b"python" in first


class EveryEntryTest(unittest.TestCase):
    """Each CTest entry runs its Python scripts with the guard imported, its gtest programs with the
    guard linked, and anything else (the Node tests) through run_guard.py."""

    def test_every_entry_runs_under_a_guard(self):
        listed = subprocess.run(["ctest", "--show-only=json-v1", "--test-dir", BUILD], capture_output=True,
                                text=True, timeout=120, check=True)
        entries = json.loads(listed.stdout)["tests"]
        self.assertGreater(len(entries), 100)
        unguarded = []
        guard_linked = {}
        for entry in entries:
            words = entry.get("command", [])
            properties = {p["name"]: p["value"] for p in entry.get("properties", [])}
            where = properties.get("WORKING_DIRECTORY", BUILD)
            guards, bare = [], []
            # A shell script given as one word names its programs inside it.
            words = [part for word in words for part in (word.split() if "\n" in word else [word])]
            for i, word in enumerate(words):
                if os.path.basename(word) == "run_guard.py":
                    guards.append(True)
                elif i > 0 and words[i - 1] == "-m" and word == "unittest":
                    modules = [w for w in words[i + 1:] if not w.startswith("-")]
                    guards += [guarded_script(os.path.join(where, m + ".py")) for m in modules]
                elif word.startswith(TESTS) and os.path.isfile(word) and (
                        python_script(word) or (i > 0 and os.path.basename(words[i - 1]).startswith("python"))):
                    guards.append(guarded_script(word))
                elif word.startswith(BUILD) and os.path.isfile(word) and os.access(word, os.X_OK) and \
                        os.path.basename(word).startswith("tavlin_"):
                    if word not in guard_linked:
                        with open(word, "rb") as f:
                            program = f.read()
                        # Only a gtest program runs tests; a helper program (a recording fake) none.
                        guard_linked[word] = b"test guard: " in program if b"gtest_filter" in program else None
                    if guard_linked[word] is not None:
                        guards.append(guard_linked[word])
                elif word.endswith(".mjs"):
                    bare.append(word)
            uses_runner = any(os.path.basename(w) == "run_guard.py" for w in words)
            cmake_script = os.path.basename(words[0]) == "cmake" if words else False
            if cmake_script:
                continue
            if not guards or not all(guards) or (bare and not uses_runner):
                unguarded.append(entry["name"])
        self.assertEqual(unguarded, [])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
