"""The ssh-wrapper mode as its shims start it: golden argv tables over recording fakes.

Usage: wrapper_mode_test.py TAVLIN_VAULT RECORDING_FAKE

Each fake (a copy of RECORDING_FAKE named ssh, scp, sftp or rsync) appends its argv[0], arguments
and environment to a record file; no sshd is needed.
"""
import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

BINARY = None
FAKE = None

UNAVAILABLE = ("tavlin: ssh: ssh_wrapper_unavailable: this computer could not prepare a safe ssh for this "
               "command, so nothing was started\n")
NOT_CHECKED = ("tavlin: ssh: ssh_setting_not_checked: a setting here names ssh by its full path in a way that "
               "Tavlin Zuzid can't check, so this login was not started. In GIT_SSH_COMMAND, core.sshCommand "
               "(also in a file that git includes, or in a template), RSYNC_RSH and rsync's -e, write ssh first, "
               "as just \"ssh\"\n")
READ_ONCE = ("tavlin: ssh: ssh_config_read_once: this ssh's -F is a pipe or an open file's number (like "
             "/dev/fd/63), which can be read only once. Tavlin Zuzid checks what ssh would do before it starts, "
             "so ssh itself could be left with no configuration: it was not started. Save the configuration in a "
             "file, and give -F that file\n")
NO_SHARING = ["-o", "ControlMaster=no", "-o", "ControlPath=none", "-o", "ControlPersist=no",
              "-o", "VerifyHostKeyDNS=no"]


class Wrapper:
    def __init__(self, test, root_name="root"):
        self.root = run_guard.temp_dir("tvz-wrap-")
        test.addCleanup(run_guard.remove_tree, self.root)
        base = os.path.join(self.root, root_name)
        os.mkdir(base)
        self.dir = os.path.join(base, "tavlin-ssh-wrap-" + "0123456789abcdef")
        os.mkdir(self.dir, 0o700)
        os.chmod(self.dir, 0o700)
        # The fakes stand where a run takes programs from: a folder only root may change, so under
        # the real folder, not through the test guard's short name for it in /tmp.
        self.bin = os.path.join(os.path.realpath(self.root), "bin")
        os.mkdir(self.bin)
        for name in ("ssh", "scp", "sftp", "rsync"):
            shutil.copy(FAKE, os.path.join(self.bin, name))
        self.record = os.path.join(self.root, "record")
        self.env = dict(os.environ)
        for name in ("GIT_SSH", "GIT_SSH_COMMAND", "RSYNC_RSH", "SVN_SSH", "CVS_RSH", "BORG_RSH",
                     "TAVLIN_SSH_WRAP_GIT", "TAVLIN_SSH_WRAP_GIT_VARIANT", "GIT_SSH_VARIANT"):
            self.env.pop(name, None)
        self.env["PATH"] = self.bin + ":/usr/bin:/bin"
        self.env["TAVLIN_FAKE_RECORD"] = self.record

    def shim_of(self, real, tool="ssh"):
        return os.path.join(self.dir, "as-" + hashlib.sha256(real.encode()).hexdigest(), tool)

    def run(self, tool, real, args, directory=None, env=None):
        if os.path.exists(self.record):
            os.unlink(self.record)
        run = subprocess.run([BINARY, "ssh-wrapper", directory or self.dir, tool, real] + args,
                             env=env or self.env, capture_output=True, timeout=60)
        records = []
        if os.path.exists(self.record):
            with open(self.record) as f:
                records = [json.loads(line) for line in f]
        return run.returncode, run.stderr.decode(), records


