// The file chooser: GtkFileChooserNative, which is the desktop portal's chooser where one runs
// and GTK's own dialog elsewhere. It opens for one existing local file, modal, over the window
// the person is looking at.
#pragma once

#include <gtk/gtk.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/gtk/main_thread.hpp"
#include "platform/shell.hpp"

namespace tavlin::platform::gtk {

class GtkFilePicker final : public FilePicker {
public:
    // `parent` runs on the main thread and names the window the chooser belongs to (null for
    // none): the person sees it over that window, which it keeps from input while open.
    GtkFilePicker(std::shared_ptr<MainThread> main, std::function<GtkWindow*()> parent);
    ~GtkFilePicker() override;
    GtkFilePicker(const GtkFilePicker&) = delete;
    GtkFilePicker& operator=(const GtkFilePicker&) = delete;

    // From any thread but the main one; waits for the person. One chooser is open at a time:
    // the next one opens when the shown one is answered.
    ShellValue<std::optional<std::string>> pick_file() override;

    // On the main thread once the loop has ended: closes the open chooser and answers it and
    // every waiting request with nothing chosen, so no caller waits for ever.
    void close_all();

private:
    struct Request;
    void show_next();
    void answer_current(std::optional<std::string> path);
    static void responded(GtkNativeDialog* dialog, gint response, gpointer data);

    std::shared_ptr<MainThread> main_;
    std::function<GtkWindow*()> parent_;
    // Main thread only.
    std::deque<std::shared_ptr<Request>> waiting_;
    std::shared_ptr<Request> current_;
    GtkFileChooserNative* shown_ = nullptr;
};

}  // namespace tavlin::platform::gtk
