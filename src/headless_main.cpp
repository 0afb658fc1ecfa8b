// tavlin-headless: the real desktop application over the headless shell, driven by JSON lines.
//
// Standard input, one JSON object per line:
//   {"id":N,"invoke":"<command>","args":{...}}      a page command; answered once by id
//   {"tray_menu":"<item id>"}  {"tray_icon":"left_up"}  {"window":"close"|"focus"|"blur"}
//   {"drop":["<path>",...]}  {"second_instance":["<arg>",...]}  {"reopen":<has visible windows>}
//   {"pick":"<path>"}  {"pick":null}                 what the person chooses in the next file
//                                                    chooser (null: cancels it); queued, one per
//                                                    chooser, so send it before the command that
//                                                    opens one; a chooser with none queued fails
//   {"quit":true}                                    the shell's own quit
// The end of input quits too, once every call made so far has its answer.
// Standard output, one JSON object per line, as things happen:
//   {"id":N,"ok":true,"value":<answer>}  {"id":N,"ok":false,"error":"<text>"}
//   {"event":"<name>","payload":<json>}  {"open":"<target>"}  {"notify":{"title":..,"body":..}}
//   {"window":{"label":"main","visible":bool,"focused":bool}}  {"channel":N,"message":<json>}
//   {"tray":{"id":..,"tooltip":..,"title":<text or null>,"menu":[{"id","label","enabled"},..]}}
//                                  the tray's whole state, when it is made and each time it changes
//   {"clipboard":{"concealed":bool,"bytes":N}}  {"clipboard":null}
//                                  what the clipboard now holds (never the text), or that it was cleared
//   {"step":"<setup or exit step>"}  {"error":"<why a line was skipped>"}  and {"exit":<code>} last.
// Every call is answered before the exit line: one still running when the application ends is
// answered as ended without an answer. A line that cannot be read is answered by its id as the
// window answers a message of its page's it cannot read (platform/page_message.hpp): one longer
// than a page message may be, one the strict JSON reader refuses, a call whose arguments are no
// object or null; the id is looked for at the line's start without reading it whole. A line
// whose id cannot be read that way gets the "error" line alone.
// The process runs in the person's locale (LANG, LC_*), as the desktop does once GTK starts.
// Every folder comes from HOME; with TAVLIN_KEY_STORE=memory the key store lives in memory.
// Arguments or an environment that name a command mode run that mode, as tavlin-vault does.
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <clocale>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "bridge/modes.hpp"
#include "core/json.hpp"
#include "core/sys.hpp"
#include "credentials/session.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/page_message.hpp"

namespace tavlin {
namespace {

using platform::TrayIconEvent;
using platform::headless::HeadlessShell;
using platform::headless::Op;
using platform::headless::Record;

constexpr const char* tray_id = "tavlin";
constexpr const char* main_window = "main";

class Output {
public:
    void line(const OrderedJson& value) { write(value, false); }
    // A line written as it stands: the caller made it JSON.
    void text_line(std::string text) {
        text += '\n';
        std::lock_guard lock(mutex_);
        if (closed_) return;
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    // The last line: whatever a thread still has to say after it is not shown.
    void last(const OrderedJson& value) { write(value, true); }

private:
    void write(const OrderedJson& value, bool closing) {
        // Text that is not UTF-8 (a file name, a payload from elsewhere) is shown, not refused.
        const std::string text = value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = closing;
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

    std::mutex mutex_;
    bool closed_ = false;
};

// Answers and payloads are JSON texts; they are shown as the JSON they hold.
OrderedJson as_json(const std::string& text) {
    auto parsed = parse_json<OrderedJson>(text);
    return parsed ? std::move(*parsed) : OrderedJson(text);
}

// The page calls made through the input, each until its one answer line is written.
class Calls {
public:
    explicit Calls(Output& out) : out_(out) {}

    // Registers a call; answers what takes its answer.
    std::function<void(platform::Answer)> start(std::uint64_t id, std::string command) {
        std::lock_guard lock(mutex_);
        const std::uint64_t token = next_token_++;
        running_.emplace(token, Running{id, std::move(command)});
        return [this, token](platform::Answer a) { answer(token, a); };
    }

    // Waits until every call made so far has its answer.
    void wait_for_all() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return running_.empty(); });
    }

