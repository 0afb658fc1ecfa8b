#include "platform/gtk/services.hpp"

#include <gtk/gtk.h>

#include "core/crypto.hpp"

namespace tavlin::platform::gtk {
namespace {

constexpr guint text_info = 0;
constexpr guint hint_info = 1;
constexpr std::string_view password_hint_target = "x-kde-passwordManagerHint";

GtkClipboard* clipboard() {
    return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

// The text the clipboard offers while we own it; wiped when the clipboard lets go of it. Plain
// text is wiped too: a secret copied where the hint could not be offered arrives as plain text.
struct OfferedText {
    std::string text;
    ~OfferedText() { wipe(text); }
};

void give_text(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
    auto* offered = static_cast<OfferedText*>(data);
    if (info == hint_info) {
        static constexpr std::string_view hint = "secret";
        gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                               reinterpret_cast<const guchar*>(hint.data()), static_cast<gint>(hint.size()));
    } else {
        gtk_selection_data_set_text(selection, offered->text.data(), static_cast<gint>(offered->text.size()));
    }
}

void forget_text(GtkClipboard*, gpointer data) {
    delete static_cast<OfferedText*>(data);
}

// Takes the clipboard for `text` in every text form, and with `secret_hint` also the password
// managers' mark. Main thread only.
ShellResult offer(std::string_view text, bool secret_hint) {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, text_info);
    if (secret_hint)
        gtk_target_list_add(list, gdk_atom_intern(password_hint_target.data(), FALSE), 0, hint_info);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    auto* offered = new OfferedText{std::string(text)};
    const bool taken = gtk_clipboard_set_with_data(clipboard(), targets, static_cast<guint>(count), give_text,
                                                   forget_text, offered);
    gtk_target_table_free(targets, count);
    if (!taken) {
        // Refused, GTK keeps neither the callbacks nor the text.
        delete offered;
        return std::unexpected(ShellError{"the clipboard could not be taken"});
    }
    return {};
}

}  // namespace

ShellResult GtkClipboardService::write_secret(std::string_view text) {
    if (!glib_text(text)) return std::unexpected(not_text);
    return main_->call<ShellResult>([text] { return offer(text, true); }, std::unexpected(loop_ended));
}

ShellResult GtkClipboardService::write_text(std::string_view text) {
    if (!glib_text(text)) return std::unexpected(not_text);
    return main_->call<ShellResult>([text] { return offer(text, false); }, std::unexpected(loop_ended));
}

ShellValue<std::optional<std::string>> GtkClipboardService::read_text() {
    using Value = ShellValue<std::optional<std::string>>;
    return main_->call<Value>(
        []() -> Value {
            gchar* text = gtk_clipboard_wait_for_text(clipboard());
            if (!text) return std::optional<std::string>();
            std::string value(text);
            g_free(text);
            return std::optional<std::string>(std::move(value));
        },
        std::unexpected(loop_ended));
}

ShellResult GtkClipboardService::clear() {
    return main_->call<ShellResult>(
        []() -> ShellResult {
            // GTK drops the selection only when this process still owns it.
            gtk_clipboard_clear(clipboard());
            return {};
        },
        std::unexpected(loop_ended));
}

}  // namespace tavlin::platform::gtk
