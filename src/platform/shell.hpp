// The desktop application shell: windows, the page's commands and events, the tray, plugins and
// the event loop. `Shell` is what a toolkit implements (GTK for people, headless for tests);
// `App` is the handle the rest of the program holds, and it keeps everything that is the same
// for every toolkit (managed state, native listeners, the page-call gate) in one place.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "core/failure.hpp"

namespace tavlin::platform {

class App;

// A shell operation either works or fails with the shell's own text.
using ShellResult = std::expected<void, ShellError>;
template <class T>
using ShellValue = std::expected<T, ShellError>;

// ---------------------------------------------------------------------------------------------
// Page calls

// What the page's call is answered with: the JSON text of a success, or the failure text (which
// the page receives as a JSON string).
struct Answer {
    bool ok = false;
    std::string text;

    static Answer success(std::string json_text) { return {true, std::move(json_text)}; }
    static Answer error(std::string text) { return {false, std::move(text)}; }
    friend bool operator==(const Answer&, const Answer&) = default;
};

// Takes exactly one answer for one call, from any thread. Copies share the call: the first
// answer given through any copy is delivered, later ones are ignored. A call whose every copy is
// dropped without an answer is answered with a failure, so the page never waits forever.
class Answerer {
public:
    using Sink = std::function<void(Answer)>;
    // `command` names the call in the failure given when it is dropped unanswered.
    Answerer(Sink sink, std::string command);

    // True when this was the call's answer; false when the call had been answered already.
    bool answer(Answer a) const;
    bool succeed(std::string json_text) const { return answer(Answer::success(std::move(json_text))); }
    bool fail(std::string text) const { return answer(Answer::error(std::move(text))); }
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// One call of a page command as the shell delivers it. `args` is the JSON object the page passed,
// or null when it passed nothing; `raw` holds the bytes of a call that carried bytes instead of
// JSON (the page never sends one, but a shell must say so rather than guess).
struct PageCall {
    std::string command{};
    nlohmann::json args{};
    std::optional<std::string> raw{};
    std::string window = "main";
    Answerer answerer;
};

// A channel the page created for a command that keeps sending after its answer (terminal
// output). `send` hands one JSON text to the page; it fails once the page has let go of it.
struct EventChannel {
    std::uint64_t id = 0;
    std::function<ShellResult(std::string json_text)> send{};
};

// ---------------------------------------------------------------------------------------------
// Windows, tray, run events

// A window as the application declares it. The first five members are the ones every window
// names; the rest default to a plain window that takes no dropped files.
struct WindowSpec {
    std::string label{};
    std::string title{};
    // The inner size it opens at; 0 leaves it to the toolkit.
    int width = 0;
    int height = 0;
    bool visible = false;
    // The page it shows: a path among the page's files ("index.html"); empty means the start page.
    std::string page{};
    // The inner size it cannot be made smaller than; 0 sets no minimum.
    int min_width = 0;
    int min_height = 0;
    // Opens in the middle of the screen rather than where the window manager puts it.
    bool centered = false;
    // Takes the focus when shown, and can take it at all.
    bool focus = true;
    bool resizable = true;
    // Offers the person a close button; what closing does is still the application's choice.
    bool closable = true;
    // Left out of the task bar (a tray application's window).
    bool skip_taskbar = false;
    // Files dragged onto the window reach the application as FilesDropped.
    bool accepts_drops = false;
};

// What a shell needs of the application configuration to build the application.
struct ShellConfig {
    std::string product_name{};
    std::string identifier{};
    std::string version{};
    std::vector<WindowSpec> windows{};
    // The content security policy sent with every page file.
    std::string csp{};
    // The page's files by path ("/index.html"): content type and bytes. The built page's files
    // are kept brotli-compressed (`brotli`, with the size they have plain) and decompressed each
    // time the page asks for one. The bytes are not owned: they are the program's own read-only
    // data (or a literal), which outlive every shell.
    struct Asset {
        std::string mime{};
        std::string_view bytes{};
        std::size_t plain_size = 0;
        bool brotli = false;
    };
    std::map<std::string, Asset> assets{};
    // For each command, the windows whose page may call it. A name not listed is no command of
    // ours (answered as not found); a listed one the window is not granted is refused. Both
    // happen before the application's invoke handler sees the call.
    std::map<std::string, std::set<std::string>> permissions{};
};

// Window events the application handles. A close request only reports that the person asked:
// no shell destroys a window by itself, the handler decides (ours hides it).
struct CloseRequested {};
struct FocusChanged {
    bool focused = false;
};
struct FilesDropped {
    std::vector<std::string> paths;  // file names as bytes
};
using WindowEvent = std::variant<CloseRequested, FocusChanged, FilesDropped>;

enum class TrayIconEvent {
    left_down,
    left_up,
    right_down,
    right_up,
    middle_down,
    middle_up,
    double_click,
    enter,
    move,
    leave,
};

struct MenuItem {
    std::string id{};
    std::string label{};
    bool enabled = true;
    friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct TraySpec {
    std::string id{};
    std::string icon_png{};  // PNG bytes
    bool icon_is_template = false;
    std::string tooltip{};
    std::optional<std::string> title{};
    std::vector<MenuItem> menu{};
    bool menu_on_left_click = false;
    std::function<void(App&, const std::string& item_id)> on_menu{};
    std::function<void(App&, TrayIconEvent)> on_icon{};
};

// The dock/launcher asked for the application again.
struct Reopen {
    bool has_visible_windows = false;
};
// The event loop is ending; the process exits with `code` once the handler returns.
struct Exit {
    int code = 0;
};
using RunEvent = std::variant<Reopen, Exit>;

// ---------------------------------------------------------------------------------------------
// Services the plugins provide

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Writes text marked as a secret, so clipboard managers that honour the mark skip it.
    virtual ShellResult write_secret(std::string_view text) = 0;
    virtual ShellResult write_text(std::string_view text) = 0;
    // The clipboard's text, or none when it holds no text.
    virtual ShellValue<std::optional<std::string>> read_text() = 0;
    virtual ShellResult clear() = 0;
};

class Opener {
public:
    virtual ~Opener() = default;
    // Opens a URL or a file with the person's default program; the target is one argument.
    // Succeeds once the target is handed over; fails when nothing could take it.
    virtual ShellResult open(std::string_view target) = 0;
};

class Notifier {
public:
    virtual ~Notifier() = default;
    virtual ShellResult notify(std::string_view title, std::string_view body) = 0;
};

class FilePicker {
public:
    virtual ~FilePicker() = default;
    // Asks the person for one file in a modal chooser run by the event loop (files only, no
    // folders, a single choice) and waits for the choice: the file's path as the system gives it
    // (bytes, not necessarily text), or none when the person cancelled or the application ended
    // with the chooser open. Choosers asked for while one is open wait their turn. A failure
    // means no chooser could be shown: the loop has ended, or the caller is the loop's own
    // thread, which would wait for ever for a chooser that needs it.
    virtual ShellValue<std::optional<std::string>> pick_file() = 0;
};

// The plugins, in the order the application registers them. Only the single-instance hand-over
// carries anything: the callback a second launch reaches.
struct SingleInstancePlugin {
    std::function<void(App&, std::vector<std::string> args, std::string cwd)> on_second_instance;
};
struct NotificationsPlugin {};
struct UpdaterPlugin {};
struct ProcessPlugin {};
struct ClipboardPlugin {};
// The opener's failures carry a sentence for the person; `note` receives their details (an exit
// code) for the diagnostic log.
struct OpenerPlugin {
    std::function<void(std::string_view)> note{};
};
using Plugin = std::variant<SingleInstancePlugin, NotificationsPlugin, UpdaterPlugin, ProcessPlugin,
                            ClipboardPlugin, OpenerPlugin>;

// ---------------------------------------------------------------------------------------------
// The toolkit side

// What a shell calls back into. Every call arrives on the event-loop thread.
class ShellHost {
public:
    virtual ~ShellHost() = default;
    // The loop is ready and the declared windows exist; a failure stops the process.
    virtual ShellResult ready() = 0;
    virtual void page_call(PageCall call) = 0;
    virtual void window_event(const std::string& label, const WindowEvent& event) = 0;
    virtual void tray_menu(const std::string& tray_id, const std::string& item_id) = 0;
    virtual void tray_icon(const std::string& tray_id, TrayIconEvent event) = 0;
    virtual void second_instance(std::vector<std::string> args, std::string cwd) = 0;
    virtual void run_event(const RunEvent& event) = 0;
};

// A toolkit's implementation. Window and tray operations may be called from any thread; an
// implementation that must do them on its loop thread hands them over itself.
class Shell {
public:
    virtual ~Shell() = default;

