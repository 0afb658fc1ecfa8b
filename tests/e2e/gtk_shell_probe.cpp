// A small application over the real GTK shell for the window smoke test (gtk_smoke): it serves
// the built-in page, answers `platform_target`, builds the tray, and then checks from inside the
// page what the shell lets through. It reports on standard output, one line per fact:
//   ready | page-call <command> | page-text <json> | check <name> ok | check <name> failed <why>
//   links <blank x,y> <plain x,y> | tray-icon <event> visible=<bool> | tray-menu <id>
//   second-instance <args...> visible=<bool> | files-dropped <label> <paths...> | exit <code>
//   picked <path> | picked none | picked failed <why> | context-menu <action names...>
// It reads standard input, one word a line: "pick" opens the file chooser from a worker thread,
// as the page's local_file_pick does, and reports what the person chose; "menu" reports what the
// last context menu of the window offered.
// A second window, never shown, serves the checks of what belongs to one window's page.
// Started with "--relaunch-check" it is a window-less application that removes its own file, asks
// to be started again and reports "relaunch refused <why>" (or "relaunch accepted"), then exits 3.
// The window, its page and the content security policy are the application's own, as declared
// by its configuration.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_config.hpp"
#include "platform/computer_name.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/shell.hpp"
#include "probe.hpp"
#include "support/pixbuf_png.hpp"
#include "tavlin_config.hpp"

using namespace tavlin;
using namespace tavlin::platform;
using namespace tavlin::probe;

namespace {

constexpr std::string_view relaunch_check_flag = "--relaunch-check";

// The channel the page last passed to probe_keep_channel, kept past that call as a command that
// streams keeps its channel.
struct KeptChannel {
    std::mutex mutex;
    std::optional<EventChannel> channel;

    void keep(EventChannel c) {
        std::lock_guard lock(mutex);
        channel = std::move(c);
    }
    std::optional<EventChannel> get() {
        std::lock_guard lock(mutex);
        return channel;
    }
};

KeptChannel kept_channel;

// A TCP socket on 127.0.0.1 that counts the connections made to it until stopped.
struct Listener {
    int fd = -1;
    int port = 0;
    std::atomic<int> accepted{0};
    std::atomic<bool> stopping{false};
    std::thread counter;

    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 16) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port = ntohs(address.sin_port);
        counter = std::thread([this] {
            while (!stopping) {
                pollfd ready{fd, POLLIN, 0};
                if (poll(&ready, 1, 50) <= 0) continue;
                const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                ++accepted;
                close(client);
            }
        });
    }
    int stop() {
        stopping = true;
        if (counter.joinable()) counter.join();
        return accepted;
    }
    ~Listener() {
        stop();
        if (fd >= 0) close(fd);
    }
};

// The last line the page noted through diag_log ("page ready <target>" once it has started).
struct NotedLine {
    std::mutex mutex;
    std::string line;

    void set(std::string l) {
        std::lock_guard lock(mutex);
        line = std::move(l);
    }
    std::string get() {
        std::lock_guard lock(mutex);
        return line;
    }
};

std::string tray_icon_png() {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
    gdk_pixbuf_fill(pixbuf, 0x2060c0ff);
    std::string png = test_support::pixbuf_png(pixbuf);
    g_object_unref(pixbuf);
    return png;
}

const char* event_name(TrayIconEvent e) {
    switch (e) {
        case TrayIconEvent::left_down:
            return "left_down";
        case TrayIconEvent::left_up:
            return "left_up";
        case TrayIconEvent::right_down:
            return "right_down";
        case TrayIconEvent::right_up:
            return "right_up";
        case TrayIconEvent::middle_down:
            return "middle_down";
        case TrayIconEvent::middle_up:
            return "middle_up";
        case TrayIconEvent::double_click:
            return "double_click";
        case TrayIconEvent::enter:
            return "enter";
        case TrayIconEvent::move:
            return "move";
        case TrayIconEvent::leave:
            return "leave";
    }
    return "?";
}

bool visible(App& app) {
    auto w = app.window("main");
    auto v = w ? w->is_visible() : ShellValue<bool>(false);
    return v && *v;
}

void bring_forward(App& app) {
    if (auto w = app.window("main")) {
        (void)w->show();
        (void)w->set_focus();
    }
}

