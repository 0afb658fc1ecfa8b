// How fast a large file is added to a device-only item, opened and exported: the page commands
// local_file_add_bytes, local_file_open and local_file_export, each called through the command
// registry the way the window's shell calls it (arguments already read from the page's message,
// the answer as the JSON text handed back), in a home folder of its own with the in-memory key
// store. Prints MB/s (10^6 bytes of file content per second) for each; judges nothing.
//
//   tavlin-bench-device-files [MiB] [rounds]      defaults: 50 MiB, best of 3 rounds
#include <fmt/core.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_channel/channel.hpp"
#include "app/registry.hpp"
#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "local_vault/picked.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/key_store.hpp"
#include "platform/paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavlin;
using Steady = std::chrono::steady_clock;

[[noreturn]] void give_up(std::string_view why) {
    std::fprintf(stderr, "tavlin-bench-device-files: %.*s\n", static_cast<int>(why.size()), why.data());
    std::exit(1);
}

std::uint64_t number_argument(const char* text, std::string_view what) {
    std::uint64_t value = 0;
    const std::string_view s(text);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || value == 0)
        give_up(fmt::format("{} must be a whole number above 0", what));
    return value;
}

// A folder of its own that HOME points at, removed at the end.
class BenchHome {
public:
    BenchHome() {
        std::string pattern = (fs::temp_directory_path() / "tavlin-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) give_up("no temporary folder");
        path_ = pattern;
        ::setenv("HOME", path_.c_str(), 1);
        ::setenv("TAVLIN_KEY_STORE", "memory", 1);
    }
    ~BenchHome() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    BenchHome(const BenchHome&) = delete;
    BenchHome& operator=(const BenchHome&) = delete;

private:
    fs::path path_;
};

struct Timed {
    platform::Answer answer;
    double seconds;
};

// How long one call may take to answer before the benchmark gives up on it: far beyond what a
// 50 MiB file needs, short enough that a command that never answers stops the run with its name.
constexpr std::chrono::seconds kAnswerBound{120};

// One page call through the registry, timed from its dispatch to its answer. The command may
// answer before dispatch returns (a sync command) or later from the pool or the keyring queue
// it was posted to, as the window's shell sees it: the answer is waited for either way.
Timed call(platform::App& app, std::string_view command, Json args) {
    struct Waiting {
        std::mutex lock;
        std::condition_variable answered;
        std::optional<platform::Answer> answer;
        Steady::time_point at;
    };
    auto waiting = std::make_shared<Waiting>();
    platform::PageCall page_call{std::string(command), std::move(args), std::nullopt, "main",
                                 platform::Answerer(
                                     [waiting](platform::Answer a) {
                                         const auto at = Steady::now();
                                         const std::scoped_lock held(waiting->lock);
                                         waiting->answer = std::move(a);
                                         waiting->at = at;
                                         waiting->answered.notify_all();
                                     },
                                     std::string(command))};
    const app::Command* found = app::find_command(command);
    if (!found) give_up(fmt::format("no command {}", command));
    const auto start = Steady::now();
    app::dispatch(*found, app, page_call);
    std::unique_lock held(waiting->lock);
    if (!waiting->answered.wait_for(held, kAnswerBound, [&] { return waiting->answer.has_value(); }))
        give_up(fmt::format("{} gave no answer within {} s", command, kAnswerBound.count()));
    if (!waiting->answer->ok) give_up(fmt::format("{} failed: {}", command, waiting->answer->text));
    return {std::move(*waiting->answer), std::chrono::duration<double>(waiting->at - start).count()};
}

Json answer_json(const platform::Answer& answer) {
    auto value = parse_json<Json>(answer.text);
    if (!value) give_up("an answer is not JSON");
    return std::move(*value);
}

std::string read_whole(const fs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) give_up(fmt::format("cannot read {}", path.string()));
    std::string out;
    char buffer[1 << 16];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
    std::fclose(f);
    return out;
}

