#include "platform/gtk/file_picker.hpp"

#include <future>
#include <utility>

#include "platform/gtk/services.hpp"

namespace tavlin::platform::gtk {
namespace {

const ShellError on_loop_thread{"the file chooser cannot be awaited on the event-loop thread"};

constexpr const char* chooser_title = "Open";

}  // namespace

struct GtkFilePicker::Request {
    std::promise<ShellValue<std::optional<std::string>>> answer;
};

GtkFilePicker::GtkFilePicker(std::shared_ptr<MainThread> main, std::function<GtkWindow*()> parent)
    : main_(std::move(main)), parent_(std::move(parent)) {}

GtkFilePicker::~GtkFilePicker() {
    if (main_->is_current()) close_all();
}

ShellValue<std::optional<std::string>> GtkFilePicker::pick_file() {
    // The chooser is answered through the loop; waiting for it on the loop's own thread would
    // keep it from ever being answered.
    if (main_->is_current()) return std::unexpected(on_loop_thread);
    auto request = std::make_shared<Request>();
    auto answer = request->answer.get_future();
    const bool queued = main_->post([this, request] {
        if (main_->has_ended()) {
            request->answer.set_value(std::unexpected(loop_ended));
            return;
        }
        waiting_.push_back(request);
        show_next();
    });
    if (!queued) return std::unexpected(loop_ended);
    try {
        return answer.get();
    } catch (const std::future_error&) {
        // The request went with the shell, unanswered: nothing was chosen.
        return std::nullopt;
    }
}

void GtkFilePicker::show_next() {
    if (shown_ || waiting_.empty()) return;
    current_ = std::move(waiting_.front());
    waiting_.pop_front();
    shown_ = gtk_file_chooser_native_new(chooser_title, parent_ ? parent_() : nullptr,
                                         GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(shown_);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    // A file elsewhere on the network has no path to keep; only local files can be chosen.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(shown_), TRUE);
    g_signal_connect(shown_, "response", G_CALLBACK(responded), this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(shown_));
}

void GtkFilePicker::responded(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto& self = *static_cast<GtkFilePicker*>(data);
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
        // The file name in the file system's own bytes, not converted to text.
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            path = std::string(name);
            g_free(name);
        }
    }
    // Destroyed now rather than when the signal lets go of it, so its window is off the screen
    // before the next chooser in line opens.
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(self.shown_));
    g_object_unref(self.shown_);
    self.shown_ = nullptr;
    self.answer_current(std::move(path));
    self.show_next();
}

void GtkFilePicker::answer_current(std::optional<std::string> path) {
    if (!current_) return;
    current_->answer.set_value(std::move(path));
    current_.reset();
}

void GtkFilePicker::close_all() {
    if (shown_) {
        g_signal_handlers_disconnect_by_data(shown_, this);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(shown_));
        g_object_unref(shown_);
        shown_ = nullptr;
    }
    answer_current(std::nullopt);
    for (auto& request : waiting_) request->answer.set_value(std::nullopt);
    waiting_.clear();
}

}  // namespace tavlin::platform::gtk