class Checks {
public:
    Checks(std::shared_ptr<gtk::GtkShell> shell, App app, std::atomic<int>& calls, NotedLine& noted)
        : shell_(std::move(shell)), app_(std::move(app)), calls_(calls), noted_(noted) {}

    void run() {
        page_shows_answer();
        refused("call-without-key", R"({cmd: "probe_refused", args: null})");
        refused("call-with-wrong-key", R"({key: "00", cmd: "probe_refused", args: null})");
        huge_call_refused();
        unreadable_calls_answered();
        expect("unknown-command",
               "try { await window.tavlinShell.invoke('no_such_command'); return 'answered'; }"
               " catch (e) { return e; }",
               "\"command no_such_command not found\"");
        event_reaches_page();
        channel_reaches_page("channel");
        stale_channel_refused();
        channel_reaches_page("channel-after-reload");
        key_renewed_per_page();
        key_hidden_from_page_code();
        channels_per_window();
        frames_refused();
        blank_page_refused();
        no_connection_ahead();
        relaunch_refused();
        navigation_refused();
        services();
        policy_and_title();
        place_links();
    }

    // Once the person's clicks are done (the smoke test says so through the tray's "lock").
    void page_intact() {
        expect("page-intact", "return location.href + ' ' + document.getElementById('app').className;",
               "\"tavlin://app/index.html win os-linux\"");
    }

private:
    ShellValue<std::string> script(const std::string& body) {
        return shell_->run_page_script_for_test("main", body);
    }

    void report(const std::string& name, bool ok, const std::string& why) {
        say(ok ? "check " + name + " ok" : "check " + name + " failed " + why);
    }

    void expect(const std::string& name, const std::string& body, const std::string& wanted) {
        auto got = script(body);
        if (!got) return report(name, false, "script: " + got.error().text);
        report(name, *got == wanted, "got " + *got);
    }

