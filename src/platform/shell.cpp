/*
 * Joins a program's handlers and shared state to a toolkit's shell, with traffic running both ways
 * through `Core`. Calls on `App`, `Window` and `Tray` are forwarded to the `Shell`, while the
 * shell reports back through the `ShellHost` methods that `Core` overrides. `Core` holds what was
 * registered behind one mutex, copies a handler out under that lock and runs the copy after
 * releasing it, so handlers may call `App` again. Hooks, handlers and managed state are registered
 * first, then `run` stores the configuration, builds the shell with `Core` as its host and enters
 * the loop.
 */
#include "platform/shell.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <unordered_map>

namespace tavlin::platform {

// ---------------------------------------------------------------------------------------------
// Answerer

struct Answerer::State {
    Sink sink;
    std::string command;
    // Decides between threads that answer at the same moment, and tells the destructor whether an
    // answer is still owed.
    std::atomic<bool> answered{false};

    // Runs when the last `Answerer` copy goes, on whichever thread drops it, so the sink must be
    // callable from there.
    ~State() {
        if (!answered.load() && sink) sink(Answer::error(unanswered_text(command)));
    }
};

Answerer::Answerer(Sink sink, std::string command) : state_(std::make_shared<State>()) {
    state_->sink = std::move(sink);
    state_->command = std::move(command);
}

bool Answerer::answer(Answer a) const {
    // `exchange` gives back the old value, so one caller sees false and delivers. After
    // `succeed("1")`, a `fail("x")` reads true, returns false and its text is dropped. The flag is
    // set before the sink runs, so an answer attempted from inside the sink is refused too.
    if (state_->answered.exchange(true)) return false;
    // An empty sink still uses up the answer: the call returns true and nothing is delivered.
    if (state_->sink) state_->sink(std::move(a));
    return true;
}

bool Answerer::answered() const {
    return state_->answered.load();
}

std::string command_not_found_text(std::string_view command) {
    return fmt::format("command {} not found", command);
}

std::string command_not_allowed_text(std::string_view command, std::string_view window) {
    return fmt::format("command {} not allowed on window {}", command, window);
}

std::string unanswered_text(std::string_view command) {
    return fmt::format("command {} ended without an answer", command);
}

std::string tray_exists_text(std::string_view id) {
    return fmt::format("a tray with id {} exists", id);
}

// ---------------------------------------------------------------------------------------------
// Window and tray handles

ShellResult Window::show() const {
    // The handle holds a label and a share of the shell, not a window object, so each operation
    // names its window to the shell afresh.
    return shell_->show(label_);
}
ShellResult Window::hide() const {
    return shell_->hide(label_);
}
ShellResult Window::unminimize() const {
    return shell_->unminimize(label_);
}
ShellResult Window::set_focus() const {
    return shell_->set_focus(label_);
}
ShellValue<bool> Window::is_visible() const {
    return shell_->is_visible(label_);
}
ShellValue<bool> Window::is_focused() const {
    return shell_->is_focused(label_);
}
ShellResult Window::request_attention() const {
    return shell_->request_attention(label_);
}

ShellResult Window::show_inactive() const {
    return shell_->show_inactive(label_);
}

ShellResult Tray::set_tooltip(std::string_view tooltip) const {
    return shell_->set_tray_tooltip(id_, tooltip);
}
ShellResult Tray::set_title(std::optional<std::string_view> title) const {
    return shell_->set_tray_title(id_, title);
}
ShellResult Tray::set_menu(const std::vector<MenuItem>& menu) const {
    return shell_->set_tray_menu(id_, menu);
}

// ---------------------------------------------------------------------------------------------
// The application core: what every toolkit shares

struct App::Core : ShellHost, std::enable_shared_from_this<App::Core> {
    // Set in `App`'s constructor and not replaced afterwards, which is why it is read without the
    // mutex.
    std::shared_ptr<Shell> shell;

    std::mutex mutex;  // guards everything below
    // Type-erased values keyed by their type; `shared_ptr<void>` still destroys each one as the
    // type it was created with.
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
    // Listeners are held by pointer so `emit` can copy a whole list without copying the functions.
    std::unordered_map<std::string, std::vector<std::shared_ptr<const Listener>>> listeners;
    struct TrayHandlers {
        std::function<void(App&, const std::string&)> on_menu;
        std::function<void(App&, TrayIconEvent)> on_icon;
    };
    std::unordered_map<std::string, TrayHandlers> trays;
    // Filled by `run`; until then it is empty and any page call is answered as not found.
    std::map<std::string, std::set<std::string>> permissions;
    std::function<void(App&, std::vector<std::string>, std::string)> on_second_instance;
    InvokeHandler invoke;
    WindowEventHandler window_handler;
    SetupHook setup;
    RunEventHandler run_handler;