    virtual void install_plugin(const Plugin& plugin) = 0;
    // Builds the application: the declared windows exist afterwards.
    virtual ShellResult build(const ShellConfig& config, ShellHost& host) = 0;
    // Runs the event loop on the calling thread until it ends; gives the exit code.
    virtual int run() = 0;
    // Asks the loop to end with a code; the host then gets the Exit run event.
    virtual ShellResult request_exit(int code) = 0;
    // Starts the installed executable again and ends this process.
    virtual ShellResult relaunch() = 0;
    virtual ShellResult run_on_main(std::function<void()> task) = 0;

    virtual bool has_window(std::string_view label) = 0;
    virtual ShellResult show_app() = 0;
    virtual ShellResult show(std::string_view label) = 0;
    virtual ShellResult hide(std::string_view label) = 0;
    virtual ShellResult unminimize(std::string_view label) = 0;
    virtual ShellResult set_focus(std::string_view label) = 0;
    virtual ShellValue<bool> is_visible(std::string_view label) = 0;
    virtual ShellValue<bool> is_focused(std::string_view label) = 0;
    // An informational request: the launcher marks the application once; nothing is shown.
    virtual ShellResult request_attention(std::string_view label) = 0;
    // Shows the window on the person's current desktop without activating it or taking the focus.
    virtual ShellResult show_inactive(std::string_view label) = 0;

