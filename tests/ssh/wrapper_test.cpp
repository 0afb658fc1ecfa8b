// The wrapper directory's paths, shims and ssh command rewriting.
#include "ssh/wrapper.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "platform/paths.hpp"
#include "ssh/failure_printer.hpp"
#include "support/env_guard.hpp"
#include "support/temp_home.hpp"

namespace tavlin::ssh {
namespace {

using test_support::EnvGuard;
using test_support::TempDir;
using Kind = SshCommandCheck::Kind;

// A wrapper directory of our own, with a bin folder holding programs named as given.
struct WrapperFixture {
    // Declared first because the initializers of dir and bin call root.path(), and members are
    // built in declaration order.
    test_support::ProgramDir root{"tvz-wrapper-"};
    std::string dir = (root.path() / "tavlin-ssh-wrap-0123456789abcdef").string();
    std::string bin = (root.path() / "bin").string();

    // The umask can take bits away from the mode given to mkdir, so chmod sets dir to exactly
    // 0700, the private mode check_wrapper_dir is tested against.
    WrapperFixture() {
        ::mkdir(dir.c_str(), 0700);
        ::chmod(dir.c_str(), 0700);
        ::mkdir(bin.c_str(), 0755);
    }
    // Returns the full path, so a test can compare it with a lookup's result. The temporary stream
    // closes at the end of its statement, so the script is complete before its mode is set; 0644
    // gives a file that is on the path but can't be executed.
    std::string program(const std::string& name, mode_t mode = 0755) const {
        const std::string path = bin + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n";
        ::chmod(path.c_str(), mode);
        return path;
    }
    // The folder name hashes the text of the path, not the program's contents, so `real` need not
    // exist: "/opt/ssh" gives dir + "/as-" + 64 hex digits + "/ssh".
    std::string shim_of(const std::string& real, const std::string& tool = "ssh") const {
        return dir + "/as-" + hex_encode(*sha256(byte_view(real))) + "/" + tool;
    }
};

// A file that can't be opened reads as an empty string, so a missing shim shows up as a failed
// comparison.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WrapperPaths, DirectoryComesFirstAndOnlyOnce) {
    const std::string dir = "/tmp/tavlin-ssh-wrap-x";
    // Entries are matched with doubled and trailing slashes ignored, but as whole names:
    // "…-wrap-xy" stays. An empty PATH gives the directory alone, with no colon after it, since an
    // empty entry would mean the current folder. The empty entry already inside "/usr/bin::/bin"
    // is kept.
    struct Row {
        std::string path_value, expected;
    } rows[] = {
        {"/usr/bin:/tmp/tavlin-ssh-wrap-x/:/bin", "/tmp/tavlin-ssh-wrap-x:/usr/bin:/bin"},
        {"/usr/bin://tmp//tavlin-ssh-wrap-x:/bin", "/tmp/tavlin-ssh-wrap-x:/usr/bin:/bin"},
        {"", "/tmp/tavlin-ssh-wrap-x"},
        {"/tmp/tavlin-ssh-wrap-x", "/tmp/tavlin-ssh-wrap-x"},
        {"/usr/bin::/bin", "/tmp/tavlin-ssh-wrap-x:/usr/bin::/bin"},
        {"/tmp/tavlin-ssh-wrap-xy:/bin", "/tmp/tavlin-ssh-wrap-x:/tmp/tavlin-ssh-wrap-xy:/bin"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(path_with_dir_first(dir, row.path_value), row.expected) << row.path_value;
}

TEST(WrapperPaths, CheckWrapperDirAcceptsOnlyAPrivateDirectory) {
    WrapperFixture f;
    EXPECT_TRUE(check_wrapper_dir(f.dir));
    EXPECT_TRUE(check_wrapper_dir(f.dir + "/"));
    const std::string parent = f.root.path().string();
    const std::string wide = parent + "/tavlin-ssh-wrap-wide";
    ::mkdir(wide.c_str(), 0700);
    ::chmod(wide.c_str(), 0755);
    // The link leads to f.dir, which passes by itself, so what is refused here is the link and not
    // its target.
    const std::string link = parent + "/tavlin-ssh-wrap-link";
    ASSERT_EQ(::symlink(f.dir.c_str(), link.c_str()), 0);
    // Private and absolute like f.dir, so only the name, which ends before the last dash and a
    // suffix, can get it refused.
    const std::string short_name = parent + "/tavlin-ssh-wrap";
    ::mkdir(short_name.c_str(), 0700);
    // Each of these must give the same wrapper_unavailable() error, whichever rule it breaks:
    // mode, link, name, relative path or absence.
    for (const std::string& bad : {wide, link, short_name, std::string("tavlin-ssh-wrap-relative"),
                                   parent + "/tavlin-ssh-wrap-missing"})
        EXPECT_EQ(check_wrapper_dir(bad), std::unexpected(wrapper_unavailable())) << bad;
}

TEST(WrapperPaths, FindRealProgramTakesOnlyAnSsh) {
    WrapperFixture f;
    const std::string ssh = f.program("ssh");
    f.program("ssh2");
    // The link's own name is not ssh but its target's is. It is accepted, and the result is the
    // link's path, not the resolved one.
    const std::string myssh = f.bin + "/myssh";
    ASSERT_EQ(::symlink(ssh.c_str(), myssh.c_str()), 0);
    f.program("notexec", 0644);
    // A shim in the wrapper directory is never the real program.
    std::ofstream(f.dir + "/ssh") << "#!/bin/sh\n";
    ::chmod((f.dir + "/ssh").c_str(), 0700);
    // The wrapper directory leads, as it does in a wrapped run, so a plain PATH search would find
    // the shim and the wrapper would start itself again.
    const std::string path_value = f.dir + ":" + f.bin;

    EXPECT_EQ(find_real_program(f.dir, "ssh", path_value), ssh);
    EXPECT_EQ(find_real_program(f.dir, "ssh2", path_value), std::nullopt);
    EXPECT_EQ(find_real_program(f.dir, "myssh", path_value), myssh);
    // A path is judged by its last part, whatever its case, and comes back as given: the fixture
    // never creates /opt/bin/SSH.
    EXPECT_EQ(find_real_program(f.dir, "/opt/bin/SSH", path_value), "/opt/bin/SSH");
    EXPECT_EQ(find_real_program(f.dir, "/usr/bin/ssh-keygen", path_value), std::nullopt);
    // The byte 0xff can't occur in valid UTF-8; such a name gives no program.
    EXPECT_EQ(find_real_program(f.dir, "\xff", path_value), std::nullopt);
    EXPECT_EQ(find_in_path("notexec", f.bin), std::nullopt);
    // A relative entry ahead of the right folder doesn't end the search.
    EXPECT_EQ(find_in_path("ssh", "relative:" + f.bin), ssh);
}

// exec lets the wrapper take the shell's place, and "$@" passes the caller's arguments on as
// separate words, spaces included. The fixed words are single-quoted so that the shell expands
// nothing in them.
TEST(WrapperShims, TextIsByteForByteAndQuoted) {
    EXPECT_EQ(
        shim_text("/usr/bin/tavlin-vault", "/tmp/tavlin-ssh-wrap-a", "ssh", "/usr/bin/ssh").value(),
        "#!/bin/sh\nexec '/usr/bin/tavlin-vault' 'ssh-wrapper' '/tmp/tavlin-ssh-wrap-a' 'ssh' '/usr/bin/ssh' "
        "\"$@\"\n");
}

TEST(WrapperShims, InstallWritesAPrivateShimAndReplacesOlderOnes) {
    WrapperFixture f;
    // The apostrophe would end a single-quoted word early, so this path needs escaping in the
    // shim.
    const std::string real = "/opt/it's/ssh";
    auto shim = install_shim(f.dir, "ssh", real);
    ASSERT_TRUE(shim) << failure_text(shim.error());
    EXPECT_EQ(*shim, f.shim_of(real));
    struct stat st {};
    ASSERT_EQ(::stat(shim->c_str(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The shim starts the program that installed it, which here is the test binary.
    EXPECT_EQ(read_file(*shim),
              shim_text(platform::own_program_path()->string(), f.dir, "ssh", real).value());
    // Installing over the shim that is already there must succeed too.
    ASSERT_TRUE(install_shim(f.dir, "ssh", real));
    // A shim path is given back as it is.
    EXPECT_EQ(install_shim(f.dir, "ssh", *shim), *shim);
    // ... but not one that climbs out of the directory.
    EXPECT_NE(install_shim(f.dir, "ssh", f.dir + "/../ssh"), f.dir + "/../ssh");
}

TEST(WrapperRewrite, NamesSshByPath) {
    // "/ssh" counts in either case when the text ends there or a character such as ";" or a space
    // follows.
    for (const char* yes : {"/usr/bin/ssh", "/usr/bin/SSH;", "x /ssh y", "a=/ssh"})
        EXPECT_TRUE(names_ssh_by_path(yes)) << yes;
    // A letter, "-" or "_" after "/ssh" makes it another name, and in "/.ssh/" the dot comes
    // between the slash and the name.
    for (const char* no : {"/usr/bin/ssh-agent", "/home/a/.ssh/id", "/ssh_config", "/ss", "ssh", "/sshd"})
        EXPECT_FALSE(names_ssh_by_path(no)) << no;
}

TEST(WrapperRewrite, SshCommandTexts) {
    WrapperFixture f;
    const std::string path_value = f.bin;
    // Only a path to ssh that is the whole first word can be swapped for its shim; leading blanks
    // and quotes around it are dropped. One anywhere else, as in ProxyCommand or after env, gets
    // the text refused, as does a quoted path with "x" glued to it, which the shell would join
    // into /usr/bin/sshx.
    struct Row {
        std::string text;
        Kind kind;
        std::string rewritten;
    } rows[] = {
        {"ssh -i key", Kind::unchanged, ""},
        {"  SSH -p 2", Kind::unchanged, ""},
        {"", Kind::unchanged, ""},
        {"/usr/local/bin/ssh -p 22", Kind::rewritten, f.shim_of("/usr/local/bin/ssh") + " -p 22"},
        {"'/usr/bin/ssh' -v", Kind::rewritten, f.shim_of("/usr/bin/ssh") + " -v"},
        {"\t/usr/bin/ssh", Kind::rewritten, f.shim_of("/usr/bin/ssh")},
        {"ssh -o ProxyCommand=/usr/bin/ssh host", Kind::refused, ""},
        {"/usr/bin/ssh -o ProxyCommand=/usr/bin/ssh host", Kind::refused, ""},
        {"env /usr/bin/ssh host", Kind::refused, ""},
        {"/usr/bin/ssh-keygen", Kind::unchanged, ""},
        {"\"/usr/bin/ssh\"x -v", Kind::refused, ""},
    };
    for (const Row& row : rows) {
        auto check = rewrite_ssh_command(f.dir, row.text, path_value);
        // A refusal is a successful check with Kind::refused, not an error, so this holds for the
        // refused rows as well.
        ASSERT_TRUE(check) << row.text;
        EXPECT_EQ(check->kind, row.kind) << row.text;
        if (row.kind == Kind::rewritten) {
            EXPECT_EQ(check->text, row.rewritten) << row.text;
        }
    }
    // The outer result is dereferenced first; the inner nullopt means the value can stay as it is.
    // A refused value is instead replaced by the path of the refusing shim.
    EXPECT_EQ(*rewrite_rsh_value(f.dir, "ssh -p 1", path_value), std::nullopt);
    EXPECT_EQ(*rewrite_rsh_value(f.dir, "ssh -oProxyCommand=/bin/ssh", path_value),
              std::optional<std::string>(refused_ssh_path(f.dir)));
}

TEST(WrapperEnvironment, WrapToolEnv) {
    WrapperFixture f;
    // The variables are cleared first so that the settings of whoever runs the tests can't change
    // the outcome. Later steps build on the environment left by earlier ones, but each starts a
    // fresh WrapCommand.
    EnvGuard env;
    for (const char* name : {"GIT_SSH", "GIT_SSH_COMMAND", "RSYNC_RSH", "SVN_SSH", "CVS_RSH", "BORG_RSH",
                             "TAVLIN_SSH_WRAP_GIT", "TAVLIN_SSH_WRAP_GIT_VARIANT", "GIT_SSH_VARIANT"})
        env.set(name, std::nullopt);
    {
        WrapCommand command{"x"};
        ASSERT_TRUE(wrap_tool_env(f.dir, command, f.bin));
        EXPECT_EQ(command.env_value("GIT_SSH"), f.dir + "/ssh");
        EXPECT_EQ(command.env_value("RSYNC_RSH"), f.dir + "/ssh");
        for (const char* name : {"SVN_SSH", "CVS_RSH", "BORG_RSH", "GIT_SSH_COMMAND"})
            EXPECT_EQ(command.env_value(name), std::nullopt) << name;
    }
    // The wrapper's own GIT_SSH_COMMAND is taken away, and the person's variant comes back.
    env.set("GIT_SSH_COMMAND", "/w/refused/ssh");
    // Equal to GIT_SSH_COMMAND, which marks that command as the wrapper's own; the saved variant
    // "plink" then has to replace "ssh".
    env.set("TAVLIN_SSH_WRAP_GIT", "/w/refused/ssh");
    env.set("TAVLIN_SSH_WRAP_GIT_VARIANT", "plink");
    env.set("GIT_SSH_VARIANT", "ssh");
    {
        WrapCommand command{"x"};
        ASSERT_TRUE(wrap_tool_env(f.dir, command, f.bin));
        EXPECT_EQ(command.env_value("GIT_SSH_COMMAND"), std::nullopt);
        EXPECT_EQ(command.env_value("TAVLIN_SSH_WRAP_GIT"), std::nullopt);
        EXPECT_EQ(command.env_value("TAVLIN_SSH_WRAP_GIT_VARIANT"), std::nullopt);
        EXPECT_EQ(command.env_value("GIT_SSH_VARIANT"), "plink");
    }
    // The person's own command is examined; GIT_SSH by path gets its shim; rsh values are rewritten.
    env.set("TAVLIN_SSH_WRAP_GIT", std::nullopt);
    // With both markers gone, the next GIT_SSH_COMMAND counts as the person's.
    env.set("TAVLIN_SSH_WRAP_GIT_VARIANT", std::nullopt);
    env.set("GIT_SSH_COMMAND", "ssh -o ProxyCommand=/usr/bin/ssh x");
    env.set("GIT_SSH", "/opt/ssh");
    env.set("BORG_RSH", "/usr/bin/ssh -p 2");
    env.set("CVS_RSH", "ssh");
    {
        WrapCommand command{"x"};
        ASSERT_TRUE(wrap_tool_env(f.dir, command, f.bin));
        EXPECT_EQ(command.env_value("GIT_SSH_COMMAND"), refused_ssh_path(f.dir));
        EXPECT_EQ(command.env_value("GIT_SSH_VARIANT"), "ssh");
        EXPECT_EQ(command.env_value("GIT_SSH"), f.shim_of("/opt/ssh"));
        EXPECT_EQ(command.env_value("BORG_RSH"), f.shim_of("/usr/bin/ssh") + " -p 2");
        EXPECT_EQ(command.env_value("CVS_RSH"), "ssh");
    }
}

TEST(WrapperMode, ConfigValues) {
    // Dots and doubled slashes are resolved before the comparison: "/dev/./stdout" is /dev/stdout
    // and "//proc" is /proc. What a pipe such as /dev/fd/63 delivers can be read only once.
    for (const char* refused : {"/dev/fd/63", "/dev/fd/../fd/3", "/proc/self/fd/0", "/dev/stdin",
                                "/dev/stderr", "/dev/./stdout", "//proc"})
        EXPECT_EQ(check_config_value(refused).error().code, texts::ssh_config_read_once) << refused;
    // "/proc/../etc" resolves to /etc and so leaves /proc. A path need not exist or be a regular
    // file to be accepted.
    for (const char* accepted : {"/dev/null", "/nonexistent/config", "/etc", "/etc/hostname", "/proc/../etc"})
        EXPECT_TRUE(check_config_value(accepted)) << accepted;
}

TEST(WrapperMode, SshWithoutHostnameOrWithASharedConnectionIsRefused) {
    WrapperFixture f;
    const std::string ssh = f.program("ssh");
    std::vector<std::vector<std::string>> asked;
    auto answering = [&](SshDestination answer) {
        return [&, answer](const std::vector<std::string>& words) -> Result<SshDestination> {
            asked.push_back(words);
            return answer;
        };
    };
    auto none = build_ssh_command(f.dir, ssh, {"host"}, answering({{"port", "22"}}));
    EXPECT_EQ(none.error(), failure(texts::destination_unreadable, texts::ssh_g_no_hostname));
    auto shared =
        build_ssh_command(f.dir, ssh, {"host"}, answering({{"hostname", "h"}, {"controlpath", "/tmp/c"}}));
    EXPECT_FALSE(shared);
    ASSERT_EQ(asked.size(), 2u);
    // The options against sharing go before the caller's own words, since ssh keeps the first
    // value it gets for an option.
    std::vector<std::string> expected{ssh};
    expected.insert(expected.end(), no_sharing_options().begin(), no_sharing_options().end());
    expected.push_back("host");
    EXPECT_EQ(asked[0], expected);
    // -Q names no destination, so nothing is asked and the arguments stay untouched. Had the empty
    // answer been used, it would have failed for want of a hostname, as in the first case.
    auto q = build_ssh_command(f.dir, ssh, {"-Q", "cipher"}, answering({}));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->args, (std::vector<std::string>{"-Q", "cipher"}));
    EXPECT_EQ(asked.size(), 2u);
}

// The texts are compared exactly, including their differing capitals.
TEST(WrapperMode, ExecFailureKinds) {
    EXPECT_EQ(exec_error_kind(ENOENT), "entity not found");
    EXPECT_EQ(exec_error_kind(EACCES), "Permission denied");
}

}  // namespace
}  // namespace tavlin::ssh
