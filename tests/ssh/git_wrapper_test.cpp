// The wrapped git against the real git: exec-path shims and the core.sshCommand check.
#include "ssh/git_wrapper.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/paths.hpp"
#include "ssh/failure_printer.hpp"
#include "ssh/wrapper.hpp"
#include "support/env_guard.hpp"
#include "support/temp_home.hpp"

namespace tavlin::ssh {
namespace {

using test_support::EnvGuard;
using test_support::TempDir;

constexpr const char* kGit = "/usr/bin/git";

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The paths are built from root's path in their initialisers, so root has to stay declared first.
// The environment is changed for the whole process, which is why the fixture holds its EnvGuard as
// long as the test runs.
struct GitFixture {
    TempDir root{"tvz-gitwrap-"};
    std::string dir = (root.path() / "tavlin-ssh-wrap-0123456789abcdef").string();
    std::string home = (root.path() / "home").string();
    std::string repo = (root.path() / "repo").string();
    EnvGuard env;

    // Points HOME at an empty directory, turns off the system configuration and clears the git and
    // rsync variables, so that the machine's own settings cannot supply an ssh command. This comes
    // before git init, which would otherwise read them too.
    GitFixture() {
        ::mkdir(dir.c_str(), 0700);
        ::chmod(dir.c_str(), 0700);
        ::mkdir(home.c_str(), 0700);
        env.set("HOME", home);
        env.set("XDG_CONFIG_HOME", std::nullopt);
        env.set("GIT_CONFIG_NOSYSTEM", "1");
        for (const char* name : {"GIT_SSH", "GIT_SSH_COMMAND", "GIT_SSH_VARIANT", "TAVLIN_SSH_WRAP_GIT",
                                 "TAVLIN_SSH_WRAP_GIT_VARIANT", "TAVLIN_SSH_WRAP_GIT_EXEC_PATH",
                                 "GIT_EXEC_PATH", "GIT_TEMPLATE_DIR", "GIT_DIR", "RSYNC_RSH"})
            env.set(name, std::nullopt);
        EXPECT_EQ(std::system(("/usr/bin/git init -q " + repo).c_str()), 0);
    }
    void git_config(const std::string& key, const std::string& value) const {
        // The parts go into a shell line between single quotes, so neither key nor value may
        // contain one.
        const std::string line = "/usr/bin/git -C '" + repo + "' config '" + key + "' '" + value + "'";
        ASSERT_EQ(std::system(line.c_str()), 0);
    }
    Result<WrapCommand> wrap(const std::vector<std::string>& args) const {
        return run_git_wrapper(dir, kGit, args, "/usr/bin:/bin");
    }
};

// Searches from the end, so the last entry for a name counts. No result means the command leaves
// the variable alone; "<removed>" means that an entry without a value is there.
std::optional<std::string> changed(const WrapCommand& command, std::string_view name) {
    for (auto it = command.env.rbegin(); it != command.env.rend(); ++it)
        if (it->name == name) return it->value.value_or("<removed>");
    return std::nullopt;
}

TEST(GitWrapper, LeadingOptionsAndExecPath) {
    // The number of arguments before the subcommand. -c, its value and --exec-path=... make 3; a
    // lone -C counts 1 although its value is missing; --exec-path without "=" takes no value, so
    // "fetch" is not counted. In the last row -x is the value of --git-dir and -p is an option,
    // which makes 3.
    struct Row {
        std::vector<std::string> args;
        std::size_t leading;
    } rows[] = {
        {{"-c", "core.sshCommand=x", "--exec-path=/opt/git/libexec", "fetch"}, 3},
        {{"-C"}, 1},
        {{"--exec-path", "fetch"}, 1},
        {{"", "-c"}, 0},
        {{"--git-dir", "-x", "-p", "log"}, 3},
    };
    for (const Row& row : rows) EXPECT_EQ(leading_git_options(row.args), row.leading);
    // The first number is the argument's place and the second the count of leading options. An
    // --exec-path= is dropped only while its place is below that count; at place 1 with a count of
    // 1 it belongs to the subcommand.
    EXPECT_FALSE(keep_git_argument(0, 1, "--exec-path=/x"));
    EXPECT_FALSE(keep_git_argument(0, 1, "--exec-path="));
    EXPECT_TRUE(keep_git_argument(0, 1, "--exec-path"));
    EXPECT_TRUE(keep_git_argument(1, 1, "--exec-path=/x"));
}

TEST(GitWrapper, ExecPathShimsFollowLinks) {
    GitFixture f;
    auto command =
        f.wrap({"-c", "core.sshCommand=ssh", "--exec-path=/usr/lib/git-core", "--exec-path", "version"});
    ASSERT_TRUE(command) << failure_text(command.error());
    EXPECT_EQ(command->program, kGit);
    EXPECT_EQ(command->args,
              (std::vector<std::string>{"-c", "core.sshCommand=ssh", "--exec-path", "version"}));
    // The directory given on the command line has moved into the environment: git is pointed at
    // the shims, and the real directory is kept in the wrapper's own variable.
    const std::string shims = *changed(*command, "GIT_EXEC_PATH");
    EXPECT_EQ(shims, git_exec_shim_dir(f.dir, kGit, "/usr/lib/git-core"));
    EXPECT_EQ(changed(*command, "TAVLIN_SSH_WRAP_GIT_EXEC_PATH"), "/usr/lib/git-core");
    const std::string own = platform::own_program_path()->string();
    // Debian's dashed builtins are symbolic links to git: they must become shims.
    EXPECT_EQ(read_file(shims + "/git-upload-pack"), shim_text(own, f.dir, "git:upload-pack", kGit).value());
    EXPECT_EQ(read_file(shims + "/git"), shim_text(own, f.dir, "git", kGit).value());
    // lstat reads the entry itself; stat would follow the link and report its target, so the
    // S_ISLNK checks could not succeed.
    struct stat st {};
    ASSERT_EQ(::lstat((shims + "/git-sh-setup").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::lstat((shims + "/mergetools").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(shims + "/git-http-fetch"),
              "#!/bin/sh\nexec '/usr/lib/git-core/git-http-fetch' \"$@\"\n");

    // A git started from inside the wrapped git reaches the same shim directory.
    EnvGuard inner("GIT_EXEC_PATH", shims);
    // With GIT_EXEC_PATH already naming the shims, this variable is what still tells the real
    // directory.
    inner.set("TAVLIN_SSH_WRAP_GIT_EXEC_PATH", "/usr/lib/git-core");
    auto again = f.wrap({"version"});
    ASSERT_TRUE(again);
    EXPECT_EQ(changed(*again, "GIT_EXEC_PATH"), shims);
}

TEST(GitWrapper, CoreSshCommandOfARepository) {
    GitFixture f;
    const std::vector<std::string> fetch{"-C", f.repo, "fetch"};
    {
        auto command = f.wrap(fetch);
        ASSERT_TRUE(command);
        EXPECT_EQ(changed(*command, "GIT_SSH_COMMAND"), std::nullopt);
    }
    f.git_config("core.sshCommand", "ssh -i k");
    // A bare "ssh" is left as it is; the absolute path below is replaced by a program under "as-",
    // with its options kept.
    EXPECT_EQ(changed(*f.wrap(fetch), "GIT_SSH_COMMAND"), std::nullopt);
    f.git_config("core.sshCommand", "/usr/bin/ssh -v");
    {
        auto command = f.wrap(fetch);
        ASSERT_TRUE(command);
        const auto value = changed(*command, "GIT_SSH_COMMAND");
        ASSERT_TRUE(value);
        EXPECT_TRUE(value->ends_with("/ssh -v"));
        EXPECT_TRUE(value->starts_with(f.dir + "/as-"));
        EXPECT_EQ(changed(*command, "TAVLIN_SSH_WRAP_GIT"), value);
    }
    // Here the absolute ssh path stands inside an option, not as the program, and the command is
    // refused: GIT_SSH_COMMAND then names the refusing path.
    f.git_config("core.sshCommand", "ssh -o ProxyCommand=/usr/bin/ssh x");
    {
        auto command = f.wrap(fetch);
        ASSERT_TRUE(command);
        EXPECT_EQ(changed(*command, "GIT_SSH_COMMAND"), refused_ssh_path(f.dir));
        EXPECT_EQ(changed(*command, "GIT_SSH_VARIANT"), "ssh");
    }
    // The person's own GIT_SSH_COMMAND wins: the configuration is not read.
    EnvGuard person("GIT_SSH_COMMAND", "ssh -p 2");
    // The repository still holds the value that was refused above, so an unchanged GIT_SSH_COMMAND
    // shows that it was not looked at.
    auto command = f.wrap(fetch);
    ASSERT_TRUE(command);
    EXPECT_EQ(changed(*command, "GIT_SSH_COMMAND"), std::nullopt);
    EXPECT_EQ(changed(*command, "GIT_SSH_VARIANT"), std::nullopt);
}

TEST(GitWrapper, CloneReadsEveryFileThatCouldCount) {
    GitFixture f;
    const std::string url = "ssh://h/repo.git";
    const auto clone = [&](std::vector<std::string> extra) {
        std::vector<std::string> args{"clone"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url);
        auto command = f.wrap(args);
        EXPECT_TRUE(command) << failure_text(command.error());
        return command ? changed(*command, "GIT_SSH_COMMAND") : std::nullopt;
    };
    EXPECT_EQ(clone({}), std::nullopt);
    // The clone's own value, with no global value, is applied.
    const auto own = clone({"-c", "core.sshCommand=/opt/bin/ssh"});
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->starts_with(f.dir + "/as-"));
    // A relative include without a naming file cannot be resolved.
    EXPECT_EQ(clone({"--config", "include.path=rel/file"}), refused_ssh_path(f.dir));
    EXPECT_EQ(clone({"--config", "includeIf.x"}), refused_ssh_path(f.dir));

    // A chain of 65 files is more than the check reads.
    const std::string chain = (f.root.path() / "chain").string();
    ::mkdir(chain.c_str(), 0700);
    // f0 to f64 each include the next, and f65 ends the chain with a setting that has nothing to
    // do with ssh, so only the length can cause the refusal.
    for (int i = 0; i < 65; ++i)
        std::ofstream(chain + "/f" + std::to_string(i)) << "[include]\n\tpath = f" << (i + 1) << "\n";
    std::ofstream(chain + "/f65") << "[core]\n\tquiet = true\n";
    EXPECT_EQ(clone({"--config", "include.path=" + chain + "/f0"}), refused_ssh_path(f.dir));
    // Two files that include each other are read once each.
    std::ofstream(chain + "/a") << "[include]\n\tpath = b\n";
    std::ofstream(chain + "/b") << "[include]\n\tpath = a\n";
    EXPECT_EQ(clone({"--config", "include.path=" + chain + "/a"}), std::nullopt);
    // A value from a file is refused even when it could be rewritten; ~/ reads HOME.
    std::ofstream(f.home + "/x") << "[core]\n\tsshCommand = /usr/bin/ssh -v\n";
    EXPECT_EQ(clone({"--config", "include.path=~/x"}), refused_ssh_path(f.dir));
    // A template's configuration counts the same way.
    const std::string templ = (f.root.path() / "templ").string();
    ::mkdir(templ.c_str(), 0700);
    // The template leads to the value only through this include, so both steps have to be
    // followed.
    std::ofstream(templ + "/config") << "[include]\n\tpath = " << f.home << "/x\n";
    EXPECT_EQ(clone({"--template=" + templ}), refused_ssh_path(f.dir));
}

TEST(GitWrapper, RefusalKeepsThePersonsVariant) {
    GitFixture f;
    EnvGuard env("GIT_SSH_VARIANT", "plink");
    WrapCommand command{kGit};
    refuse_git_ssh(f.dir, command);
    // GIT_SSH_VARIANT is replaced by "ssh", so the person's "plink" has to be kept under another
    // name or it would be lost to the wrapped process.
    EXPECT_EQ(changed(command, "TAVLIN_SSH_WRAP_GIT_VARIANT"), "plink");
    EXPECT_EQ(changed(command, "GIT_SSH_VARIANT"), "ssh");
    EXPECT_EQ(changed(command, "TAVLIN_SSH_WRAP_GIT"), refused_ssh_path(f.dir));
}

TEST(GitWrapper, ConfigPaths) {
    // The last argument is the file that names the path. A relative path is joined to that file's
    // directory, so "rel" in /etc/g/config gives /etc/g/rel, and without a file it has no answer.
    // ~bob, %(prefix) and an empty path give none either.
    const std::optional<std::string> home = "/home/a";
    EXPECT_EQ(resolve_config_path(home, "~/x", std::nullopt), "/home/a/x");
    EXPECT_EQ(resolve_config_path(std::nullopt, "~/x", std::nullopt), std::nullopt);
    EXPECT_EQ(resolve_config_path(home, "~bob/x", std::nullopt), std::nullopt);
    EXPECT_EQ(resolve_config_path(home, "%(prefix)/x", std::nullopt), std::nullopt);
    EXPECT_EQ(resolve_config_path(home, "rel", std::nullopt), std::nullopt);
    EXPECT_EQ(resolve_config_path(home, "rel", "/etc/g/config"), "/etc/g/rel");
    EXPECT_EQ(resolve_config_path(home, "", "/etc/g/config"), std::nullopt);
    EXPECT_TRUE(is_core_ssh_command_key("Core.SSHCommand"));
}

TEST(GitWrapper, AnExecPathQueryThatSaysNothingUsableStartsNothing) {
    GitFixture f;
    const std::string fake = (f.root.path() / "git").string();
    // Three ways to answer badly: a path that is not absolute, success with no output, and a
    // failed exit. Each gives the same failure instead of a command with a guessed directory.
    for (const char* body : {"echo relative/path", "true", "exit 1"}) {
        std::ofstream(fake) << "#!/bin/sh\n" << body << "\n";
        ::chmod(fake.c_str(), 0755);
        EXPECT_EQ(run_git_wrapper(f.dir, fake, {"fetch"}, "/usr/bin"), std::unexpected(wrapper_unavailable()))
            << body;
    }
}

}  // namespace
}  // namespace tavlin::ssh
