// What hostile input costs the parsers that take it from outside: each is fed the input that
// once cost it time in proportion to the square of its length, at 1 MB and at 2 MB, and the time
// of each and their ratio are printed (a ratio near 2 is linear; near 4, quadratic). Times are the
// best of several runs, in this thread's processor time (by the wall clock for tavlin-headless's
// rows and for the lines of 1,000 characters). Prints figures and judges nothing.
//
//   tavlin-bench-hostile-input [--bytes N] [path of tavlin-headless]
//
// With the path, tavlin-headless is also driven through its JSON lines, in a home folder of its
// own with the in-memory key store. --bytes times each input at N bytes and 2N instead (for code
// that would take hours at 1 MB).
#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/update.hpp"
#include "browser/cdp.hpp"
#include "core/json.hpp"
#include "core/url.hpp"
#include "platform/gtk/page_rules.hpp"
#include "tavlin_config.hpp"
#include "terminal_safety/danger.hpp"
#include "terminal_safety/redact.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tavlin;
using Steady = std::chrono::steady_clock;

// The smaller length of each input; the larger is twice it.
std::size_t input_bytes = 1'000'000;

[[noreturn]] void give_up(std::string_view why) {
    std::fprintf(stderr, "tavlin-bench-hostile-input: %.*s\n", static_cast<int>(why.size()), why.data());
    std::exit(1);
}

// What a run is timed by: this thread's processor time, which leaves out the time the machine
// (shared with other work) gives its processors to others meanwhile; or the wall clock, for a
// run that waits on another process.
enum class Timing { thread, wall };

double thread_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double seconds_of(const std::function<void()>& run, Timing timing = Timing::thread) {
    if (timing == Timing::thread) {
        const double t0 = thread_seconds();
        run();
        return thread_seconds() - t0;
    }
    const auto t0 = Steady::now();
    run();
    return std::chrono::duration<double>(Steady::now() - t0).count();
}

void print_header() {
    const auto size = [](std::size_t bytes) {
        return bytes % 1'000'000 == 0 ? fmt::format("{} MB", bytes / 1'000'000) : fmt::format("{} B", bytes);
    };
    std::printf("%-72s %12s %12s %7s\n", "parser and input", size(input_bytes).c_str(),
                size(2 * input_bytes).c_str(), "ratio");
}

// Times `run` on the input `make` gives for 1 MB and for 2 MB, the two in turn, and keeps the
// best time of each: the one least disturbed by whatever else the machine does. `run` answers
// whether the answer is the one expected (a wrong one is marked, not timed away).
template <class Input>
void measure(std::string_view name, const std::function<Input(std::size_t)>& make,
             const std::function<bool(const Input&)>& run, Timing timing = Timing::thread) {
    const Input inputs[2] = {make(input_bytes), make(2 * input_bytes)};
    double seconds[2] = {1e9, 1e9};
    bool answered = true;
    const auto start = Steady::now();
    for (int round = 0; round < 10 || (round < 100 && Steady::now() - start < std::chrono::seconds(1));
         ++round)
        for (int i = 0; i < 2; ++i)
            seconds[i] =
                std::min(seconds[i], seconds_of([&] { answered = run(inputs[i]) && answered; }, timing));
    std::printf("%-72.*s %9.3f ms %9.3f ms %7.2f%s\n", static_cast<int>(name.size()), name.data(),
                seconds[0] * 1e3, seconds[1] * 1e3, seconds[1] / seconds[0],
                answered ? "" : "  (unexpected answer)");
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

// `unit` repeated to `bytes` bytes.
std::string repeated(std::string_view unit, std::size_t bytes) {
    std::string text;
    text.reserve(bytes + unit.size());
    while (text.size() < bytes) text += unit;
    return text;
}

// A frame from the browser: unmasked, FIN set, a 7-bit length.
std::string browser_frame(std::string_view text) {
    return std::string{'\x81', static_cast<char>(text.size())} + std::string(text);
}

// The answer of a DevTools command whose session has already received `buffer` (the events and
// then the answer): the frame loop walks it without waiting for the socket.
bool devtools_answer(const std::string& buffer) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) give_up("no socket pair");
    const sys::Fd browser(ends[1]);
    browser::CdpSession session;
    session.socket = sys::Fd(ends[0]);
    session.read_buffer = buffer;
    const auto answer = browser::cdp_call(session, "Page.x", {});
    return answer && *answer == Json({{"n", 1}});
}