    // `shared_from_this` needs a `Core` already owned by a `shared_ptr`, as `App`'s constructor
    // arranges; it throws otherwise.
    App app() { return App(shared_from_this()); }

    // Takes the member by reference so that the copy is made under the lock; a by-value parameter
    // would read it before the lock is held.
    template <class F>
    F copy_of(const F& f) {
        std::lock_guard lock(mutex);
        return f;
    }

    ShellResult ready() override {
        auto hook = copy_of(setup);
        if (!hook) return {};
        auto a = app();
        return hook(a);
    }

    // Passes two gates before the handler. With permissions {"save": {"main"}}, "save" from "main"
    // goes on, "save" from "other" is not allowed, and "load" is not found from any window.
    void page_call(PageCall call) override {
        {
            std::lock_guard lock(mutex);
            auto granted = permissions.find(call.command);
            // The configuration names every command the page may call; a name it does not know
            // cannot be one of ours, and a known one must be granted to the calling window.
            if (granted == permissions.end()) {
                call.answerer.fail(command_not_found_text(call.command));
                return;
            }
            if (!granted->second.contains(call.window)) {
                call.answerer.fail(command_not_allowed_text(call.command, call.window));
                return;
            }
        }
        auto handler = copy_of(invoke);
        auto a = app();
        // A handler returns false for a command it does not know, and must then leave
        // `call.answerer` in place because it is used here. If it had already answered, this
        // failure is ignored.
        if (!handler || !handler(a, call)) call.answerer.fail(command_not_found_text(call.command));
    }

    void window_event(const std::string& label, const WindowEvent& event) override {
        auto handler = copy_of(window_handler);
        auto a = app();
        if (handler) handler(a, label, event);
    }

    // A copy of the tray's handlers, so they run without the lock held.
    std::optional<TrayHandlers> tray_handlers(const std::string& tray_id) {
        std::lock_guard lock(mutex);
        auto it = trays.find(tray_id);
        if (it == trays.end()) return std::nullopt;
        return it->second;
    }

    void tray_menu(const std::string& tray_id, const std::string& item_id) override {
        auto h = tray_handlers(tray_id);
        auto a = app();
        // An unknown tray id or an empty callback drops the event; calling an empty
        // `std::function` would throw.
        if (h && h->on_menu) h->on_menu(a, item_id);
    }

    void tray_icon(const std::string& tray_id, TrayIconEvent event) override {
        auto h = tray_handlers(tray_id);
        auto a = app();
        if (h && h->on_icon) h->on_icon(a, event);
    }

    void second_instance(std::vector<std::string> args, std::string cwd) override {
        auto callback = copy_of(on_second_instance);
        auto a = app();
        if (callback) callback(a, std::move(args), std::move(cwd));
    }