class SshTool(unittest.TestCase):
    def test_version_alone_asks_no_destination(self):
        w = Wrapper(self)
        real = os.path.join(w.bin, "ssh")
        code, err, records = w.run("ssh", real, ["-V"])
        self.assertEqual((code, err, len(records)), (0, "", 1))
        self.assertEqual(records[0]["args"], ["-V"])
        self.assertEqual(records[0]["argv0"], w.shim_of(real))

    def test_a_destination_is_read_with_ssh_g_then_ssh_runs_as_its_shim(self):
        w = Wrapper(self)
        real = os.path.join(w.bin, "ssh")
        code, err, records = w.run("ssh", real, ["-V", "host"])
        self.assertEqual((code, err), (0, ""))
        self.assertEqual([r["args"] for r in records],
                         [["-G"] + NO_SHARING + ["-V", "host"], NO_SHARING + ["-V", "host"]])
        self.assertEqual(records[1]["argv0"], w.shim_of(real))
        self.assertTrue(records[1]["env"]["PATH"].startswith(w.dir + ":" + w.bin))
        self.assertTrue(records[0]["env"]["PATH"].startswith(w.dir + ":" + w.bin))
        with open(w.shim_of(real)) as f:
            self.assertIn("'ssh-wrapper' '%s' 'ssh' '%s' \"$@\"\n" % (w.dir, real), f.read())

    def test_config_files_read_once_are_refused(self):
        w = Wrapper(self)
        real = os.path.join(w.bin, "ssh")
        fifo = os.path.join(w.root, "fifo")
        os.mkfifo(fifo)
        for args in (["-F", "/dev/fd/63", "host"], ["-F", "/dev/fd/../fd/3", "host"],
                     ["-F", "/proc/self/fd/0", "host"], ["-F", "/dev/stdin", "host"], ["-F", fifo, "host"],
                     ["-F/dev/stdin", "host"], ["host", "-F", "/dev/fd/3"], ["-vF", "/dev/fd/63", "host"]):
            self.assertEqual(w.run("ssh", real, args), (255, READ_ONCE, []), args)

    def test_config_files_ssh_reads_itself_pass(self):
        w = Wrapper(self)
        real = os.path.join(w.bin, "ssh")
        config = os.path.join(w.root, "config")
        with open(config, "w") as f:
            f.write("\n")
        for args in (["-F", "/dev/null", "host"], ["-F", os.path.join(w.root, "missing"), "host"],
                     ["-F" + config, "host"], ["host", "ls", "-F", "/dev/fd/3"], ["--", "host", "-F", "/dev/fd/3"]):
            code, err, records = w.run("ssh", real, args)
            self.assertEqual((code, err, len(records)), (0, "", 2), args)
            self.assertEqual(records[1]["args"], NO_SHARING + args, args)


    def test_an_ssh_that_cannot_say_where_it_connects_is_not_started(self):
        w = Wrapper(self)
        failing = os.path.join(w.root, "failing", "ssh")
        os.mkdir(os.path.dirname(failing))
        with open(failing, "w") as f:
            f.write("#!/bin/sh\necho \"$1\" >> %s.failing\nexit 255\n" % w.record)
        os.chmod(failing, 0o755)
        code, err, _ = w.run("ssh", failing, ["host"])
        self.assertEqual((code, err), (255, "tavlin: ssh: destination_unreadable: ssh -G could not read where "
                                             "this command connects\n"))
        with open(w.record + ".failing") as f:
            self.assertEqual(f.read(), "-G\n")  # only the question ran