void report(std::string_view what, std::uint64_t bytes, const std::vector<double>& seconds,
            std::string_view note) {
    const double best = *std::ranges::min_element(seconds);
    std::vector<double> sorted = seconds;
    std::ranges::sort(sorted);
    const double median = sorted[sorted.size() / 2];
    fmt::print("{:<7} {:8.1f} MB/s   best {:.3f} s   median {:.3f} s   {}\n", what,
               static_cast<double>(bytes) / 1e6 / best, best, median, note);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3) give_up("usage: tavlin-bench-device-files [MiB] [rounds]");
    const std::uint64_t mib = argc > 1 ? number_argument(argv[1], "the size in MiB") : 50;
    const std::uint64_t rounds = argc > 2 ? number_argument(argv[2], "the number of rounds") : 3;
    if (mib > 50) give_up("a file is at most 50 MiB");
    if (rounds > 20) give_up("an item holds at most 20 files, so at most 20 rounds");
    const std::uint64_t size = mib << 20;

    BenchHome home;
    if (!std::dynamic_pointer_cast<platform::MemoryKeyStore>(platform::make_default_key_store()))
        give_up("this build has no in-memory key store");
    auto shell = std::make_shared<platform::headless::HeadlessShell>();
    platform::App app(shell);
    auto channel = std::make_shared<agent_channel::Channel>();
    app.manage(channel);
    app.manage(std::make_shared<local_vault::Picked>());
    channel->unlocked_until.send(unix_now() + 24 * 3600);

    Bytes content(size);
    if (!random_fill(content)) give_up("no randomness");
    const std::string content_base64 = base64_encode(content);

    const Json saved = answer_json(
        call(app, "local_item_save", Json{{"item", {{"item_type", "secure_note"}, {"title", "Bench"}}}})
            .answer);
    const std::string item_id = saved.at("id");

    std::vector<double> add, open, exported, parse;
    for (std::uint64_t round = 0; round < rounds; ++round) {
        // The page's message as the window's shell receives it; reading it is the shell's work,
        // shown apart from the command's.
        const std::string message =
            R"({"itemId":")" + item_id + R"(","name":"bench.bin","content":")" + content_base64 + R"("})";
        const auto parse_start = Steady::now();
        auto args = parse_json<Json>(message);
        parse.push_back(std::chrono::duration<double>(Steady::now() - parse_start).count());
        if (!args) give_up("the add message is not JSON");

        const Timed added = call(app, "local_file_add_bytes", std::move(*args));
        add.push_back(added.seconds);
        const std::string file_id = answer_json(added.answer).at("files").back().at("id");

        const std::size_t opened_before = shell->records_of(platform::headless::Op::open).size();
        open.push_back(call(app, "local_file_open", Json{{"itemId", item_id}, {"fileId", file_id}}).seconds);
        const auto opens = shell->records_of(platform::headless::Op::open);
        if (opens.size() != opened_before + 1) give_up("local_file_open opened nothing");
        if (read_whole(opens.back().target) != text_view(content))
            give_up("the opened copy differs from the file");
        (void)call(app, "local_files_close", Json());

        const Timed out = call(app, "local_file_export",
                               Json{{"itemId", item_id}, {"fileId", file_id}, {"maxBytes", size}});
        exported.push_back(out.seconds);
        if (answer_json(out.answer).at("content") != content_base64)
            give_up("the exported content differs from the file");
    }

    fmt::print("device files: {} MiB ({:.1f} MB), best and median of {} rounds\n", mib,
               static_cast<double>(size) / 1e6, rounds);
    report("add", size, add, "local_file_add_bytes: base64 argument to sealed device file, store saved");
    report("open", size, open, "local_file_open: decrypted copy written, handed to the opener");
    report("export", size, exported, "local_file_export: the content as the base64 answer text");
    report("(parse)", size, parse, "the shell reading the add message's JSON, not part of add");
    return 0;
}