    // Answers a call that was not made: the line that asked for it could not be read.
    void refuse(std::uint64_t id, std::string text) {
        std::lock_guard lock(mutex_);
        write(id, platform::Answer::error(std::move(text)));
    }

    // Answers every call still running as ended without an answer; an answer coming later is
    // not shown, so each call has one answer line.
    void answer_the_rest() {
        std::lock_guard lock(mutex_);
        for (const auto& [token, call] : running_)
            write(call.id, platform::Answer::error(platform::unanswered_text(call.command)));
        running_.clear();
        idle_.notify_all();
    }

private:
    struct Running {
        std::uint64_t id;
        std::string command;
    };

    void answer(std::uint64_t token, const platform::Answer& a) {
        std::lock_guard lock(mutex_);
        const auto it = running_.find(token);
        if (it == running_.end()) return;
        write(it->second.id, a);
        running_.erase(it);
        if (running_.empty()) idle_.notify_all();
    }

    void write(std::uint64_t id, const platform::Answer& a) {
        if (a.ok)
            out_.line({{"id", id}, {"ok", true}, {"value", as_json(a.text)}});
        else
            out_.line({{"id", id}, {"ok", false}, {"error", a.text}});
    }

    Output& out_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::uint64_t next_token_ = 0;
    std::map<std::uint64_t, Running> running_;
};

// What the shell's records show, one line each: events, opened targets, notifications, and the
// new state of the window, the tray and the clipboard. The shell hands records over one at a
// time, in the order they were made, before it changes its own state; so the tray is followed
// here from its records.
class Shown {
public:
    explicit Shown(Output& out) : out_(out) {}

    void record(const Record& r) {
        if (r.failed) return;  // an injected failure: nothing happened
        switch (r.op) {
            case Op::emit:
                out_.line({{"event", r.target}, {"payload", r.detail}});
                break;
            case Op::open:
                out_.line({{"open", r.target}});
                break;
            case Op::notify:
                out_.line({{"notify",
                            {{"title", r.detail.value("title", "")}, {"body", r.detail.value("body", "")}}}});
                break;
            case Op::window_changed:
                out_.line({{"window",
                            {{"label", r.target},
                             {"visible", r.detail.value("visible", false)},
                             {"focused", r.detail.value("focused", false)}}}});
                break;
            case Op::channel_send:
                if (auto channel = number(r.target)) {
                    // A channel carries JSON text (its senders write it), so a message on one
                    // line goes out as it was sent, neither read nor checked: a terminal sends
                    // thousands a second. One on several lines is read and written on one.
                    if (r.text.find_first_of("\r\n") == std::string::npos)
                        out_.text_line(fmt::format(R"({{"channel":{},"message":{}}})", *channel, r.text));
                    else
                        out_.line({{"channel", *channel}, {"message", as_json(r.text)}});
                }
                break;
            case Op::create_tray:
                // A second tray under a taken id is refused by the shell and changes nothing.
                if (trays_.contains(r.target)) break;
                trays_[r.target] = Tray{r.detail.value("tooltip", ""), r.detail.value("title", OrderedJson()),
                                        r.detail.value("menu", OrderedJson::array())};
                show_tray(r.target);
                break;
            case Op::set_tray_tooltip:
                change_tray(r.target, [&](Tray& t) {
                    t.tooltip = r.detail.is_string() ? r.detail.get<std::string>() : "";
                });
                break;
            case Op::set_tray_title:
                change_tray(r.target, [&](Tray& t) { t.title = r.detail; });
                break;
            case Op::set_tray_menu:
                change_tray(r.target, [&](Tray& t) { t.menu = r.detail; });
                break;
            case Op::clipboard_write_secret:
            case Op::clipboard_write_text:
                // Only what kind of value and how long: what goes through here is usually a secret.
                out_.line({{"clipboard",
                            {{"concealed", r.op == Op::clipboard_write_secret},
                             {"bytes", r.detail.value("bytes", std::uint64_t{0})}}}});
                break;
            case Op::clipboard_clear:
                out_.line({{"clipboard", nullptr}});
                break;
            default:
                break;
        }
    }

private:
    struct Tray {
        std::string tooltip;
        OrderedJson title;  // null: no text beside the icon
        OrderedJson menu;
        bool operator==(const Tray&) const = default;
    };