class ScpSftpRsync(unittest.TestCase):
    def test_scp_and_sftp_get_the_wrapper_ssh(self):
        w = Wrapper(self)
        scp = os.path.join(w.bin, "scp")
        rows = [
            (["a", "h:b"], ["-S", w.dir + "/ssh", "a", "h:b"]),
            (["-P", "2222", "a", "h:b"], ["-S", w.dir + "/ssh", "-P", "2222", "a", "h:b"]),
            (["-S", "/usr/local/bin/ssh", "a", "h:b"], ["-S", w.shim_of("/usr/local/bin/ssh"), "a", "h:b"]),
            (["-S/usr/local/bin/ssh", "a"], ["-S", w.shim_of("/usr/local/bin/ssh"), "a"]),
            (["-S", "/bin/true", "a"], ["-S", "/bin/true", "a"]),
            (["-S", "ssh", "a"], ["-S", w.shim_of(os.path.join(w.bin, "ssh")), "a"]),
            (["--", "-S", "x"], ["-S", w.dir + "/ssh", "--", "-S", "x"]),
        ]
        for args, expected in rows:
            code, err, records = w.run("scp", scp, args)
            self.assertEqual((code, err, [r["args"] for r in records]), (0, "", [expected]), args)
        code, err, records = w.run("sftp", os.path.join(w.bin, "sftp"), ["-b", "batch", "h"])
        self.assertEqual(records[0]["args"], ["-S", w.dir + "/ssh", "-b", "batch", "h"])

    def test_rsync_remote_shells_are_rewritten(self):
        w = Wrapper(self)
        rsync = os.path.join(w.bin, "rsync")
        rows = [
            (["-e", "ssh -p 2222", "a", "h:b"], ["-e", "ssh -p 2222", "a", "h:b"]),
            (["-e", "/opt/ssh/bin/ssh", "a"], ["-e", w.shim_of("/opt/ssh/bin/ssh"), "a"]),
            (["--rsh=/usr/bin/ssh -p 22", "a"], ["--rsh=" + w.shim_of("/usr/bin/ssh") + " -p 22", "a"]),
            (["--rsh", "/usr/bin/ssh", "a"], ["--rsh", w.shim_of("/usr/bin/ssh"), "a"]),
            (["-e=/opt/ssh/bin/ssh", "a"], ["-e" + w.shim_of("/opt/ssh/bin/ssh"), "a"]),
            (["-ave/opt/ssh/bin/ssh", "a"], ["-ave" + w.shim_of("/opt/ssh/bin/ssh"), "a"]),
            # rsync reads -Be as B's value "e": the next word is an operand, not a remote shell.
            (["-Be", "/usr/bin/ssh", "a"], ["-Be", "/usr/bin/ssh", "a"]),
            (["-e", "ssh -o ProxyCommand=/usr/bin/ssh x", "a"], ["-e", w.dir + "/refused/ssh", "a"]),
            (["--", "-e", "/usr/bin/ssh"], ["--", "-e", "/usr/bin/ssh"]),
        ]
        for args, expected in rows:
            code, err, records = w.run("rsync", rsync, args)
            self.assertEqual((code, err, [r["args"] for r in records]), (0, "", [expected]), args)
            self.assertEqual(records[0]["env"]["RSYNC_RSH"], w.dir + "/ssh")
            self.assertEqual(records[0]["env"]["GIT_SSH"], w.dir + "/ssh")
            for name in ("SVN_SSH", "CVS_RSH", "BORG_RSH"):
                self.assertNotIn(name, records[0]["env"])

    def test_a_missing_program_exits_127_naming_the_tool(self):
        w = Wrapper(self)
        code, err, records = w.run("rsync", os.path.join(w.root, "no-rsync"), ["a", "b"])
        self.assertEqual((code, err, records),
                         (127, "tavlin: ssh: rsync could not be started (entity not found)\n", []))


class Refusals(unittest.TestCase):
    def test_unknown_tools_are_refused(self):
        w = Wrapper(self)
        for tool in ("curl", "refused", "Ssh"):
            self.assertEqual(w.run(tool, os.path.join(w.bin, "ssh"), ["host"]), (255, NOT_CHECKED, []), tool)

    def test_only_our_own_private_directory_is_accepted(self):
        w = Wrapper(self)
        real = os.path.join(w.bin, "ssh")
        parent = os.path.dirname(w.dir)
        wide = os.path.join(parent, "tavlin-ssh-wrap-wide")
        os.mkdir(wide)
        os.chmod(wide, 0o755)
        foreign = os.path.join(parent, "tavlin-ssh-wrap-foreign")
        os.mkdir(foreign, 0o700)
        link = os.path.join(parent, "tavlin-ssh-wrap-link")
        os.symlink(w.dir, link)
        short = os.path.join(parent, "tavlin-ssh-wrap")
        os.mkdir(short, 0o700)
        rows = [wide, link, short, os.path.relpath(w.dir)]
        if os.geteuid() == 0:
            os.chown(foreign, 65534, 65534)
            rows.append(foreign)
        for directory in rows:
            self.assertEqual(w.run("ssh", real, ["-V"], directory=directory), (255, UNAVAILABLE, []), directory)