    // Hands an event to the pages of every window.
    virtual ShellResult emit_to_page(std::string_view name, std::string_view payload_json) = 0;
    // The channel the page of `window` passed as a command argument, or none when the value
    // names none. Messages on it reach that window's page only.
    virtual std::optional<EventChannel> event_channel(std::string_view window,
                                                      const nlohmann::json& value) = 0;

    virtual ShellResult create_tray(const TraySpec& wanted) = 0;
    virtual bool has_tray(std::string_view id) = 0;
    virtual ShellResult set_tray_tooltip(std::string_view id, std::string_view tooltip) = 0;
    virtual ShellResult set_tray_title(std::string_view id, std::optional<std::string_view> title) = 0;
    virtual ShellResult set_tray_menu(std::string_view id, const std::vector<MenuItem>& menu) = 0;

    virtual Clipboard& clipboard() = 0;
    virtual Opener& opener() = 0;
    virtual Notifier& notifier() = 0;
    virtual FilePicker& file_picker() = 0;
};

// ---------------------------------------------------------------------------------------------
// The application handle

class Window {
public:
    const std::string& label() const { return label_; }
    ShellResult show() const;
    ShellResult hide() const;
    ShellResult unminimize() const;
    ShellResult set_focus() const;
    ShellValue<bool> is_visible() const;
    ShellValue<bool> is_focused() const;
    ShellResult request_attention() const;
    ShellResult show_inactive() const;

private:
    friend class App;
    Window(std::shared_ptr<Shell> shell, std::string label)
        : shell_(std::move(shell)), label_(std::move(label)) {}
    std::shared_ptr<Shell> shell_;
    std::string label_;
};

class Tray {
public:
    const std::string& id() const { return id_; }
    ShellResult set_tooltip(std::string_view tooltip) const;
    ShellResult set_title(std::optional<std::string_view> title) const;
    ShellResult set_menu(const std::vector<MenuItem>& menu) const;

private:
    friend class App;
    Tray(std::shared_ptr<Shell> shell, std::string id) : shell_(std::move(shell)), id_(std::move(id)) {}
    std::shared_ptr<Shell> shell_;
    std::string id_;
};

// The handle commands, listeners, tasks and threads hold. Copies are cheap and refer to the same
// application; every member may be used from any thread.
class App {
public:
    using InvokeHandler = std::function<bool(App&, PageCall&)>;
    using WindowEventHandler = std::function<void(App&, const std::string& label, const WindowEvent&)>;
    using SetupHook = std::function<ShellResult(App&)>;
    using RunEventHandler = std::function<void(App&, const RunEvent&)>;
    // Listeners get the handle with each event rather than keeping a copy, so the application
    // does not own a reference to itself.
    using Listener = std::function<void(App&, const std::string& payload_json)>;

    explicit App(std::shared_ptr<Shell> shell);

    // -- assembly, before run ----------------------------------------------------------------
    void plugin(Plugin p);
    // Registers one value per type for the life of the application. A second value of the same
    // type is a programming error and ends the process.
    template <class T>
    void manage(std::shared_ptr<T> value) {
        manage_erased(std::type_index(typeid(T)), typeid(T).name(), std::move(value));
    }
    void on_invoke(InvokeHandler handler);
    void on_window_event(WindowEventHandler handler);
    void on_setup(SetupHook hook);
    // Builds the application and runs its loop until it ends; gives the exit code.
    ShellValue<int> run(const ShellConfig& config, RunEventHandler on_run_event);

    // -- while running ------------------------------------------------------------------------
    // The managed value of type T, or null when none is managed.
    template <class T>
    std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
    }

    std::optional<Window> window(std::string_view label) const;
    ShellResult show_app() const;

    // Emits an event to the pages and to every native listener of `name`, in the order they
    // were registered; each listener gets the payload on its own, whatever the others do. The
    // listeners run on the emitting thread and have all run when emit returns. The result is
    // that of the delivery to the pages.
    ShellResult emit(std::string_view name, std::string_view payload_json) const;
    void listen(std::string name, Listener listener) const;
    std::optional<EventChannel> event_channel(std::string_view window, const nlohmann::json& value) const;

    ShellResult build_tray(TraySpec wanted) const;
    std::optional<Tray> tray(std::string_view id) const;

    ShellResult run_on_main(std::function<void(App&)> task) const;
    // Ends the loop; the run event Exit follows, then the process exits with `code`.
    ShellResult exit(int code) const;
    ShellResult relaunch() const;

    Clipboard& clipboard() const;
    Opener& opener() const;
    Notifier& notifier() const;
    FilePicker& file_picker() const;

private:
    struct Core;
    explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    void manage_erased(std::type_index type, const char* type_name, std::shared_ptr<void> value);
    std::shared_ptr<void> state_erased(std::type_index type) const;

    std::shared_ptr<Core> core_;
};

// The failure texts the shell answers itself, before or instead of the registry.
std::string command_not_found_text(std::string_view command);
std::string command_not_allowed_text(std::string_view command, std::string_view window);
std::string unanswered_text(std::string_view command);
// A second tray asked for under an id that one already has.
std::string tray_exists_text(std::string_view id);

}  // namespace tavlin::platform
