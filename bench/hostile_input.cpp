// What hostile input costs the parsers that take it from outside: each is fed the input that
// once cost it time in proportion to the square of its length, at 1 MB and at 2 MB, and the time
// of each and their ratio are printed (a ratio near 2 is linear; near 4, quadratic). Prints
// figures and judges nothing.
//
//   tavlin-bench-hostile-input [path of tavlin-headless]
//
// With the path, tavlin-headless is also driven through its JSON lines, in a home folder of its
// own with the in-memory key store.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/core.h>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/update.hpp"
#include "core/json.hpp"
#include "core/url.hpp"
#include "platform/gtk/page_rules.hpp"
#include "tavlin_config.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tavlin;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kMB = 1'000'000;

[[noreturn]] void give_up(std::string_view why) {
    std::fprintf(stderr, "tavlin-bench-hostile-input: %.*s\n", static_cast<int>(why.size()), why.data());
    std::exit(1);
}

double seconds_of(const std::function<void()>& run) {
    const auto t0 = Steady::now();
    run();
    return std::chrono::duration<double>(Steady::now() - t0).count();
}

void print_header() {
    std::printf("%-58s %12s %12s %7s\n", "parser and input", "1 MB", "2 MB", "ratio");
}

// Times `run` on the input `make` gives for 1 MB and for 2 MB, the two in turn, and keeps the
// best time of each: the one least disturbed by whatever else the machine does. `run` answers
// whether the answer is the one expected (a wrong one is marked, not timed away).
template <class Input>
void measure(std::string_view name, const std::function<Input(std::size_t)>& make,
             const std::function<bool(const Input&)>& run) {
    const Input inputs[2] = {make(kMB), make(2 * kMB)};
    double seconds[2] = {1e9, 1e9};
    bool answered = true;
    const auto start = Steady::now();
    for (int round = 0; round < 10 || (round < 100 && Steady::now() - start < std::chrono::seconds(1)); ++round)
        for (int i = 0; i < 2; ++i)
            seconds[i] = std::min(seconds[i], seconds_of([&] { answered = run(inputs[i]) && answered; }));
    std::printf("%-58.*s %9.3f ms %9.3f ms %7.2f%s\n", static_cast<int>(name.size()), name.data(), seconds[0] * 1e3,
                seconds[1] * 1e3, seconds[1] / seconds[0], answered ? "" : "  (unexpected answer)");
}

// "https://xn--bbb...-aaa.../" of about `bytes` bytes: the label that made punycode decoding
// quadratic.
std::string hostile_url(std::size_t bytes, std::string_view after = "/") {
    const std::size_t n = (bytes - 13) / 2;
    return "https://xn--" + std::string(n, 'b') + "-" + std::string(n, 'a') + std::string(after);
}

// `{"k0":0,"k1":1,...}` (after `head`) of about `bytes` bytes: the object that made reading into
// OrderedJson quadratic.
std::string many_members(std::size_t bytes, std::string_view head = "{") {
    std::string text(head);
    for (std::size_t i = 0; text.size() < bytes; ++i)
        text += fmt::format("{}\"k{}\":{}", i == 0 && head.ends_with('{') ? "" : ",", i, i);
    return text + "}";
}

// ---- tavlin-headless ------------------------------------------------------------------------