// The best time of one classification of `line`, in microseconds, by the wall clock: a run this
// short is seldom interrupted, and the thread's processor clock has been seen to read 0 for one.
// 2,000 runs, or as many as a quarter of a second holds (a sanitized build takes a millisecond).
double microseconds_per_line(const std::string& line, bool dangerous = false) {
    double best = 1e9;
    const auto start = Steady::now();
    for (int round = 0;
         round < 2000 && (round < 10 || Steady::now() - start < std::chrono::milliseconds(250)); ++round)
        best = std::min(best, seconds_of(
                                  [&] {
                                      if (terminal_safety::is_dangerous_command(line) != dangerous)
                                          give_up("a line of the classifier got another answer");
                                  },
                                  Timing::wall));
    return best * 1e6;
}

// The lines that once made one of the classifier's rules read the line again from many places,
// each as `head` then `unit` repeated to the length asked for then `tail`, with its answer. The
// page's twin (scripts/bench/hostile_page.mjs) is timed on the same lines.
struct HostileLine {
    std::string_view name;
    std::string_view head;
    std::string_view unit;
    std::string_view tail;
    bool dangerous;

    std::string make(std::size_t bytes) const {
        std::string line(head);
        while (line.size() + tail.size() < bytes) line += unit;
        return line + std::string(tail);
    }
};