    // The page has drawn its first screen (the welcome screen: this probe keeps no device) and
    // noted the target it was given; the text is the window's title, that screen and the note.
    void page_shows_answer() {
        for (int i = 0; i < 100; ++i) {
            auto text = script(
                "const stage = document.getElementById('stage');"
                " return stage && stage.textContent.includes('Version') ? stage.textContent : '';");
            const std::string note = noted_.get();
            if (text && *text != "\"\"" && !note.empty()) {
                say("page-text " + std::string(app::product_name) + " | " + *text + " | " + note);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        say("check page-shows-answer failed the answer never appeared");
    }

    // A message the shell must not pass on: the page gets no answer and the host sees no call.
    void refused(const std::string& name, const std::string& message) {
        const int before = calls_.load();
        expect(name,
               "const r = await window.webkit.messageHandlers.tavlin.postMessage(JSON.stringify(" + message +
                   ")); return r === undefined ? 'no answer' : r;",
               "\"no answer\"");
        if (calls_.load() != before) report(name + "-reached-host", false, "the host saw the call");
    }

    // A key-less message of 90 MB (an array of 45 million numbers) is refused before it is read:
    // handing it over makes the window's memory peak higher than a message of the same size that
    // the shell drops at once (an object, no text) by no more than the message itself.
    void huge_call_refused() {
        constexpr long message_kib = 90'000'000 / 1024;
        const std::string numbers = "'0,'.repeat(45000000 - 1) + '0'";
        auto post = [&](const std::string& message) -> std::pair<ShellValue<std::string>, long> {
            // Resets the peak to what is resident now.
            std::ofstream("/proc/self/clear_refs") << "5";
            const long before = resident_kib("VmRSS");
            auto answer = script("const r = await window.webkit.messageHandlers.tavlin.postMessage(" +
                                 message + "); return r === undefined ? 'no answer' : r;");
            return {std::move(answer), resident_kib("VmHWM") - before};
        };
        const std::string dropped = "{cmd: 'probe_refused', pad: " + numbers + "}";
        (void)post(dropped);  // WebKit's first hand-over keeps some of what it took
        const auto [_, handing_over] = post(dropped);
        const int calls = calls_.load();
        const auto [answer, refusing] =
            post("'{\"cmd\":\"probe_refused\",\"args\":[' + " + numbers + " + ']}'");
        report("huge-call-without-key", answer && *answer == "\"no answer\"" && calls_.load() == calls,
               answer ? "got " + *answer : "script: " + answer.error().text);
        // Some slack for what the allocator and WebKit keep around a hand-over: a parse of the
        // message would cost several times its size, far beyond it.
        constexpr long slack_kib = 16 * 1024;
        report("huge-call-memory", refusing - handing_over <= message_kib + slack_kib,
               fmt::format("the window's memory peaked {} KiB up, handing a message over takes {} KiB",
                           refusing, handing_over));
    }

    // A call of the page's that the shell cannot read is answered with why, so that the page's
    // promise fails instead of waiting for ever: one nested past the reader's depth, one with a
    // lone surrogate, one whose arguments are a list, one longer than a message may be. None
    // reaches the host.
    void unreadable_calls_answered() {
        const std::string name = "unreadable-calls-answered";
        const int calls = calls_.load();
        auto got = script(
            "const tries = [() => { let a = []; for (let i = 0; i < 200; i++) a = [a]; return {a}; },"
            " () => ({line: 'a\\ud800'}), () => [1], () => ({content: 'A'.repeat(73 * 1024 * 1024)})];"
            " const texts = [];"
            " for (const make of tries) {"
            "   try { await window.tavlinShell.invoke('probe_refused', make()); texts.push('answered'); }"
            "   catch (e) { texts.push(String(e)); }"
            " }"
            " return texts.join('\\n');");
        if (!got) return report(name, false, "script: " + got.error().text);
        const nlohmann::json texts = nlohmann::json::parse(*got, nullptr, false);
        if (!texts.is_string()) return report(name, false, "got " + *got);
        const std::string text = texts.get<std::string>();
        const std::string head = "command probe_refused not read: ";
        const std::vector<std::string> wanted = {
            head + "invalid_json: nesting deeper than 128 levels",
            head + "invalid_json: ", head + "its arguments are an array, not an object",
            head + "it is longer than 75497472 bytes"};
        std::vector<std::string> answers;
        for (std::size_t start = 0, end; start <= text.size(); start = end + 1) {
            end = std::min(text.find('\n', start), text.size());
            answers.push_back(text.substr(start, end - start));
        }
        bool ok = answers.size() == wanted.size() && calls_.load() == calls;
        for (std::size_t i = 0; ok && i < wanted.size(); ++i)
            ok = i == 1
                     ? answers[i].starts_with(wanted[i]) && answers[i].find("surrogate") != std::string::npos
                     : answers[i] == wanted[i];
        report(name, ok, "got " + text + (calls_.load() == calls ? "" : " and the host saw a call"));
    }

    static long resident_kib(std::string_view field) {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with(field)) return std::stol(line.substr(field.size() + 1));
        return -1;
    }

    void event_reaches_page() {
        auto listening = script(
            "window.__probeEvents = []; await window.tavlinShell.listen('probe-event', "
            "e => window.__probeEvents.push(e.payload)); return 'listening';");
        if (!listening) return report("event", false, listening.error().text);
        (void)app_.emit("probe-event", R"({"text":"a \"quoted\" </script> text","n":[1,2]})");
        for (int i = 0; i < 50; ++i) {
            auto got = script("return JSON.stringify(window.__probeEvents);");
            if (got && *got != "\"[]\"") {
                report("event", *got == R"("[{\"text\":\"a \\\"quoted\\\" </script> text\",\"n\":[1,2]}]")",
                       "got " + *got);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        report("event", false, "the event never arrived");
    }

    void channel_reaches_page(const std::string& name) {
        expect(name,
               "const got = []; const ch = new window.tavlinShell.Channel(); ch.onmessage = m => got.push(m);"
               " await window.tavlinShell.invoke('probe_channel', {channel: ch});"
               " for (let i = 0; i < 50 && got.length < 2; i++) await new Promise(r => setTimeout(r, 20));"
               " return JSON.stringify(got);",
               R"("[{\"n\":1},{\"n\":2}]")");
    }

    // Waits until `body` gives `wanted` in a window's page; false when it never does.
    bool wait_for_in(const std::string& label, const std::string& body, const std::string& wanted) {
        for (int i = 0; i < 100; ++i) {
            if (auto got = shell_->run_page_script_for_test(label, body); got && *got == wanted) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    bool wait_for(const std::string& body, const std::string& wanted) {
        return wait_for_in("main", body, wanted);
    }

    // The main page after a reload: a new page (nothing of the old one's) that shows its first screen.
    static constexpr const char* page_back =
        "return window.__old === undefined && window.__kept === undefined"
        " && document.querySelector('#stage .welcome') !== null;";

    // A channel of a page that has since been reloaded is that page's no longer: sending on it
    // fails, and the new page's channel of the same number hears nothing.
    void stale_channel_refused() {
        const std::string name = "stale-channel";
        auto id = script(
            "window.__kept = []; const ch = new window.tavlinShell.Channel();"
            " ch.onmessage = m => window.__kept.push(m);"
            " await window.tavlinShell.invoke('probe_keep_channel', {channel: ch}); return ch.id;");
        auto kept = kept_channel.get();
        if (!id || !kept)
            return report(name, false, id ? "no channel was kept" : "script: " + id.error().text);
        if (auto sent = kept->send(R"({"n":"before"})"); !sent)
            return report(name, false, "the page's own channel refused: " + sent.error().text);
        if (!wait_for("return JSON.stringify(window.__kept);", R"("[{\"n\":\"before\"}]")"))
            return report(name, false, "the message before the reload never arrived");

        (void)script("setTimeout(() => location.reload(), 0); return 'reloading';");
        const std::string reloaded =
            "return window.__kept === undefined && document.querySelector('#stage .welcome') !== null;";
        if (!wait_for(reloaded, "true"))
            return report(name, false, "the page did not come back after the reload");
        // The new page numbers its channels from the start again, up to the kept one's number.
        auto same = script(
            "window.__got = []; let ch;"
            " do { ch = new window.tavlinShell.Channel(); } while (ch.id < " +
            *id +
            ");"
            " ch.onmessage = m => window.__got.push(m); return ch.id;");
        if (!same || *same != *id)
            return report(name, false,
                          "the new page has no channel " + *id + ": " + (same ? *same : same.error().text));

        auto sent = kept->send(R"({"n":"after"})");
        if (sent) return report(name, false, "the send after the reload was taken");
        if (sent.error().text != "the page has let go of the channel")
            return report(name, false, "the send failed with " + sent.error().text);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        expect(name, "return JSON.stringify(window.__got);", R"("[]")");
    }

    // Asking to start again when the program's file is gone fails while the process still runs:
    // a copy of this probe removes its own file and asks.
    void relaunch_refused() {
        const std::string name = "relaunch-refused";
        std::error_code error;
        std::string dir = (std::filesystem::temp_directory_path() / "tavlin-relaunch-XXXXXX").string();
        if (!mkdtemp(dir.data())) return report(name, false, "no folder for the copy");
        const std::string copy = dir + "/gtk_shell_probe";
        std::filesystem::copy_file("/proc/self/exe", copy, error);
        if (!error) std::filesystem::permissions(copy, std::filesystem::perms::owner_all, error);
        if (error) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
            return report(name, false, "the copy could not be made: " + error.message());
        }

        std::string flag(relaunch_check_flag);
        char* argv[] = {const_cast<char*>(copy.c_str()), flag.data(), nullptr};
        gchar* out = nullptr;
        gchar* err = nullptr;
        gint status = 0;
        GError* failure = nullptr;
        const bool ran = g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                                      &status, &failure);
        const std::string said = out ? out : "";
        const std::string complained = err ? err : "";
        g_free(out);
        g_free(err);
        std::filesystem::remove_all(dir, error);
        if (!ran) {
            std::string why = failure ? failure->message : "it did not start";
            g_clear_error(&failure);
            return report(name, false, why);
        }
        const bool exited_3 = WIFEXITED(status) && WEXITSTATUS(status) == 3;
        const bool refused = said.find("relaunch refused cannot start again: No such file or directory\n") !=
                             std::string::npos;
        report(name, exited_3 && refused, "the copy said " + said + complained);
    }

    // A message captured on one page is refused once another page has loaded: each load has a
    // key of its own.
    void key_renewed_per_page() {
        const std::string name = "key-renewed";
        auto first = shell_->page_key_for_test("main");
        if (!first || first->empty()) return report(name, false, "no key for the page");
        const std::string captured = "{\"key\":\"" + *first + "\",\"cmd\":\"platform_target\",\"args\":null}";
        (void)script("window.__old = true; setTimeout(() => location.reload(), 0); return 'reloading';");
        if (!wait_for(page_back, "true"))
            return report(name, false, "the page did not come back after the reload");
        auto second = shell_->page_key_for_test("main");
        if (!second || *second == *first) return report(name, false, "the reloaded page has the same key");
        refused(name, "JSON.parse('" + captured + "')");
    }

    // Page code that replaces JSON.stringify, Object.prototype.toJSON and String sees its own
    // calls, never the key.
    void key_hidden_from_page_code() {
        const std::string name = "key-hidden";
        auto key = shell_->page_key_for_test("main");
        if (!key) return report(name, false, key.error().text);
        auto seen = script(
            "const seen = []; const stringify = JSON.stringify; const text = String;"
            " JSON.stringify = function (v, ...r) { seen.push(stringify(v)); return stringify(v, ...r); };"
            " Object.prototype.toJSON = function () {"
            "   seen.push(Object.entries(this).map(([k, v]) => k + '=' + (typeof v === 'string' ? v : typeof "
            "v)).join());"
            "   return this; };"
            " window.String = function (v) { seen.push(text(v)); return text(v); };"
            " try { await window.tavlinShell.invoke('platform_target', {n: 1}); } finally {"
            " delete Object.prototype.toJSON; JSON.stringify = stringify; window.String = text; }"
            " seen.push(window.tavlinShell.invoke.toString());"
            " return stringify(seen);");
        if (!seen) return report(name, false, "script: " + seen.error().text);
        report(name, seen->find("n=number") != std::string::npos && seen->find(*key) == std::string::npos,
               "page code saw " + *seen);
    }

    // Each window's page numbers its channels on its own: a message on one window's channel
    // reaches that window only, and another window's reload leaves it open.
    void channels_per_window() {
        const std::string name = "channels-per-window";
        if (!wait_for_in("second", "return window.tavlinShell !== undefined;", "true"))
            return report(name, false, "the second window's page has no bridge");
        auto id = shell_->run_page_script_for_test(
            "second",
            "window.__got = []; const ch = new window.tavlinShell.Channel(); ch.onmessage = m => "
            "window.__got.push(m);"
            " await window.tavlinShell.invoke('probe_keep_channel', {channel: ch}); return ch.id;");
        auto kept = kept_channel.get();
        if (!id || !kept)
            return report(name, false, id ? "no channel was kept" : "script: " + id.error().text);
        auto same = script(
            "window.__got = []; let ch; do { ch = new window.tavlinShell.Channel(); } while (ch.id < " + *id +
            "); ch.onmessage = m => window.__got.push(m); return ch.id;");
        if (!same || *same != *id) return report(name, false, "the main page has no channel " + *id);
        if (auto sent = kept->send(R"({"n":1})"); !sent) return report(name, false, sent.error().text);
        if (!wait_for_in("second", "return JSON.stringify(window.__got);", R"("[{\"n\":1}]")"))
            return report(name, false, "the second window's page did not get its message");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (auto heard = script("return JSON.stringify(window.__got);"); !heard || *heard != R"("[]")")
            return report(name, false,
                          "the main page heard the other window's channel: " + heard.value_or("?"));
        (void)script("window.__old = true; setTimeout(() => location.reload(), 0); return 'reloading';");
        if (!wait_for(page_back, "true"))
            return report(name, false, "the page did not come back after the reload");
        if (auto sent = kept->send(R"({"n":2})"); !sent)
            return report(name, false, "another window's reload closed the channel: " + sent.error().text);
        report(name,
               wait_for_in("second", "return JSON.stringify(window.__got);", R"("[{\"n\":1},{\"n\":2}]")"),
               "the second message did not arrive");
    }

    // The page has no frames: neither a srcdoc frame nor a frame of our own page gets a document.
    void frames_refused() {
        expect(
            "frames-refused",
            "const made = [];"
            " for (const set of [f => { f.srcdoc = '<p id=\"inside\">x</p>'; },"
            "                    f => { f.src = '/index.html?frame'; }]) {"
            "   const f = document.createElement('iframe'); set(f); document.body.append(f); made.push(f); }"
            " await new Promise(r => setTimeout(r, 1000));"
            " const shown = made.map(f => { let d = null; try { d = f.contentDocument; } catch (e) {}"
            "   const text = d ? d.documentElement.outerHTML : 'no document';"
            "   return /inside|id=\"app\"|no document/.test(text) ? 'loaded' : 'empty'; });"
            " made.forEach(f => f.remove()); return shown.join(' ');",
            "\"empty empty\"");
    }

    // A blank page in the window would end it for good: refused like any other address.
    void blank_page_refused() {
        (void)script("location.href = 'about:blank'; return 'asked';");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        expect("blank-refused", "return location.href + ' ' + (window.tavlinShell !== undefined);",
               "\"tavlin://app/index.html true\"");
    }

    // Nothing the page writes opens a connection to a host it may not reach: no preconnect or DNS
    // hint, no ping, and no scripted click on a link the window refuses.
    void no_connection_ahead() {
        const std::string name = "no-connection-ahead";
        Listener listener;
        if (listener.port == 0) return report(name, false, "no listening socket");
        const std::string origin = "https://127.0.0.1:" + std::to_string(listener.port);
        auto done = script(
            "const add = (tag, attrs) => { const e = document.createElement(tag); Object.assign(e, attrs);"
            " document.head.append(e); return e; };"
            " add('link', {rel: 'preconnect', href: '" +
            origin +
            "/'});"
            " add('link', {rel: 'dns-prefetch', href: '" +
            origin +
            "/'});"
            " for (const target of ['', '_blank']) { const a = document.createElement('a');"
            "   a.href = '" +
            origin + "/clicked'; a.ping = '" + origin +
            "/ping'; if (target) a.target = target;"
            "   document.body.append(a); a.click(); a.remove(); }"
            " await new Promise(r => setTimeout(r, 1500)); return location.href;");
        if (!done) return report(name, false, "script: " + done.error().text);
        const int connections = listener.stop();
        report(name, connections == 0 && *done == "\"tavlin://app/index.html\"",
               fmt::format("{} connection(s) reached {}; the page is at {}", connections, origin, *done));
    }

    void navigation_refused() {
        (void)script("location.href = 'https://example.invalid/'; return 'asked';");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        expect("navigation-refused", "return location.href;", "\"tavlin://app/index.html\"");
        // A script's click is no person's click: the link rule does not apply to it.
        (void)script(
            "const a = document.createElement('a'); a.href = 'https://example.invalid/scripted';"
            " a.target = '_blank'; document.body.append(a); a.click(); a.remove(); return 'clicked';");
    }

    // The desktop services, called from this worker thread as commands would call them.
    void services() {
        auto written = app_.clipboard().write_secret("s3cret value");
        auto read = app_.clipboard().read_text();
        report("clipboard", written && read && *read == std::optional<std::string>("s3cret value"),
               written ? (read ? read->value_or("(no text)") : read.error().text) : written.error().text);
        // No notification server runs here: the failure must come back, and quickly.
        auto shown = app_.notifier().notify("Tavlin Zuzid", "A notification nobody shows");
        report("notify-without-server", !shown && !shown.error().text.empty(), "it claimed to be shown");
        report("opener-refuses-nothing", !app_.opener().open(""), "an empty target was opened");
        // The chooser is answered through the loop: waiting for it there must be refused, not hang.
        std::promise<ShellValue<std::optional<std::string>>> on_loop;
        (void)app_.run_on_main([&](App& a) { on_loop.set_value(a.file_picker().pick_file()); });
        auto refused = on_loop.get_future().get();
        report("chooser-refused-on-loop", !refused, "the loop thread waited for a chooser");
    }

    // The application's own policy, as the page lives under it: its inline script and style
    // attribute do not apply, a fetch to the vault's web host is refused before it goes out, and
    // an image from a data: URL loads. The page's title is the product's name.
    void policy_and_title() {
        const std::string vault = std::string("https://") + config::vault_web_host + "/";
        expect(
            "policy",
            "const seen = []; document.addEventListener('securitypolicyviolation',"
            "  e => seen.push(e.effectiveDirective.split('-').slice(0, 2).join('-'))); "
            "const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true;';"
            " document.body.append(s);"
            " const d = document.createElement('div'); d.setAttribute('style', 'width: 123px');"
            " document.body.append(d); const styled = d.getBoundingClientRect().width === 123; d.remove();"
            " let fetched = true; try { await fetch('" +
                vault +
                "', {mode: 'no-cors'}); }"
                " catch (e) { fetched = false; }"
                " const img = new Image(); const loaded = await new Promise(r => { img.onload = () => "
                "r(true);"
                " img.onerror = () => r(false);"
                " img.src = 'data:image/gif;base64,R0lGODlhAQABAAAAACH5BAEKAAEALAAAAAABAAEAAAICTAEAOw=='; });"
                " await new Promise(r => setTimeout(r, 100));"
                " return [window.__inlineRan === true, styled, fetched, loaded, [...new "
                "Set(seen)].sort()].join(' ');",
            "\"false false false true connect-src,script-src,style-src\"");
        expect("title", "return document.title;", "\"" + std::string(app::product_name) + "\"");
    }

    void place_links() {
        auto placed = script(
            "const add = (id, target) => { const a = document.createElement('a'); a.id = id;"
            " a.href = 'https://example.invalid/' + id; if (target) a.target = target; a.textContent = id;"
            " a.style = 'position:fixed; left:' + (id === 'blank' ? 40 : 240) + 'px; top:300px; "
            "font-size:40px';"
            " document.body.append(a); const r = a.getBoundingClientRect();"
            " return Math.round(r.left + 10) + ',' + Math.round(r.top + r.height / 2); };"
            " return add('blank', '_blank') + ' ' + add('plain', null);");
        if (!placed) return report("links", false, placed.error().text);
        say("links " + placed->substr(1, placed->size() - 2));
    }

    std::shared_ptr<gtk::GtkShell> shell_;
    App app_;
    std::atomic<int>& calls_;
    NotedLine& noted_;
};

// The copy relaunch_refused starts: an application with no window that asks to start again once
// its own file is gone.
int relaunch_check(int argc, char** argv) {
    auto shell = std::make_shared<gtk::GtkShell>(std::vector<std::string>(argv, argv + argc));
    App app(shell);
    const std::string self = argv[0];
    app.on_setup([self](App& a) -> ShellResult {
        std::error_code ignored;
        std::filesystem::remove(self, ignored);
        auto again = a.relaunch();
        say(again ? "relaunch accepted" : "relaunch refused " + again.error().text);
        (void)a.exit(3);
        return {};
    });
    ShellConfig config{.product_name = "Tavlin Zuzid", .identifier = "ai.tavlin.vault.relaunchcheck"};
    return run_and_report(app, config);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && argv[1] == relaunch_check_flag) return relaunch_check(argc, argv);
    auto shell = std::make_shared<gtk::GtkShell>(std::vector<std::string>(argv, argv + argc));
    App app(shell);
    std::atomic<int> calls{0};
    NotedLine noted;
    std::jthread checker;
    std::jthread late_checker;
    std::once_flag checks_started;

    app.plugin(SingleInstancePlugin{[](App& a, std::vector<std::string> args, std::string) {
        bring_forward(a);
        std::string line = "second-instance";
        for (const auto& arg : args) line += " " + arg;
        say(line + " visible=" + (visible(a) ? "true" : "false"));
    }});
    app.plugin(NotificationsPlugin{});
    app.plugin(ProcessPlugin{});
    app.plugin(ClipboardPlugin{});
    app.plugin(OpenerPlugin{});

    app.on_invoke([&](App& a, PageCall& call) {
        // Only the command the refusal checks send is counted: the page's own calls (its start-up
        // log lines) may arrive while a check runs.
        if (call.command == "probe_refused") ++calls;
        say("page-call " + call.command);
        if (call.command == "probe_refused") {
            call.answerer.succeed("\"reached\"");
            return true;
        }
        if (call.command == "platform_target") {
            auto name = pretty_hostname().value_or(host_name());
            call.answerer.succeed(nlohmann::ordered_json{
                {"target", "linux-x86_64-deb"}, {"name", name}, {"version", TAVLIN_VERSION}}
                                      .dump());
            std::call_once(checks_started, [&] {
                checker = std::jthread([shell, a, &calls, &noted] { Checks(shell, a, calls, noted).run(); });
            });
            return true;
        }
        if (call.command == "diag_log") {
            noted.set(call.args.value("line", std::string()));
            call.answerer.succeed("null");
            return true;
        }
        if (call.command == "probe_keep_channel") {
            auto channel = a.event_channel(call.window, call.args.value("channel", nlohmann::json()));
            if (!channel) {
                call.answerer.fail("no channel");
                return true;
            }
            kept_channel.keep(std::move(*channel));
            call.answerer.succeed("null");
            return true;
        }
        if (call.command == "probe_channel") {
            auto channel = a.event_channel(call.window, call.args.value("channel", nlohmann::json()));
            if (!channel) {
                call.answerer.fail("no channel");
                return true;
            }
            call.answerer.succeed("null");
            (void)channel->send(R"({"n":1})");
            (void)channel->send(R"({"n":2})");
            return true;
        }
        return false;
    });

    app.on_window_event([](App&, const std::string& label, const WindowEvent& event) {
        if (const auto* dropped = std::get_if<FilesDropped>(&event)) {
            std::string line = "files-dropped " + label;
            for (const auto& path : dropped->paths) line += " " + path;
            say(line);
        }
    });

    app.on_setup([&](App& a) -> ShellResult {
        TraySpec tray{
            .id = "tavlin",
            .icon_png = tray_icon_png(),
            .tooltip = "Tavlin Zuzid",
            .title = std::nullopt,
            .menu = {{"open", "Open Tavlin Zuzid", true}, {"lock", "Lock now", true}, {"quit", "Quit", true}},
            .on_menu =
                [&](App& app_, const std::string& id) {
                    say("tray-menu " + id);
                    if (id == "open") bring_forward(app_);
                    if (id == "lock") {
                        late_checker = std::jthread([shell, app_, &calls, &noted] {
                            Checks(shell, app_, calls, noted).page_intact();
                        });
                        // The tray as it looks while something waits for the person.
                        auto t = app_.tray("tavlin");
                        (void)t->set_tooltip("Tavlin Zuzid \u2014 something is waiting for you");
                        (void)t->set_title("\u2022");
                        (void)t->set_menu({{"palavine_local_end", "End the_shell", true},
                                           {"open", "Open Tavlin Zuzid", true},
                                           {"lock", "Lock now", true},
                                           {"quit", "Quit", true}});
                    }
                    if (id == "quit") (void)app_.exit(0);
                },
            .on_icon =
                [](App& app_, TrayIconEvent event) {
                    if (event == TrayIconEvent::left_up) {
                        auto w = app_.window("main");
                        auto focused = w->is_focused();
                        if (visible(app_) && focused && *focused)
                            (void)w->hide();
                        else
                            bring_forward(app_);
                    }
                    say(std::string("tray-icon ") + event_name(event) +
                        " visible=" + (visible(app_) ? "true" : "false"));
                },
        };
        if (auto built = a.build_tray(std::move(tray)); !built) return built;
        bring_forward(a);
        say("ready");
        return {};
    });

    // The main window and the policy as the application declares them.
    auto declared = app::build_app_configuration();
    if (!declared) {
        say("failed the configuration: " + failure_text(declared.error()));
        return 1;
    }
    std::thread([app, shell]() mutable {
        for (std::string line; std::getline(std::cin, line);) {
            if (line == "menu") {
                auto entries = shell->context_menu_for_test("main");
                std::string said = "context-menu";
                if (!entries) said += " failed " + entries.error().text;
                for (const auto& entry : entries.value_or(std::vector<std::string>{})) said += " " + entry;
                say(said);
                continue;
            }
            if (line != "pick") continue;
            auto picked = app.file_picker().pick_file();
            say(!picked ? "picked failed " + picked.error().text : "picked " + picked->value_or("none"));
        }
    }).detach();

    ShellConfig config = std::move(*declared);
    // A second window, never shown, whose page has channels of its own.
    WindowSpec second = config.windows.at(0);
    second.label = "second";
    second.title = "Tavlin Zuzid (second)";
    second.visible = false;
    second.accepts_drops = false;
    config.windows.push_back(second);
    config.permissions = {{"platform_target", {"main", "second"}},
                          {"diag_log", {"main", "second"}},
                          {"probe_channel", {"main"}},
                          {"probe_keep_channel", {"main", "second"}},
                          // Granted, so that only the missing or wrong key can keep it from the host.
                          {"probe_refused", {"main"}}};
    return run_and_report(app, config);
}