class Headless {
public:
    explicit Headless(const std::string& binary) {
        std::string pattern = (fs::temp_directory_path() / "tavlin-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) give_up("no temporary folder");
        home_ = pattern;
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) give_up("no pipes");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> env_text = {"HOME=" + home_.string(), "TAVLIN_KEY_STORE=memory"};
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("HOME=") && !std::string_view(*e).starts_with("TAVLIN_"))
                env_text.emplace_back(*e);
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        std::string program = binary;
        char* argv[] = {program.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data()) != 0)
            give_up("tavlin-headless did not start");
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        while (line().find("\"window-visibility\"") == std::string::npos) {
        }
    }

    ~Headless() {
        ::close(to_);
        ::close(from_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

    Headless(const Headless&) = delete;
    Headless& operator=(const Headless&) = delete;

    // Sends `text` (one or more lines) and answers the answer line of call `id`.
    std::string call(std::string_view text, std::uint64_t id) {
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t n = ::write(to_, text.data() + at, text.size() - at);
            if (n <= 0) give_up("tavlin-headless stopped reading");
            at += static_cast<std::size_t>(n);
        }
        const std::string wanted = fmt::format("{{\"id\":{},", id);
        for (;;)
            if (std::string l = line(); l.starts_with(wanted)) return l;
    }

private:
    std::string line() {
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string l = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return l;
            }
            char chunk[4096];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) give_up("tavlin-headless ended");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    fs::path home_;
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) give_up("usage: tavlin-bench-hostile-input [path of tavlin-headless]");
    using Text = std::string;
    print_header();

    measure<Text>(
        "URL: host xn--b...-a... (parse_url)", [](std::size_t b) { return hostile_url(b); },
        [](const Text& t) { return !parse_url(t).has_value(); });
    measure<Text>(
        "URL: long path and query, read (parse_url)",
        [](std::size_t b) {
            std::string url = "https://xn--bcher-kva.de";
            while (url.size() < b / 2) url += "/a";
            return url + "?" + std::string(b / 2, 'q');
        },
        [](const Text& t) { return parse_url(t).has_value(); });
    measure<Text>(
        "open_download, update_open_download: check_download_url", [](std::size_t b) { return hostile_url(b); },
        [](const Text& t) {
            auto checked = app::check_download_url(t, config::download_host);
            return !checked && checked.error().message == app::update_texts::not_a_url;
        });

    // The update feed, as update_check reads it; the body comes from memory, not the network.
    Text body;
    app::UpdaterSetup setup = app::UpdaterSetup::built_in();
    setup.fetch = [&body](const std::string&, const app::HttpGetOptions&) -> Result<app::HttpResponse> {
        return app::HttpResponse{200, "OK", body};
    };
    const auto updater = app::Updater::build(setup);
    if (!updater) give_up(updater.error().message);
    const std::string release = fmt::format(
        R"({{"version":"99.0.0","target":"{}","url":"https://{}/tavlin-vault-99","signature":"c2lnbmF0dXJl")",
        setup.target, config::download_host);
    measure<Text>(
        "update feed: manifest of many members (Updater::check)", [&](std::size_t b) { return many_members(b, release); },
        [&](const Text& t) {
            body = t;
            auto found = updater->check();
            return found && *found && (*found)->version == "99.0.0";
        });
    measure<Text>(
        "update feed: url with host xn--b...-a... (Updater::check)",
        [&](std::size_t b) {
            return fmt::format(R"({{"version":"99.0.0","target":"{}","url":"{}","signature":"c2ln"}})", setup.target,
                               hostile_url(b - 80, "/tavlin-vault-99"));
        },
        [&](const Text& t) {
            body = t;
            auto found = updater->check();
            return !found && found.error().message.ends_with("is not a file on the download host");
        });

    measure<Text>(
        "JSON: object of many members into OrderedJson (parse_json)", [](std::size_t b) { return many_members(b); },
        [](const Text& t) { return parse_json<OrderedJson>(t).has_value(); });
    measure<Text>(
        "JSON: the same, a repeat at the end (parse_json)",
        [](std::size_t b) {
            Text t = many_members(b);
            t.back() = ',';
            return t + "\"k0\":0}";
        },
        [](const Text& t) { return !parse_json<OrderedJson>(t).has_value(); });

    const std::string key(64, 'f');
    measure<Text>(
        "window message without the key (read_page_message)",
        [](std::size_t b) { return many_members(b, R"({"cmd":"x","args":{)") + "}"; },
        [&](const Text& t) { return !platform::gtk::read_page_message(t, key).has_value(); });
    measure<Text>(
        "window message with the key, read (read_page_message)",
        [&](std::size_t b) { return many_members(b, R"({"key":")" + key + R"(","cmd":"x","args":{)") + "}"; },
        [&](const Text& t) { return platform::gtk::read_page_message(t, key).has_value(); });

    if (argc == 2) {
        Headless headless(argv[1]);
        std::uint64_t id = 0;
        measure<Text>(
            "tavlin-headless: open_download, host xn--b...-a...",
            [](std::size_t b) { return hostile_url(b, "/x.deb"); },
            [&](const Text& url) {
                ++id;
                const std::string line = fmt::format(R"({{"id":{},"invoke":"open_download","args":{{"url":"{}"}}}})", id, url);
                return headless.call(line + "\n", id).find("not a URL") != std::string::npos;
            });
        measure<std::size_t>(
            "tavlin-headless: a line of blanks, then a call", [](std::size_t b) { return b; },
            [&](const std::size_t& b) {
                ++id;
                const std::string lines =
                    std::string(b, ' ') + fmt::format("\n{{\"id\":{},\"invoke\":\"platform_target\"}}\n", id);
                return headless.call(lines, id).find("linux-x86_64-deb") != std::string::npos;
            });
    }
    return 0;
}