constexpr HostileLine kHostileLines[] = {
    {"windows_word_ends: ( then ) to the end, then x", "(", ")", "x", false},
    {"path_quotes: del ( then ) to the end, then x", "del (", ")", "x", false},
    {"ssh_dir_redirect, rc_file_redirect: a line of >", "", ">", "", true},
    {"rc_file_redirect: echo, > to the end, then .bash", "echo ", ">", ".bash", false},
    {"command_substitution_start: x, a backtick, line feeds", "x`", "\n", "", false},
    {"command_substitution_start: line feeds, then x", "", "\n", "x", false},
    {"firewall_off: netsh, then firewall set ...", "netsh ", "firewall set ", "", false},
    {"splits_env_string: env env env ...", "", "env ", "ls", false},
    {"shell_here_document: sh  sh  ...", "", "sh  ", "", false},
    {"shell_here_document: sh  sh  ... then ;<<", "", "sh  ", ";<<", true},
    {"encoded_command: pwsh pwsh ...", "", "pwsh ", "", false},
    {"command_string_option: sh -ccc...!", "sh -", "c", "!", false},
    {"inline_code_option: python3 -eee...!", "python3 -", "e", "!", false},
    {"git_clean_force: git clean -fff...!", "git clean -", "f", "!", false},
};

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
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "--bytes") {
        const std::string_view n = args[1];
        if (std::from_chars(n.data(), n.data() + n.size(), input_bytes).ptr != n.data() + n.size() ||
            input_bytes < 1'000)
            give_up("--bytes takes a length of at least 1000");
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() > 1) give_up("usage: tavlin-bench-hostile-input [--bytes N] [path of tavlin-headless]");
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
        "open_download, update_open_download: check_download_url",
        [](std::size_t b) { return hostile_url(b); },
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
        "update feed: manifest of many members (Updater::check)",
        [&](std::size_t b) { return many_members(b, release); },
        [&](const Text& t) {
            body = t;
            auto found = updater->check();
            return found && *found && (*found)->version == "99.0.0";
        });
    measure<Text>(
        "update feed: url with host xn--b...-a... (Updater::check)",
        [&](std::size_t b) {
            return fmt::format(R"({{"version":"99.0.0","target":"{}","url":"{}","signature":"c2ln"}})",
                               setup.target, hostile_url(b - 80, "/tavlin-vault-99"));
        },
        [&](const Text& t) {
            body = t;
            auto found = updater->check();
            return !found && found.error().message.ends_with("is not a file on the download host");
        });

    measure<Text>(
        "JSON: object of many members into OrderedJson (parse_json)",
        [](std::size_t b) { return many_members(b); },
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
        [&](const Text& t) {
            const auto message = platform::gtk::read_page_message(t, key);
            return message && message->has_value();
        });

    // The redactor's key = value and Authorization rules: each sign of a run once read the run to
    // its end for the value after it.
    const auto redacted_once = [](const Text& t, std::string_view visible) {
        const auto got = terminal_safety::redact_terminal_text(t, {});
        return got.text == std::string(visible) + "\xE2\x80\xB9hidden:secret\xE2\x80\xBA";
    };
    measure<Text>(
        "redactor: token=token=... (redact_terminal_text)",
        [](std::size_t b) { return repeated("token=", b); },
        [&](const Text& t) { return redacted_once(t, "token="); });
    measure<Text>(
        "redactor: Authorization:Authorization:... (the same)",
        [](std::size_t b) { return repeated("Authorization:", b); },
        [&](const Text& t) { return redacted_once(t, "Authorization:"); });

    // The redactor's typed-secret rule: each prompt word of a line looked for its colon to the
    // line's end, not within the 40 bytes that count.
    measure<Text>(
        "redactor: password password ... without a colon (the same)",
        [](std::size_t b) { return repeated("password ", b); },
        [](const Text& t) { return terminal_safety::redact_terminal_text(t, {}).text == t; });

    // The classifier: its patterns for a pipe into a shell or an interpreter once backtracked
    // from every "|" to the end of the line.
    measure<Text>(
        "classifier: a line of | (is_dangerous_command)", [](std::size_t b) { return std::string(b, '|'); },
        [](const Text& t) { return !terminal_safety::is_dangerous_command(t); });

    // The DevTools frame loop, on 1 MB of small events before the answer in one buffer.
    measure<Text>(
        "DevTools: small events before the answer (cdp_call)",
        [](std::size_t b) {
            return repeated(browser_frame(R"({"method":"Page.e"})"), b) +
                   browser_frame(R"({"id":1,"result":{"n":1}})");
        },
        devtools_answer);

    for (const HostileLine& hostile : kHostileLines)
        measure<Text>(
            fmt::format("classifier: {}", hostile.name), [&](std::size_t b) { return hostile.make(b); },
            [&](const Text& t) { return terminal_safety::is_dangerous_command(t) == hostile.dangerous; });

    std::printf("%-72s %9.2f us\n", "classifier: 1,000 characters of |, one line",
                microseconds_per_line(std::string(1000, '|')));
    std::printf("%-72s %9.2f us\n", "classifier: 1,000 characters of |/, one line",
                microseconds_per_line(repeated("|/", 1000)));
    // One-letter commands: each piece's name goes through every word table and name rule.
    std::printf("%-72s %9.2f us\n", "classifier: 1,000 characters of |a, one line",
                microseconds_per_line(repeated("|a", 1000)));
    for (const HostileLine& hostile : kHostileLines)
        std::printf("%-72s %9.2f us\n", fmt::format("classifier, 1,000 characters: {}", hostile.name).c_str(),
                    microseconds_per_line(hostile.make(1000), hostile.dangerous));

    if (args.size() == 1) {
        Headless headless{std::string(args[0])};
        std::uint64_t id = 0;
        measure<Text>(
            "tavlin-headless: open_download, host xn--b...-a...",
            [](std::size_t b) { return hostile_url(b, "/x.deb"); },
            [&](const Text& url) {
                ++id;
                const std::string line =
                    fmt::format(R"({{"id":{},"invoke":"open_download","args":{{"url":"{}"}}}})", id, url);
                return headless.call(line + "\n", id).find("not a URL") != std::string::npos;
            },
            Timing::wall);
        measure<std::size_t>(
            "tavlin-headless: a line of blanks, then a call", [](std::size_t b) { return b; },
            [&](const std::size_t& b) {
                ++id;
                const std::string lines =
                    std::string(b, ' ') + fmt::format("\n{{\"id\":{},\"invoke\":\"platform_target\"}}\n", id);
                return headless.call(lines, id).find("linux-x86_64-deb") != std::string::npos;
            },
            Timing::wall);
    }
    return 0;
}
