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
//   {"quit":true}                                    the shell's own quit; so is the end of input
// Standard output, one JSON object per line, as things happen:
//   {"id":N,"ok":true,"value":<answer>}  {"id":N,"ok":false,"error":"<text>"}
//   {"event":"<name>","payload":<json>}  {"open":"<target>"}  {"notify":{"title":..,"body":..}}
//   {"window":{"label":"main","visible":bool,"focused":bool}}  {"channel":N,"message":<json>}
//   {"step":"<setup or exit step>"}  {"error":"<why a line was skipped>"}  and {"exit":<code>} last.
// Every folder comes from HOME; with TAVLIN_KEY_STORE=memory the key store lives in memory.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "app/app.hpp"
#include "platform/headless/headless_shell.hpp"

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

void show_record(Output& out, const Record& r) {
    if (r.failed) return;  // an injected failure: nothing happened
    switch (r.op) {
        case Op::emit:
            out.line({{"event", r.target}, {"payload", r.detail}});
            break;
        case Op::open:
            out.line({{"open", r.target}});
            break;
        case Op::notify:
            out.line(
                {{"notify", {{"title", r.detail.value("title", "")}, {"body", r.detail.value("body", "")}}}});
            break;
        case Op::window_changed:
            out.line({{"window",
                       {{"label", r.target},
                        {"visible", r.detail.value("visible", false)},
                        {"focused", r.detail.value("focused", false)}}}});
            break;
        case Op::channel_send:
            out.line({{"channel", std::stoull(r.target)}, {"message", r.detail}});
            break;
        default:
            break;
    }
}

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

// Hands one input line to the shell; answers why it was not understood, or nothing.
std::optional<std::string> handle_line(HeadlessShell& shell, Output& out, std::string_view line) {
    auto parsed = parse_json<Json>(line);
    if (!parsed) return failure_text(parsed.error());
    const Json& in = *parsed;
    if (!in.is_object()) return "an input line is a JSON object";

    if (in.contains("invoke")) {
        auto id = read_member<std::uint64_t>(in, "id");
        if (!id) return failure_text(id.error());
        auto command = read_member<std::string>(in, "invoke");
        if (!command) return failure_text(command.error());
        Json args = in.contains("args") ? in["args"] : Json();
        shell.invoke(std::move(*command), std::move(args), [&out, id = *id](platform::Answer a) {
            if (a.ok)
                out.line({{"id", id}, {"ok", true}, {"value", as_json(a.text)}});
            else
                out.line({{"id", id}, {"ok", false}, {"error", a.text}});
        });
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

// Reads standard input line by line until its end, which counts as quit.
void read_input(HeadlessShell& shell, Output& out) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            if (auto why = handle_line(shell, out, line)) out.line({{"error", *why}});
        }
    }
    if (pending.find_first_not_of(" \t\r") != std::string::npos)
        if (auto why = handle_line(shell, out, pending)) out.line({{"error", *why}});
    shell.quit();
}

}  // namespace
}  // namespace tavlin

int main() {
    using namespace tavlin;
    // Both live until the process ends: the reader and the application's threads use them.
    auto* out = new Output();
    auto shell = std::make_shared<HeadlessShell>();
    shell->set_observer([out](const Record& r) { show_record(*out, r); });
    std::thread([shell, out] { read_input(*shell, *out); }).detach();
    const int code = app::run_app(shell, [out](std::string_view step) { out->line({{"step", step}}); });
    out->last({{"exit", code}});
    app::end_process(code);
}