    void run_event(const RunEvent& event) override {
        auto handler = copy_of(run_handler);
        auto a = app();
        if (handler) handler(a, event);
    }
};

App::App(std::shared_ptr<Shell> shell) : core_(std::make_shared<Core>()) {
    core_->shell = std::move(shell);
}

void App::plugin(Plugin p) {
    if (auto* single = std::get_if<SingleInstancePlugin>(&p)) {
        std::lock_guard lock(core_->mutex);
        // Copied rather than moved, because the shell still receives the whole plugin below.
        core_->on_second_instance = single->on_second_instance;
    }
    core_->shell->install_plugin(p);
}

namespace {

std::string readable_type_name(const char* mangled) {
    int status = 0;
    // The demangler allocates its result with malloc, so the text is copied into a string before
    // `free`. "N3foo3BarE" becomes "foo::Bar"; on failure the mangled name is used and `free` gets
    // null, which is harmless.
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : mangled;
    std::free(demangled);
    return name;
}

}  // namespace

void App::manage_erased(std::type_index type, const char* type_name, std::shared_ptr<void> value) {
    std::lock_guard lock(core_->mutex);
    // `emplace` does not overwrite, so a false result means the type was already registered.
    if (!core_->states.emplace(type, std::move(value)).second) {
        std::fprintf(stderr, "tavlin: state of type %s is already managed; each type is managed once\n",
                     readable_type_name(type_name).c_str());
        std::abort();
    }
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
    std::lock_guard lock(core_->mutex);
    auto it = core_->states.find(type);
    // `state<T>` casts this pointer back to `T`, which holds because `manage<T>` stored it under
    // the same type key.
    return it == core_->states.end() ? nullptr : it->second;
}

void App::on_invoke(InvokeHandler handler) {
    std::lock_guard lock(core_->mutex);
    core_->invoke = std::move(handler);
}

void App::on_window_event(WindowEventHandler handler) {
    std::lock_guard lock(core_->mutex);
    core_->window_handler = std::move(handler);
}

void App::on_setup(SetupHook hook) {
    std::lock_guard lock(core_->mutex);
    core_->setup = std::move(hook);
}

ShellValue<int> App::run(const ShellConfig& config, RunEventHandler on_run_event) {
    {
        std::lock_guard lock(core_->mutex);
        core_->permissions = config.permissions;
        core_->run_handler = std::move(on_run_event);
    }
    // The lock is released by now, so callbacks from the shell can take it. The shell gets a plain
    // reference to `Core`, which this handle keeps alive during the call. A failed build returns
    // its error without starting the loop.
    if (auto built = core_->shell->build(config, *core_); !built) return std::unexpected(built.error());
    return core_->shell->run();
}

std::optional<Window> App::window(std::string_view label) const {
    if (!core_->shell->has_window(label)) return std::nullopt;
    return Window(core_->shell, std::string(label));
}

ShellResult App::show_app() const {
    return core_->shell->show_app();
}

// Delivers to the pages first and keeps that result, then calls a snapshot of the listeners
// without the lock. A listener may therefore emit or listen itself; one added meanwhile first
// hears the next event. A failed page delivery does not stop the listeners.
ShellResult App::emit(std::string_view name, std::string_view payload_json) const {
    auto to_page = core_->shell->emit_to_page(name, payload_json);
    std::vector<std::shared_ptr<const Listener>> targets;
    {
        std::lock_guard lock(core_->mutex);
        if (auto it = core_->listeners.find(std::string(name)); it != core_->listeners.end())
            targets = it->second;
    }
    const std::string payload(payload_json);
    App self(core_);
    for (const auto& listener : targets) {
        // One listener's fault must not keep the event from the ones after it.
        try {
            (*listener)(self, payload);
        } catch (const std::exception& e) {
            // `name` is a view that need not end in a null byte, hence the explicit length.
            std::fprintf(stderr, "tavlin: a listener of %.*s failed: %s\n", static_cast<int>(name.size()),
                         name.data(), e.what());
        } catch (...) {
            std::fprintf(stderr, "tavlin: a listener of %.*s failed\n", static_cast<int>(name.size()),
                         name.data());
        }
    }
    return to_page;
}

void App::listen(std::string name, Listener listener) const {
    std::lock_guard lock(core_->mutex);
    // Nothing is deduplicated: a listener registered twice runs twice per event.
    core_->listeners[std::move(name)].push_back(std::make_shared<const Listener>(std::move(listener)));
}

std::optional<EventChannel> App::event_channel(std::string_view window, const nlohmann::json& value) const {
    return core_->shell->event_channel(window, value);
}

ShellResult App::build_tray(TraySpec wanted) const {
    {
        // The handlers go in before the shell makes the tray, so its first click finds them; an
        // id already taken keeps the tray it has, clicks and all.
        std::lock_guard lock(core_->mutex);
        // `try_emplace` checks and reserves the id in one step, so of two threads asking for the
        // same id only one goes on to create a tray. The handlers are copied because `wanted` is
        // still needed below.
        if (!core_->trays.try_emplace(wanted.id, Core::TrayHandlers{wanted.on_menu, wanted.on_icon}).second)
            return std::unexpected(ShellError{tray_exists_text(wanted.id)});
    }
    auto created = core_->shell->create_tray(wanted);
    if (!created) {
        std::lock_guard lock(core_->mutex);
        // Gives the reservation back; otherwise a retry would be told that the tray exists.
        core_->trays.erase(wanted.id);
    }
    return created;
}

std::optional<Tray> App::tray(std::string_view id) const {
    // Asks the shell rather than `trays`, where an id is already reserved before its tray is made.
    if (!core_->shell->has_tray(id)) return std::nullopt;
    return Tray(core_->shell, std::string(id));
}

ShellResult App::run_on_main(std::function<void(App&)> task) const {
    // The queued task shares ownership of `Core`, so it can outlive the `App` that posted it. The
    // handle is made when the task runs, since the task takes a non-const `App&`.
    return core_->shell->run_on_main([core = core_, task = std::move(task)] {
        App a(core);
        task(a);
    });
}

ShellResult App::exit(int code) const {
    return core_->shell->request_exit(code);
}
ShellResult App::relaunch() const {
    return core_->shell->relaunch();
}

Clipboard& App::clipboard() const {
    // The reference extends no lifetime, unlike `Window` and `Tray`, which share the shell; hold
    // an `App` while using it. The same goes for the three accessors below.
    return core_->shell->clipboard();
}
Opener& App::opener() const {
    return core_->shell->opener();
}
Notifier& App::notifier() const {
    return core_->shell->notifier();
}
FilePicker& App::file_picker() const {
    return core_->shell->file_picker();
}

}  // namespace tavlin::platform