class RunTool(unittest.TestCase):
    def test_run_gives_the_wrapper_environment(self):
        w = Wrapper(self)
        script = 'printf "%s|%s|%s" "$PATH" "$GIT_SSH" "$RSYNC_RSH"'
        run = subprocess.run([BINARY, "ssh-wrapper", w.dir, "run", "/usr/bin/ssh", "sh", "-c", script],
                             env=w.env, capture_output=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        path, git_ssh, rsync_rsh = run.stdout.decode().split("|")
        self.assertEqual(path.split(":")[0], w.dir)
        self.assertEqual((git_ssh, rsync_rsh), (w.dir + "/ssh", w.dir + "/ssh"))

    def test_run_without_a_program_is_unavailable(self):
        w = Wrapper(self)
        self.assertEqual(w.run("run", "/usr/bin/ssh", []), (255, UNAVAILABLE, []))

    def test_twenty_processes_installing_one_shim_all_exec_it(self):
        # A quote in the path shows the shim's quoting too.
        w = Wrapper(self, root_name="it's here")
        scp = os.path.join(w.bin, "scp")
        procs = [subprocess.Popen([BINARY, "ssh-wrapper", w.dir, "run", "/usr/bin/ssh", scp, "f%d" % i], env=w.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for i in range(20)]
        for p in procs:
            _, err = p.communicate(timeout=60)
            self.assertEqual((p.returncode, err), (0, b""))
        with open(w.record) as f:
            records = [json.loads(line) for line in f]
        self.assertEqual(sorted(r["args"][2] for r in records), sorted("f%d" % i for i in range(20)))
        for r in records:
            self.assertEqual(r["args"][:2], ["-S", w.dir + "/ssh"])
        sub = os.path.dirname(w.shim_of(scp, "scp"))
        self.assertEqual(os.listdir(sub), ["scp"])
        self.assertEqual(stat.S_IMODE(os.stat(w.shim_of(scp, "scp")).st_mode), 0o700)


def quote(word):
    return "'" + word.replace("'", "'\\''") + "'"


def write_shim(path, directory, tool, real):
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec %s \"$@\"\n" % " ".join(quote(w) for w in (BINARY, "ssh-wrapper", directory, tool, real)))
    os.chmod(path, 0o700)


class GitThroughTheWrapper(unittest.TestCase):
    """Real git: every ssh it starts, directly or through its sub-programs, re-enters the wrapper."""

    def setUp(self):
        self.w = Wrapper(self)
        write_shim(os.path.join(self.w.dir, "ssh"), self.w.dir, "ssh", os.path.join(self.w.bin, "ssh"))
        os.mkdir(os.path.join(self.w.dir, "refused"), 0o700)
        write_shim(os.path.join(self.w.dir, "refused", "ssh"), self.w.dir, "refused", os.path.join(self.w.bin, "ssh"))
        self.home = os.path.join(self.w.root, "home")
        os.mkdir(self.home)
        self.w.env.update(HOME=self.home, GIT_CONFIG_NOSYSTEM="1")

    def test_gits_ssh_is_the_wrapper_ssh(self):
        code, err, records = self.w.run("git", "/usr/bin/git", ["ls-remote", "ssh://tvz@h:2222/srv/repo.git"])
        self.assertNotEqual(code, 0)  # the fake ssh serves no repository
        self.assertEqual([r["args"][0] for r in records], ["-G", "-o"])
        self.assertEqual(records[1]["argv0"], self.w.shim_of(os.path.join(self.w.bin, "ssh")))
        self.assertEqual(records[1]["args"][len(NO_SHARING):],
                         ["-o", "SendEnv=GIT_PROTOCOL", "-p", "2222", "tvz@h", "git-upload-pack '/srv/repo.git'"])

    def test_an_ssh_command_naming_ssh_by_path_is_refused_inside_git(self):
        env = dict(self.w.env, GIT_SSH_COMMAND="ssh -o ProxyCommand=/usr/bin/ssh x")
        code, err, records = self.w.run("git", "/usr/bin/git", ["ls-remote", "ssh://h/repo.git"], env=env)
        self.assertNotEqual(code, 0)
        self.assertIn(NOT_CHECKED, err)
        self.assertEqual(records, [])

    def test_a_dashed_sub_program_re_enters_the_wrapper(self):
        code, err, records = self.w.run("git:upload-pack", "/usr/bin/git", ["--help"])
        shim_dirs = [d for d in os.listdir(self.w.dir) if d.startswith("git-") and not d.startswith("git-new-")]
        self.assertEqual(len(shim_dirs), 1)
        with open(os.path.join(self.w.dir, shim_dirs[0], "git-upload-pack")) as f:
            self.assertIn("'git:upload-pack' '/usr/bin/git'", f.read())


if __name__ == "__main__":
    BINARY, FAKE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=1)