    static std::optional<std::uint64_t> number(std::string_view text) {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return value;
    }

    // A change of a tray the shell does not have fails there and changes nothing; one that
    // leaves the tray as it was is no change to show.
    template <class F>
    void change_tray(const std::string& id, F change) {
        const auto it = trays_.find(id);
        if (it == trays_.end()) return;
        const Tray before = it->second;
        change(it->second);
        if (!(it->second == before)) show_tray(id);
    }

    void show_tray(const std::string& id) {
        const Tray& t = trays_.at(id);
        out_.line({{"tray", {{"id", id}, {"tooltip", t.tooltip}, {"title", t.title}, {"menu", t.menu}}}});
    }

    Output& out_;
    std::map<std::string, Tray, std::less<>> trays_;
};

std::optional<TrayIconEvent> tray_icon_event(std::string_view name) {
    static constexpr std::pair<std::string_view, TrayIconEvent> names[] = {
        {"left_down", TrayIconEvent::left_down},
        {"left_up", TrayIconEvent::left_up},
        {"right_down", TrayIconEvent::right_down},
        {"right_up", TrayIconEvent::right_up},
        {"middle_down", TrayIconEvent::middle_down},
        {"middle_up", TrayIconEvent::middle_up},
        {"double_click", TrayIconEvent::double_click},
        {"enter", TrayIconEvent::enter},
        {"move", TrayIconEvent::move},
        {"leave", TrayIconEvent::leave},
    };
    for (const auto& [n, e] : names)
        if (n == name) return e;
    return std::nullopt;
}

// A line that cannot be read: answered by its id where its start gives one (with the command its
// start names), else only said why.
std::optional<std::string> refuse_line(Calls& calls, std::string_view line, std::string_view why) {
    const std::optional<std::uint64_t> id = platform::top_level_number(line, "id");
    if (!id) return std::string(why);
    calls.refuse(*id, platform::unread_call_text(platform::top_level_text(line, "invoke"), why));
    return std::nullopt;
}

// Hands one input line to the shell; answers why it was not understood, or nothing. `cut_off`: the
// line was longer than a page message may be, and only its start is given.
std::optional<std::string> handle_line(HeadlessShell& shell, Calls& calls, std::string_view line,
                                       bool cut_off = false) {
    if (cut_off || line.size() > platform::max_page_message_bytes)
        return refuse_line(calls, line, platform::too_long_reason());
    auto parsed = parse_json<Json>(line);
    if (!parsed) return refuse_line(calls, line, failure_text(parsed.error()));
    const Json& in = *parsed;
    if (!in.is_object()) return "an input line is a JSON object";

    if (in.contains("invoke")) {
        auto id = read_member<std::uint64_t>(in, "id");
        if (!id) return failure_text(id.error());
        auto command = read_member<std::string>(in, "invoke");
        if (!command) {
            calls.refuse(*id, platform::unread_call_text(std::nullopt, failure_text(command.error())));
            return std::nullopt;
        }
        Json args = in.contains("args") ? in["args"] : Json();
        if (!args.is_object() && !args.is_null()) {
            calls.refuse(*id, platform::unread_call_text(
                                  *command, platform::arguments_reason(json_detail::kind_of(args))));
            return std::nullopt;
        }
        auto answer = calls.start(*id, *command);
        shell.invoke(std::move(*command), std::move(args), std::move(answer));
        return std::nullopt;
    }
    if (in.contains("tray_menu")) {
        auto item = read_member<std::string>(in, "tray_menu");
        if (!item) return failure_text(item.error());
        shell.click_tray_menu(tray_id, std::move(*item));
        return std::nullopt;
    }
    if (in.contains("tray_icon")) {
        auto name = read_member<std::string>(in, "tray_icon");
        if (!name) return failure_text(name.error());
        auto event = tray_icon_event(*name);
        if (!event) return "unknown tray icon event " + *name;
        shell.tray_icon_event(tray_id, *event);
        return std::nullopt;
    }
    if (in.contains("window")) {
        auto what = read_member<std::string>(in, "window");
        if (!what) return failure_text(what.error());
        if (*what == "close")
            shell.close_window(main_window);
        else if (*what == "focus" || *what == "blur")
            shell.set_window_focus(main_window, *what == "focus");
        else
            return "unknown window event " + *what;
        return std::nullopt;
    }
    if (in.contains("drop")) {
        auto paths = read_member<std::vector<std::string>>(in, "drop");
        if (!paths) return failure_text(paths.error());
        shell.drop_files(main_window, std::move(*paths));
        return std::nullopt;
    }
    if (in.contains("pick")) {
        auto path = read_member<std::optional<std::string>>(in, "pick");
        if (!path) return failure_text(path.error());
        shell.queue_pick(std::move(*path));
        return std::nullopt;
    }
    if (in.contains("second_instance")) {
        auto args = read_member<std::vector<std::string>>(in, "second_instance");
        if (!args) return failure_text(args.error());
        shell.launch_again(std::move(*args), "");
        return std::nullopt;
    }
    if (in.contains("reopen")) {
        auto visible = read_member<bool>(in, "reopen");
        if (!visible) return failure_text(visible.error());
        shell.reopen(*visible);
        return std::nullopt;
    }
    if (in.contains("quit")) {
        auto quit = read_member<bool>(in, "quit");
        if (!quit) return failure_text(quit.error());
        if (!*quit) return "quit is true";
        shell.quit();
        return std::nullopt;
    }
    return "unknown input";
}

// Reads standard input line by line until its end, which counts as quit once every call made
// so far has its answer.
void read_input(HeadlessShell& shell, Output& out, Calls& calls) {
    std::string pending;
    // How much of `pending` is known to hold no line end: a long line (a file's content) is
    // searched once as it comes in, not again from its start after every read.
    std::size_t searched = 0;
    // A line longer than a page message may be is kept only as far as its start, which is all
    // that is read of it; the rest is passed over up to its line end.
    bool cut_off = false;
    const auto handle = [&](std::string_view line, bool cut) {
        if (auto why = handle_line(shell, calls, line, cut)) out.line({{"error", *why}});
    };
    char buffer[4096];
    for (;;) {
        const auto n = sys::read(STDIN_FILENO, buffer);
        if (!n || *n == 0) break;
        std::string_view chunk(buffer, *n);
        if (cut_off) {
            const std::size_t end = chunk.find('\n');
            if (end == std::string_view::npos) continue;
            handle(pending, true);
            pending.clear();
            searched = 0;
            cut_off = false;
            chunk.remove_prefix(end + 1);
        }
        pending.append(chunk);
        for (std::size_t end; (end = pending.find('\n', searched)) != std::string::npos; searched = 0) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            handle(line, false);
        }
        searched = pending.size();
        if (pending.size() > platform::max_page_message_bytes) {
            pending.resize(platform::page_message_head_bytes);
            cut_off = true;
        }
    }
    if (cut_off)
        handle(pending, true);
    else if (pending.find_first_not_of(" \t\r") != std::string::npos)
        handle(pending, false);
    calls.wait_for_all();
    shell.quit();
}

