/*
 * Stands in for a desktop by keeping windows, trays and the clipboard in memory, and by running
 * host callbacks from a task queue. An operation asked of the shell goes through note first, which
 * records it and returns any injected failure, and after that it touches the state. Input methods
 * go the other way: they queue a task, and run hands the event to the host on the loop thread.
 * State sits under mutex_ and records under record_mutex_; note locks each in turn, so it must be
 * called with neither held. Call build before run or the input methods' tasks, because it sets
 * host_.
 */
#include "platform/headless/headless_shell.hpp"

#include <cstdio>
#include <utility>

#include "core/json.hpp"

namespace tavlin::platform::headless {

// The switch has no default, so a compiler can warn when an Op is added without a name here. The
// views point at string literals and stay valid for the life of the program.
std::string_view op_name(Op op) {
    switch (op) {
        case Op::plugin:
            return "plugin";
        case Op::build:
            return "build";
        case Op::request_exit:
            return "request_exit";
        case Op::relaunch:
            return "relaunch";
        case Op::run_on_main:
            return "run_on_main";
        case Op::show_app:
            return "show_app";
        case Op::show:
            return "show";
        case Op::hide:
            return "hide";
        case Op::unminimize:
            return "unminimize";
        case Op::set_focus:
            return "set_focus";
        case Op::is_visible:
            return "is_visible";
        case Op::is_focused:
            return "is_focused";
        case Op::request_attention:
            return "request_attention";
        case Op::show_inactive:
            return "show_inactive";
        case Op::window_changed:
            return "window_changed";
        case Op::emit:
            return "emit";
        case Op::channel_send:
            return "channel_send";
        case Op::create_tray:
            return "create_tray";
        case Op::set_tray_tooltip:
            return "set_tray_tooltip";
        case Op::set_tray_title:
            return "set_tray_title";
        case Op::set_tray_menu:
            return "set_tray_menu";
        case Op::clipboard_write_secret:
            return "clipboard_write_secret";
        case Op::clipboard_write_text:
            return "clipboard_write_text";
        case Op::clipboard_read:
            return "clipboard_read";
        case Op::clipboard_clear:
            return "clipboard_clear";
        case Op::open:
            return "open";
        case Op::notify:
            return "notify";
        case Op::pick_file:
            return "pick_file";
    }
    // Reached by a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

namespace {

// std::visit picks the overload for the plugin type held, so a type added to Plugin without an
// overload here stops the build instead of being recorded under a wrong name.
std::string_view plugin_name(const Plugin& p) {
    struct Names {
        std::string_view operator()(const SingleInstancePlugin&) const { return "single_instance"; }
        std::string_view operator()(const NotificationsPlugin&) const { return "notifications"; }
        std::string_view operator()(const UpdaterPlugin&) const { return "updater"; }
        std::string_view operator()(const ProcessPlugin&) const { return "process"; }
        std::string_view operator()(const ClipboardPlugin&) const { return "clipboard"; }
        std::string_view operator()(const OpenerPlugin&) const { return "opener"; }
    };
    return std::visit(Names{}, p);
}

nlohmann::ordered_json menu_json(const std::vector<MenuItem>& menu) {
    // Starting from array() makes an empty menu an empty JSON array; a default-constructed value
    // would be null.
    auto items = nlohmann::ordered_json::array();
    for (const auto& item : menu)
        items.push_back({{"id", item.id}, {"label", item.label}, {"enabled", item.enabled}});
    return items;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Services

class HeadlessShell::HeadlessClipboard final : public Clipboard {
public:
    explicit HeadlessClipboard(HeadlessShell& shell) : shell_(shell) {}

    // Differs from write_text in the op recorded and in the concealed flag, which
    // clipboard_concealed reports afterwards.
    ShellResult write_secret(std::string_view text) override {
        return write(Op::clipboard_write_secret, text, true);
    }
    ShellResult write_text(std::string_view text) override {
        return write(Op::clipboard_write_text, text, false);
    }

    // None means that nothing has been written since the start or since the last clear; a written
    // empty text comes back as an empty string. An injected failure comes back as the error
    // instead.
    ShellValue<std::optional<std::string>> read_text() override {
        if (auto noted = shell_.note(Op::clipboard_read, ""); !noted) return std::unexpected(noted.error());
        std::lock_guard lock(shell_.mutex_);
        return shell_.clipboard_;
    }

    ShellResult clear() override {
        if (auto noted = shell_.note(Op::clipboard_clear, ""); !noted) return noted;
        std::lock_guard lock(shell_.mutex_);
        // Text and flag are reset under one lock, so a cleared clipboard is not left marked as
        // concealed.
        shell_.clipboard_.reset();
        shell_.clipboard_concealed_ = false;
        return {};
    }

private:
    // Records first and stores second, so an injected failure leaves the earlier text and flag in
    // place. A text of 12 bytes is recorded with the detail bytes = 12. note takes mutex_ itself,
    // which is why the lock comes after it.
    ShellResult write(Op op, std::string_view text, bool concealed) {
        // The record keeps only the length: what goes through here is usually a secret.
        if (auto noted = shell_.note(op, "", {{"bytes", text.size()}}); !noted) return noted;
        std::lock_guard lock(shell_.mutex_);
        shell_.clipboard_ = std::string(text);
        shell_.clipboard_concealed_ = concealed;
        return {};
    }

    // The shell owns this service and passes itself in its constructor, so the reference lasts as
    // long as the service does. As a nested class the service may use the shell's private members.
    HeadlessShell& shell_;
};

// Opens nothing: the target is written down, and the result is success unless a failure is
// injected for Op::open.
class HeadlessShell::HeadlessOpener final : public Opener {
public:
    explicit HeadlessOpener(HeadlessShell& shell) : shell_(shell) {}
    ShellResult open(std::string_view target) override { return shell_.note(Op::open, std::string(target)); }

private:
    HeadlessShell& shell_;
};

class HeadlessShell::HeadlessNotifier final : public Notifier {
public:
    explicit HeadlessNotifier(HeadlessShell& shell) : shell_(shell) {}
    // Title and body are recorded in full as detail, and the target is empty.
    ShellResult notify(std::string_view title, std::string_view body) override {
        return shell_.note(Op::notify, "", {{"title", title}, {"body", body}});
    }

private:
    HeadlessShell& shell_;
};

class HeadlessShell::HeadlessFilePicker final : public FilePicker {
public:
    explicit HeadlessFilePicker(HeadlessShell& shell) : shell_(shell) {}

    // Checks the thread, records the chooser, then takes the oldest queued answer. A cancelled
    // choice is a success holding none, while an empty queue is an error. A call refused for its
    // thread leaves no record.
    ShellValue<std::optional<std::string>> pick_file() override {
        {
            // The lock is confined to this block because note below locks the same non-recursive
            // mutex. Until run has set loop_thread_, the comparison is false for every thread.
            std::lock_guard lock(shell_.mutex_);
            // As with a real chooser, which needs the loop while its caller waits.
            if (shell_.loop_thread_ == std::this_thread::get_id())
                return std::unexpected(
                    ShellError{"the file chooser cannot be awaited on the event-loop thread"});
        }
        auto noted = shell_.note(Op::pick_file, "");
        // Returning before the queue is touched keeps the queued answer for the next chooser when
        // a failure is injected.
        if (!noted) return std::unexpected(noted.error());
        std::lock_guard lock(shell_.mutex_);
        if (shell_.picks_.empty())
            return std::unexpected(ShellError{"no answer is queued for the file chooser"});
        auto path = std::move(shell_.picks_.front());
        shell_.picks_.pop_front();
        return path;
    }

private:
    HeadlessShell& shell_;
};

// ---------------------------------------------------------------------------------------------
// Records and failures

HeadlessShell::HeadlessShell()
    : clipboard_service_(std::make_unique<HeadlessClipboard>(*this)),
      opener_service_(std::make_unique<HeadlessOpener>(*this)),
      notifier_service_(std::make_unique<HeadlessNotifier>(*this)),
      file_picker_service_(std::make_unique<HeadlessFilePicker>(*this)) {}

// Defaulted here and not in the header, because the unique_ptr members need the complete service
// classes to delete them, and those are defined in this source.
HeadlessShell::~HeadlessShell() = default;

// Waits for an observer call in progress on another thread, so once this returns the old observer
// is no longer called. Calling it from inside the observer would lock record_mutex_ twice.
void HeadlessShell::set_observer(std::function<void(const Record&)> observer) {
    std::lock_guard lock(record_mutex_);
    observer_ = std::move(observer);
}

namespace {

// A record as the tests read it: a channel message read as the JSON it holds (kept as text when
// it is none).
Record read_record(const Record& r) {
    // Works on a copy, so the stored record keeps its raw text and is parsed anew on each read.
    // The null check leaves alone a message that already has a detail.
    Record out = r;
    if (out.op == Op::channel_send && out.detail.is_null()) {
        auto message = parse_json<OrderedJson>(out.text);
        out.detail = message ? std::move(*message) : OrderedJson(out.text);
    }
    return out;
}

}  // namespace

std::vector<Record> HeadlessShell::records() const {
    std::lock_guard lock(record_mutex_);
    std::vector<Record> out;
    out.reserve(records_.size());
    for (const auto& r : records_) out.push_back(read_record(r));
    return out;
}

// Filters before reading, so channel messages are parsed only when they are the op asked for.
std::vector<Record> HeadlessShell::records_of(Op op) const {
    std::lock_guard lock(record_mutex_);
    std::vector<Record> out;
    for (const auto& r : records_)
        if (r.op == op) out.push_back(read_record(r));
    return out;
}

// Hands out a copy taken under the lock; later changes to the window do not show in it.
std::optional<WindowState> HeadlessShell::window_state(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

std::optional<TrayState> HeadlessShell::tray_state(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> HeadlessShell::clipboard_text() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
}

// Takes the lock separately from clipboard_text, so a write on another thread can fall between the
// two calls.
bool HeadlessShell::clipboard_concealed() const {
    std::lock_guard lock(mutex_);
    return clipboard_concealed_;
}

// A second call for the same op replaces the text. The failure holds for repeated calls, and
// operations that check note's result return before they change any state.
void HeadlessShell::fail(Op op, std::string text) {
    std::lock_guard lock(mutex_);
    failures_[op] = std::move(text);
}

void HeadlessShell::clear_failure(Op op) {
    std::lock_guard lock(mutex_);
    failures_.erase(op);
}

// Wakes nobody: pick_file does not wait for an answer, so queue it before the chooser is asked
// for.
void HeadlessShell::queue_pick(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    picks_.push_back(std::move(path));
}

// Looks up the failure, records the operation, tells the observer, and then answers. Success means
// only that no failure was injected: an operation on an unknown window is recorded with failed =
// false, and its caller finds the error later.
ShellResult HeadlessShell::note(Op op, std::string target, nlohmann::ordered_json detail, std::string text) {
    std::optional<std::string> failure;
    {
        // Released before record_mutex_ is taken, so the two are not nested here. An observer can
        // therefore read window_state or tray_state, which lock mutex_.
        std::lock_guard lock(mutex_);
        if (auto it = failures_.find(op); it != failures_.end()) failure = it->second;
    }
    Record record{op, std::move(target), std::move(detail), failure.has_value(), std::move(text)};
    {
        std::lock_guard lock(record_mutex_);
        // A channel message the observer took is not kept as well: a terminal's output would stay
        // for the life of the process.
        const bool taken = observer_ && op == Op::channel_send;
        // Called with record_mutex_ held, which gives observers and records_ the same order. The
        // observer must not call records, records_of or anything that reaches note, since that
        // would lock the mutex again on the same thread. It runs before the record is moved into
        // the list.
        if (observer_) observer_(record);
        if (!taken) records_.push_back(std::move(record));
    }
    if (failure) return std::unexpected(ShellError{*failure});
    return {};
}

// Compares visible and focused alone, so a change of minimized or attention makes no record.
// Showing a hidden, unfocused window gives window_changed with visible true and focused false;
// showing it again gives none. An injected failure for window_changed marks the record but does
// not undo the change.
void HeadlessShell::note_window_change(const std::string& label, const WindowState& before,
                                       const WindowState& after) {
    if (before.visible == after.visible && before.focused == after.focused) return;
    (void)note(Op::window_changed, label, {{"visible", after.visible}, {"focused", after.focused}});
}

// Takes no lock, so callers may use it while they hold mutex_.
ShellResult HeadlessShell::missing_window(std::string_view label) const {
    return std::unexpected(ShellError{"no window labelled " + std::string(label)});
}

// Records the operation, changes the window, then records window_changed if needed, so the two
// records come in that order. The request is on record even when the label is unknown.
ShellResult HeadlessShell::change_window(Op op, std::string_view label,
                                         const std::function<void(WindowState&)>& change) {
    if (auto noted = note(op, std::string(label)); !noted) return noted;
    WindowState before, after;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return missing_window(label);
        before = it->second;
        // Runs under mutex_, so the callback may edit the state it is given but must not call back
        // into the shell.
        change(it->second);
        after = it->second;
    }
    // Needs the lock released, as it goes through note. The copies taken under the lock keep the
    // comparison free of later changes by other threads.
    note_window_change(std::string(label), before, after);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Input

void HeadlessShell::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        // After the loop has ended the task is dropped. It is a parameter, so it is destroyed
        // after the lock guard, and whatever its destruction runs can use the shell again.
        if (ended_) return;
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void HeadlessShell::invoke(std::string command, nlohmann::json args, std::function<void(Answer)> on_answer,
                           std::string window) {
    // The call is answerable from the moment it is made: should the loop never run it (it has
    // ended, or ends first), dropping the task drops the answerer, which answers for it.
    Answerer answerer(std::move(on_answer), command);
    // The command is moved only here, after the answerer has been given it. The lambda is mutable
    // so that it can move its captures into the PageCall, which is fine because a queued task runs
    // once. std::function needs a copyable callable, so every capture, the answerer included, must
    // be copyable.
    post([this, command = std::move(command), args = std::move(args), window = std::move(window),
          answerer = std::move(answerer)]() mutable {
        host_->page_call(PageCall{std::move(command), std::move(args), std::nullopt, std::move(window),
                                  std::move(answerer)});
    });
}

// The tray is looked up when the task runs, not when the click is made, so a click queued before
// create_tray still arrives if the tray exists by then. The item id is passed on without being
// looked up in the menu.
void HeadlessShell::click_tray_menu(std::string tray_id, std::string item_id) {
    post([this, tray_id = std::move(tray_id), item_id = std::move(item_id)] {
        if (has_tray(tray_id)) host_->tray_menu(tray_id, item_id);
    });
}

void HeadlessShell::tray_icon_event(std::string tray_id, TrayIconEvent event) {
    post([this, tray_id = std::move(tray_id), event] {
        if (has_tray(tray_id)) host_->tray_icon(tray_id, event);
    });
}

// Tells the host that closing was asked for and leaves the window's state alone; an unknown label
// is ignored.
void HeadlessShell::close_window(std::string label) {
    post([this, label = std::move(label)] {
        if (has_window(label)) host_->window_event(label, CloseRequested{});
    });
}

// Imitates focus moved by the window system. It tells the host through FocusChanged, which
// set_focus does not do.
void HeadlessShell::set_window_focus(std::string label, bool focused) {
    post([this, label = std::move(label), focused] {
        WindowState before, after;
        {
            std::lock_guard lock(mutex_);
            auto it = windows_.find(label);
            if (it == windows_.end()) return;
            before = it->second;
            it->second.focused = focused;
            // Gaining focus answers a request for attention; losing it leaves the flag as it was.
            if (focused) it->second.attention = false;
            after = it->second;
        }
        note_window_change(label, before, after);
        // Sent even when the focus was already as asked, in which case no window_changed is
        // recorded. The lock is free by now, so the host may call the shell from its handler.
        host_->window_event(label, FocusChanged{focused});
    });
}

void HeadlessShell::drop_files(std::string label, std::vector<std::string> paths) {
    post([this, label = std::move(label), paths = std::move(paths)]() mutable {
        if (has_window(label)) host_->window_event(label, FilesDropped{std::move(paths)});
    });
}

void HeadlessShell::launch_again(std::vector<std::string> args, std::string cwd) {
    post([this, args = std::move(args), cwd = std::move(cwd)]() mutable {
        host_->second_instance(std::move(args), std::move(cwd));
    });
}

void HeadlessShell::reopen(bool has_visible_windows) {
    post([this, has_visible_windows] { host_->run_event(Reopen{has_visible_windows}); });
}

// Goes through request_exit on the loop, so it is recorded like any other exit, and a failure
// injected for that op leaves the loop running.
void HeadlessShell::quit() {
    post([this] { (void)request_exit(0); });
}

// ---------------------------------------------------------------------------------------------
// Shell

void HeadlessShell::install_plugin(const Plugin& plugin) {
    (void)note(Op::plugin, std::string(plugin_name(plugin)));
}

// An injected failure returns before host_ and the windows are set, so run must not follow a
// failed build. Windows begin unfocused, with visibility from the config; for a repeated label the
// last entry wins.
ShellResult HeadlessShell::build(const ShellConfig& config, ShellHost& host) {
    auto labels = nlohmann::ordered_json::array();
    for (const auto& w : config.windows) labels.push_back(w.label);
    if (auto noted = note(Op::build, config.identifier, {{"windows", labels}}); !noted) return noted;
    std::lock_guard lock(mutex_);
    host_ = &host;
    for (const auto& w : config.windows) windows_[w.label] = WindowState{.visible = w.visible};
    return {};
}

// Calls ready, then runs tasks one by one until request_exit sets ending_, sends Exit, and returns
// the code. If ready fails, no queued task runs and no Exit is sent.
int HeadlessShell::run() {
    {
        std::lock_guard lock(mutex_);
        loop_thread_ = std::this_thread::get_id();
    }
    if (auto ready = host_->ready(); !ready) {
        std::fprintf(stderr, "tavlin: the application could not be set up: %s\n", ready.error().text.c_str());
        // What was waiting for the loop is dropped once the lock is let go: a dropped page call
        // answers for itself, and that answer runs the caller's code.
        std::deque<std::function<void()>> dropped;
        std::lock_guard lock(mutex_);
        ended_ = true;
        dropped.swap(queue_);
        return stopped_status;
    }
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            // The predicate is checked before sleeping, so a task or exit that came before this
            // point is not missed.
            wake_.wait(lock, [this] { return ending_ || !queue_.empty(); });
            // An exit goes ahead of waiting tasks: with three queued and ending_ set, none of the
            // three runs.
            if (ending_) break;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Run without the lock, so that the task can post, change windows or request the exit
        // itself.
        task();
    }
    int code;
    {
        std::lock_guard lock(mutex_);
        code = exit_code_;
    }
    // Sent while ended_ is still false, so run_on_main called from the handler still accepts a
    // task, but that task is dropped below without running.
    host_->run_event(Exit{code});
    // Declared outside the locked block so that the tasks are destroyed on return, with mutex_
    // free; a dropped page call then answers for itself and may call the shell.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        dropped.swap(queue_);
    }
    return code;
}

// The first exit code stands: after request_exit(0), a request_exit(3) is recorded and succeeds,
// but run still returns 0. The task now running finishes before the loop sees the flag.
ShellResult HeadlessShell::request_exit(int code) {
    if (auto noted = note(Op::request_exit, "", code); !noted) return noted;
    {
        std::lock_guard lock(mutex_);
        if (ending_) return {};
        ending_ = true;
        exit_code_ = code;
    }
    wake_.notify_one();
    return {};
}

// Leaves a record and nothing more; the loop goes on until an exit is requested.
ShellResult HeadlessShell::relaunch() {
    return note(Op::relaunch, "");
}

// Unlike post, it is recorded and reports an ended loop as an error. Success means the task was
// queued, not that it will run, since an exit may come first.
ShellResult HeadlessShell::run_on_main(std::function<void()> task) {
    if (auto noted = note(Op::run_on_main, ""); !noted) return noted;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return std::unexpected(ShellError{"the event loop has ended"});
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return {};
}

// Makes no record, so tasks can check a label without adding to what tests see. The map's
// transparent comparison accepts a string_view without building a string.
bool HeadlessShell::has_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    return windows_.contains(label);
}

ShellResult HeadlessShell::show_app() {
    return note(Op::show_app, "");
}

ShellResult HeadlessShell::show(std::string_view label) {
    return change_window(Op::show, label, [](WindowState& w) { w.visible = true; });
}

// A hidden window cannot keep the focus, so both flags fall together and one window_changed covers
// them.
ShellResult HeadlessShell::hide(std::string_view label) {
    return change_window(Op::hide, label, [](WindowState& w) {
        w.visible = false;
        w.focused = false;
    });
}

ShellResult HeadlessShell::unminimize(std::string_view label) {
    return change_window(Op::unminimize, label, [](WindowState& w) { w.minimized = false; });
}

ShellResult HeadlessShell::set_focus(std::string_view label) {
    // Focusing a window brings it on screen, as a window manager does.
    return change_window(Op::set_focus, label, [](WindowState& w) {
        w.visible = true;
        w.focused = true;
        w.attention = false;
    });
}

ShellValue<bool> HeadlessShell::is_visible(std::string_view label) {
    if (auto noted = note(Op::is_visible, std::string(label)); !noted) return std::unexpected(noted.error());
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(missing_window(label).error());
    // Read under the lock and returned by value, so the answer may be out of date once the caller
    // has it.
    return it->second.visible;
}

ShellValue<bool> HeadlessShell::is_focused(std::string_view label) {
    if (auto noted = note(Op::is_focused, std::string(label)); !noted) return std::unexpected(noted.error());
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(missing_window(label).error());
    return it->second.focused;
}

ShellResult HeadlessShell::request_attention(std::string_view label) {
    // A focused window already has the person's attention, so the flag is set only for an
    // unfocused one.
    return change_window(Op::request_attention, label, [](WindowState& w) { w.attention = !w.focused; });
}

// Brings the window on screen without touching focused, where set_focus would also take the focus.
ShellResult HeadlessShell::show_inactive(std::string_view label) {
    return change_window(Op::show_inactive, label, [](WindowState& w) {
        w.visible = true;
        w.minimized = false;
    });
}

ShellResult HeadlessShell::emit_to_page(std::string_view name, std::string_view payload_json) {
    // The payload is kept as the JSON it is; a payload that is not JSON is kept as its text.
    auto payload = parse_json<OrderedJson>(payload_json);
    return note(Op::emit, std::string(name),
                payload ? std::move(*payload) : OrderedJson(std::string(payload_json)));
}

// Accepts whole numbers from zero up. The signed check is needed because a JSON value built from a
// C++ int 7 is stored as signed; -1, 7.5 and the text "7" give none.
std::optional<EventChannel> HeadlessShell::event_channel(std::string_view, const nlohmann::json& value) {
    const bool non_negative =
        value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    if (!non_negative) return std::nullopt;
    const auto id = value.get<std::uint64_t>();
    // The sender keeps a pointer to this shell, so it must not be used after the shell is gone.
    // The empty detail is null, which is what makes read_record parse the text later.
    return EventChannel{id, [this, id](std::string json_text) {
                            return note(Op::channel_send, std::to_string(id), {}, std::move(json_text));
                        }};
}

// Records the icon by its size alone, and a missing title as null so that it differs from an empty
// one.
ShellResult HeadlessShell::create_tray(const TraySpec& wanted) {
    nlohmann::ordered_json detail = {
        {"tooltip", wanted.tooltip},
        {"title", wanted.title ? nlohmann::ordered_json(*wanted.title) : nlohmann::ordered_json()},
        {"menu", menu_json(wanted.menu)},
        {"icon_bytes", wanted.icon_png.size()},
        {"icon_is_template", wanted.icon_is_template},
        {"menu_on_left_click", wanted.menu_on_left_click}};
    if (auto noted = note(Op::create_tray, wanted.id, std::move(detail)); !noted) return noted;
    std::lock_guard lock(mutex_);
    // Check and insertion share one lock, so two threads cannot both create the same id. A
    // repeated id is refused and the first tray stays unchanged.
    if (trays_.contains(wanted.id)) return std::unexpected(ShellError{tray_exists_text(wanted.id)});
    trays_[wanted.id] = TrayState{wanted.icon_png, wanted.icon_is_template,  wanted.tooltip, wanted.title,
                                  wanted.menu,     wanted.menu_on_left_click};
    return {};
}

bool HeadlessShell::has_tray(std::string_view id) {
    std::lock_guard lock(mutex_);
    return trays_.contains(id);
}

namespace {

// Takes the mutex and map as arguments because a free function cannot reach the shell's private
// members. The change runs under the lock, so it must not call the shell.
template <class F>
ShellResult change_tray(std::mutex& mutex, std::map<std::string, TrayState, std::less<>>& trays,
                        std::string_view id, F change) {
    std::lock_guard lock(mutex);
    auto it = trays.find(id);
    if (it == trays.end()) return std::unexpected(ShellError{"no tray with id " + std::string(id)});
    change(it->second);
    return {};
}

}  // namespace

ShellResult HeadlessShell::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
    if (auto noted = note(Op::set_tray_tooltip, std::string(id), tooltip); !noted) return noted;
    return change_tray(mutex_, trays_, id, [&](TrayState& t) { t.tooltip = tooltip; });
}

ShellResult HeadlessShell::set_tray_title(std::string_view id, std::optional<std::string_view> title) {
    nlohmann::ordered_json detail = title ? nlohmann::ordered_json(*title) : nlohmann::ordered_json();
    if (auto noted = note(Op::set_tray_title, std::string(id), std::move(detail)); !noted) return noted;
    return change_tray(mutex_, trays_, id, [&](TrayState& t) {
        // Copies the viewed text into the state, as the view may not outlive the call; none
        // removes the title.
        t.title = title ? std::optional<std::string>(std::string(*title)) : std::nullopt;
    });
}

// Replaces the whole menu, so items left out of the new list are gone. A request for an unknown
// tray is recorded before it fails.
ShellResult HeadlessShell::set_tray_menu(std::string_view id, const std::vector<MenuItem>& menu) {
    if (auto noted = note(Op::set_tray_menu, std::string(id), menu_json(menu)); !noted) return noted;
    return change_tray(mutex_, trays_, id, [&](TrayState& t) { t.menu = menu; });
}

Clipboard& HeadlessShell::clipboard() {
    return *clipboard_service_;
}
Opener& HeadlessShell::opener() {
    return *opener_service_;
}
Notifier& HeadlessShell::notifier() {
    return *notifier_service_;
}
FilePicker& HeadlessShell::file_picker() {
    return *file_picker_service_;
}

}  // namespace tavlin::platform::headless
