// Runs the remote scripts of SSH runs for real on this computer, under /bin/sh (dash here, as on
// a Debian server): a scratch folder of the test's own, standard input from a text, both output
// streams and the exit code back.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ssh/child_process.hpp"
#include "support/temp_home.hpp"

namespace tavlin::ssh_run::test_harness {

inline void write_file(const std::filesystem::path& path, const std::string& text,
                       std::filesystem::perms mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::permissions(path, mode);
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ScriptRun {
    std::optional<int> exit_code;
    std::string out;
    std::string err;
};

// Runs argv with `input` on its standard input (a file in `scratch`, so a script that never reads
// is not blocked by a full pipe) and the environment changes `env`.
inline ScriptRun run_script(const test_support::TempDir& scratch, const std::vector<std::string>& argv,
                            const std::string& input, const std::vector<ssh::EnvChange>& env = {}) {
    static int count = 0;
    const std::filesystem::path in = scratch.path() / ("stdin-" + std::to_string(++count));
    write_file(in, input, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::vector<std::string> words = {"/bin/sh", "-c", "exec 0<\"$1\"; shift; exec \"$@\"", "tavlin-test",
                                      in.string()};
    words.insert(words.end(), argv.begin(), argv.end());
    auto captured = ssh::run_captured(words, env);
    if (!captured) return ScriptRun{std::nullopt, "", "could not start"};
    return ScriptRun{ssh::exit_code_of(captured->status), std::move(captured->out), std::move(captured->err)};
}

// The words that run argv inside a mount namespace of its own (the test runs as root, as CI
// does), where `binds` lists (source, target) pairs bound over the machine's files first: a fake
// sudo over /usr/bin/sudo, say. Nothing of the machine changes outside that namespace.
inline std::vector<std::string> with_binds(const std::vector<std::pair<std::string, std::string>>& binds,
                                           const std::vector<std::string>& argv) {
    std::string mounts;
    std::vector<std::string> words = {"unshare", "--mount", "--propagation", "private", "--fork",
                                      "/bin/sh", "-c"};
    std::vector<std::string> args;
    int n = 0;
    for (const auto& [source, target] : binds) {
        mounts += "mount --bind \"$" + std::to_string(n + 1) + "\" \"$" + std::to_string(n + 2) +
                  "\" || exit 111; ";
        args.push_back(source);
        args.push_back(target);
        n += 2;
    }
    words.push_back(mounts + "shift " + std::to_string(n) + "; exec \"$@\"");
    words.push_back("tavlin-binds");
    words.insert(words.end(), args.begin(), args.end());
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

// run_script of argv inside such a namespace.
inline ScriptRun run_script_with_binds(const test_support::TempDir& scratch,
                                       const std::vector<std::pair<std::string, std::string>>& binds,
                                       const std::vector<std::string>& argv, const std::string& input,
                                       const std::vector<ssh::EnvChange>& env = {}) {
    return run_script(scratch, with_binds(binds, argv), input, env);
}

}  // namespace tavlin::ssh_run::test_harness