[[noreturn]] void run_headless() {
    // As the desktop does once GTK starts: numbers and texts are made in the person's locale.
    std::setlocale(LC_ALL, "");
    // These live until the process ends: the reader and the application's threads use them.
    auto* out = new Output();
    auto* calls = new Calls(*out);
    auto* shown = new Shown(*out);
    auto shell = std::make_shared<HeadlessShell>();
    shell->set_observer([shown](const Record& r) { shown->record(r); });
    // Reads commands for as long as the process lives, which ends it.
    std::thread([shell, out, calls] { read_input(*shell, *out, *calls); }).detach();
    const int code = app::run_app(shell, [out](std::string_view step) { out->line({{"step", step}}); });
    calls->answer_the_rest();
    out->last({{"exit", code}});
    app::end_process(code);
}

}  // namespace
}  // namespace tavlin

// Like tavlin-vault, a run whose arguments or environment name a command mode runs that mode: the
// application hands its own path to the programs it starts (ssh's askpass, ssh-add), which call
// it back that way.
int main(int argc, char** argv) {
    using namespace tavlin;
    const std::vector<std::string> args(argv, argv + argc);
    app::end_process(app::run_entry(args, app::EntryFaces{
                                              .run_helper_mode = bridge::run_helper_mode,
                                              .drain_session_work = credentials::drain_session_work,
                                              .run_desktop = []() -> int { run_headless(); },
                                          }));
}
