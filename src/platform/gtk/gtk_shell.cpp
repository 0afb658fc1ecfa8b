#include "platform/gtk/gtk_shell.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "platform/gtk/file_picker.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/page_rules.hpp"
#include "platform/gtk/services.hpp"
#include "platform/gtk/start_env.hpp"
#include "platform/gtk/tray_sni.hpp"
#include "platform/installer.hpp"
#include "platform/paths.hpp"
#include "platform/xdg_opener.hpp"

namespace tavlin::platform::gtk {
namespace {

const ShellError not_built{"the shell has not been built"};
const ShellError channel_let_go{"the page has let go of the channel"};

ShellError no_window(std::string_view label) {
    return {fmt::format("no window labelled {}", label)};
}
ShellError no_tray(std::string_view id) {
    return {fmt::format("no tray with id {}", id)};
}

// WebKit serves the page's inspector to local clients when one of these names an address; such
// a client could then call every command the page may. Cleared before WebKit starts; builds with
// test hooks keep them only when asked to (TAVLIN_TEST_KEEP_INSPECTOR=1), for a developer.
void keep_inspector_to_itself() {
#ifdef TAVLIN_TEST_HOOKS
    if (const char* keep = g_getenv("TAVLIN_TEST_KEEP_INSPECTOR"); keep && std::string_view(keep) == "1")
        return;
#endif
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
}

// The window draws nothing through GL: its view never composites (build_window), so neither GTK
// nor WebKit's view needs GL in this process. Left alone, GTK probes GLX as it opens the display
// and WebKit makes a GL context through GTK to see whether the view could take the page's frames
// as GPU buffers; each sets up the GL driver (under software GL, a rasteriser of its own): about
// 5 MiB. GTK and WebKit read these once, while the shell is built.
constexpr StartOnlyEnvironment::Value start_without_gl[] = {
    {"GDK_GL", "disable"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
};

// Each page load gets a call key of its own: 32 random bytes, as lowercase hex.
std::string new_call_key() {
    auto bytes = random_bytes(32);
    return bytes ? hex_encode(*bytes) : std::string();
}

// The path of this executable as it was when we started, so a relaunch after an update starts
// the file installed now rather than the replaced one. Empty when the system hides it.
std::string executable_path() {
    auto path = running_executable();
    return path ? path->string() : std::string();
}

std::vector<char*> c_arguments(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Calls one of the page's delivery functions with string arguments; the values reach the page
// as arguments, never as part of the code.
void call_in_page(WebKitWebView* view, std::string_view body,
                  std::initializer_list<std::pair<const char*, GVariant*>> arguments) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    for (const auto& [name, value] : arguments) g_variant_builder_add(&builder, "{sv}", name, value);
    webkit_web_view_call_async_javascript_function(view, body.data(), static_cast<gssize>(body.size()),
                                                   g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
}

struct WindowFlags {
    bool visible = false;
    bool focused = false;
};

struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;  // the answer is made in the context the message came from
};

// Whether a JS string is longer than a page message may be, asked before it is copied out: its
// length counts UTF-16 units, and each takes at least one byte of UTF-8.
bool longer_than_a_message(JSCValue* text) {
    JSCValue* length = jsc_value_object_get_property(text, "length");
    const bool number = length && jsc_value_is_number(length);
    const double units = number ? jsc_value_to_double(length) : 0;
    if (length) g_object_unref(length);
    return !number || !(units <= static_cast<double>(max_page_message_bytes));
}

// The text a message too long to be copied out is answered with, read from its start alone (the
// key and page_message_head_bytes UTF-16 units more, at least as many bytes); none when it is not
// the page's. The start may hold what a person typed: it is wiped once read.
std::optional<std::string> refuse_long_message(JSCValue* text, std::string_view key) {
    const int units = static_cast<int>(key.size() + page_message_head_bytes + 16);
    JSCValue* head =
        jsc_value_object_invoke_method(text, "substring", G_TYPE_INT, 0, G_TYPE_INT, units, G_TYPE_NONE);
    gchar* start = head && jsc_value_is_string(head) ? jsc_value_to_string(head) : nullptr;
    if (head) g_object_unref(head);
    if (!start) return std::nullopt;
    std::optional<std::string> refused = refuse_long_page_message(start, key);
    wipe(std::span(reinterpret_cast<std::uint8_t*>(start), std::strlen(start)));
    g_free(start);
    return refused;
}

}  // namespace

struct PageWindow {
    GtkShell::Impl* shell = nullptr;
    std::string label;
    // The key the page on screen was given, and the one the script for the next page load
    // carries: each load gets a key of its own, so nothing captured from one page is accepted
    // once another has come.
    std::string key;
    std::string next_key;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;  // the view's
    // Pages this window committed so far, counted on the main thread and read anywhere. The page
    // numbers its channels afresh on every load, so a channel is the page's only while this count
    // stays what it was when the channel was handed out. Shared, so a sender kept past the shell
    // can still ask.
    std::shared_ptr<std::atomic<std::uint64_t>> loads = std::make_shared<std::atomic<std::uint64_t>>(0);
    bool shown = false;
    bool iconified = false;
    bool focused = false;
};

struct GtkShell::Impl {
    std::vector<std::string> args;
    std::string executable = executable_path();
    std::shared_ptr<MainThread> main = std::make_shared<MainThread>();
    GtkClipboardService clipboard{main};
    // Callers on the main thread are answered without waiting for xdg-open: the window would
    // stand still meanwhile.
    XdgOpener opener{SteadyClock::shared(), [main = main] { return !main->is_current(); }};
    LibnotifyNotifier notifier;
    // Over the first window on screen, if any.
    GtkFilePicker file_picker{main, [this]() -> GtkWindow* {
                                  for (auto& [label, w] : windows)
                                      if (w->window && w->shown) return GTK_WINDOW(w->window);
                                  return nullptr;
                              }};
    // Set once build succeeded; read from any thread.
    std::atomic<bool> built{false};

    // Main thread only.
    ShellHost* host = nullptr;
    ShellConfig config;
    bool single_instance = false;
    GtkApplication* app = nullptr;
    WebKitWebContext* web = nullptr;
    bool remote = false;
    bool set_up = false;
    bool stopped = false;
    bool quitting = false;
    bool relaunching = false;
    int exit_code = 0;
    std::map<std::string, std::unique_ptr<PageWindow>, std::less<>> windows;
    std::map<std::string, std::unique_ptr<SniTray>, std::less<>> trays;
    std::map<std::uint64_t, PendingReply> replies;
    std::uint64_t last_reply = 0;
    std::vector<guint> signal_sources;
#ifdef TAVLIN_TEST_HOOKS
    // The entries of the last context menu each window showed, by their action's name.
    std::map<std::string, std::vector<std::string>, std::less<>> shown_menus;
#endif

    // What other threads may ask without waiting for the main thread. A window is known here
    // from its building until the teardown.
    mutable std::mutex mutex;
    std::map<std::string, WindowFlags, std::less<>> flags;
    std::map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>, std::less<>> window_loads;
    std::set<std::string, std::less<>> tray_ids;

    bool has_window(std::string_view label) const {
        std::lock_guard lock(mutex);
        return flags.contains(label);
    }

    PageWindow* window(std::string_view label) {
        auto it = windows.find(label);
        return it == windows.end() || !it->second->window ? nullptr : it->second.get();
    }

    // Runs `op` on the window's GTK objects on the main thread.
    template <class F>
    ShellResult on_window(std::string_view label, F op) {
        if (!has_window(label)) return std::unexpected(no_window(label));
        const bool queued = main->run_or_post([this, label = std::string(label), op] {
            if (auto* w = window(label)) op(*w);
        });
        if (!queued) return std::unexpected(loop_ended);
        return {};
    }

    template <class F>
    ShellResult on_tray(std::string_view id, F op) {
        {
            std::lock_guard lock(mutex);
            if (!tray_ids.contains(id)) return std::unexpected(no_tray(id));
        }
        const bool queued = main->run_or_post([this, id = std::string(id), op] {
            if (auto it = trays.find(id); it != trays.end()) op(*it->second);
        });
        if (!queued) return std::unexpected(loop_ended);
        return {};
    }

    void quit(int code, bool again) {
        if (quitting) return;
        quitting = true;
        exit_code = code;
        relaunching = again;
        g_application_quit(G_APPLICATION(app));
    }

    void note_flags(PageWindow& w) {
        std::lock_guard lock(mutex);
        flags[w.label] = WindowFlags{w.shown && !w.iconified, w.focused};
    }

    // ---- building -------------------------------------------------------------------------

    void build_web_context() {
        WebKitWebsiteDataManager* data = nullptr;
        auto data_dir = platform::data_dir();
        auto cache_dir = platform::cache_dir();
        // The page keeps its local storage between runs, in the application's own folders.
        if (data_dir && cache_dir) {
            const std::string data_path = (*data_dir / "webview").string();
            const std::string cache_path = (*cache_dir / "webview").string();
            data = webkit_website_data_manager_new("base-data-directory", data_path.c_str(),
                                                   "base-cache-directory", cache_path.c_str(), nullptr);
        } else {
            data = webkit_website_data_manager_new_ephemeral();
        }
        web = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        const std::string scheme(page_scheme);
        webkit_web_context_register_uri_scheme(web, scheme.c_str(), serve, this, nullptr);
        // A secure context, so the page has the same web platform as one served over https.
        webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web),
                                                              scheme.c_str());
    }

    ShellResult build_window(const WindowSpec& shape) {
        if (!glib_text(shape.label) || !glib_text(shape.title) || !glib_text(shape.page))
            return std::unexpected(not_text);
        if (windows.contains(shape.label))
            return std::unexpected(ShellError{fmt::format("two windows are labelled {}", shape.label)});
        auto w = std::make_unique<PageWindow>();
        w->shell = this;
        w->label = shape.label;
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        w->content = content;
        if (!prepare_page(*w)) {
            g_object_unref(content);
            return std::unexpected(ShellError{"no randomness for the page's call key"});
        }
        const std::string handler(message_handler);
        const std::string signal = "script-message-with-reply-received::" + handler;
        g_signal_connect(content, signal.c_str(), G_CALLBACK(page_message), w.get());
        webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                               nullptr);

        w->view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
        g_object_unref(content);
        WebKitSettings* settings = webkit_web_view_get_settings(w->view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        // The page is text, forms and a terminal drawn in the DOM: nothing it draws gains from
        // compositing through GL, which holds about 90 MiB in the web process where there is no GPU
        // (software GL) and maps the GL drivers where there is one.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        // The page reaches its own files and the hosts its policy names, nothing else: no
        // connection is opened ahead of a link or a hint (each would name its host on the
        // network). Pings need no switch: they go only with a navigation, which the window refuses
        // for every other address.
        g_object_set(settings, "enable-dns-prefetching", FALSE, nullptr);
        turn_off_features(settings,
                          {"LinkPreconnect", "LinkPreconnectEarlyHints", "LinkDNSPrefetch", "LinkPrefetch"});
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(decide_policy), w.get());
        g_signal_connect(w->view, "context-menu", G_CALLBACK(context_menu), w.get());
        g_signal_connect(w->view, "load-changed", G_CALLBACK(load_changed), w.get());

        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* window = GTK_WINDOW(w->window);
        gtk_window_set_title(window, shape.title.c_str());
        if (shape.width > 0 && shape.height > 0)
            gtk_window_set_default_size(window, shape.width, shape.height);
        if (shape.min_width > 0 || shape.min_height > 0) {
            GdkGeometry least{};
            least.min_width = std::max(shape.min_width, 0);
            least.min_height = std::max(shape.min_height, 0);
            gtk_window_set_geometry_hints(window, nullptr, &least, GDK_HINT_MIN_SIZE);
        }
        gtk_window_set_position(window, shape.centered ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
        gtk_window_set_accept_focus(window, shape.focus);
        gtk_window_set_focus_on_map(window, shape.focus);
        gtk_window_set_resizable(window, shape.resizable);
        gtk_window_set_deletable(window, shape.closable);
        gtk_window_set_skip_taskbar_hint(window, shape.skip_taskbar);
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
        gtk_widget_show(GTK_WIDGET(w->view));
        gtk_application_add_window(app, GTK_WINDOW(w->window));

        g_signal_connect(w->window, "delete-event", G_CALLBACK(close_requested), w.get());
        g_signal_connect(w->window, "notify::visible", G_CALLBACK(visibility_changed), w.get());
        g_signal_connect(w->window, "window-state-event", G_CALLBACK(state_changed), w.get());
        g_signal_connect(w->window, "notify::is-active", G_CALLBACK(focus_changed), w.get());
        g_signal_connect(w->window, "destroy", G_CALLBACK(destroyed), w.get());

        // Files dropped anywhere on the window go to the application, never into the page: the
        // view is no drop target, and a window that takes drops takes file lists itself.
        gtk_drag_dest_unset(GTK_WIDGET(w->view));
        if (shape.accepts_drops) {
            gtk_drag_dest_set(w->window, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
            gtk_drag_dest_add_uri_targets(w->window);
            g_signal_connect(w->window, "drag-data-received", G_CALLBACK(files_dropped), w.get());
        }

        const std::string start = page_uri(shape.page);
        webkit_web_view_load_uri(w->view, start.c_str());
        {
            std::lock_guard lock(mutex);
            flags[w->label] = WindowFlags{};
            window_loads[w->label] = w->loads;
        }
        PageWindow& built = *w;
        windows.emplace(w->label, std::move(w));
        if (shape.visible) gtk_widget_show(built.window);
        return {};
    }

    // Gives the window's next page load a call key of its own: the script that will carry it
    // replaces the one before. The page on screen keeps its key until the next page commits.
    static bool prepare_page(PageWindow& w) {
        std::string key = new_call_key();
        if (key.empty()) return false;
        const std::string script = bridge_script(key);
        const std::string pages = std::string(page_origin) + "/*";
        const gchar* allow[] = {pages.c_str(), nullptr};
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_remove_all_scripts(w.content);
        webkit_user_content_manager_add_script(w.content, user_script);
        webkit_user_script_unref(user_script);
        w.next_key = std::move(key);
        return true;
    }

    static void turn_off_features(WebKitSettings* settings, std::initializer_list<std::string_view> names) {
        WebKitFeatureList* features = webkit_settings_get_all_features();
        for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
            WebKitFeature* feature = webkit_feature_list_get(features, i);
            const std::string_view id = webkit_feature_get_identifier(feature);
            if (std::find(names.begin(), names.end(), id) != names.end())
                webkit_settings_set_feature_enabled(settings, feature, FALSE);
        }
        webkit_feature_list_unref(features);
    }

    void teardown() {
        file_picker.close_all();
        for (auto& [id, pending] : replies) {
            webkit_script_message_reply_unref(pending.reply);
            g_object_unref(pending.context);
        }
        replies.clear();
        {
            std::lock_guard lock(mutex);
            flags.clear();
            window_loads.clear();
            tray_ids.clear();
        }
        trays.clear();
        for (auto& [label, w] : windows) {
            if (!w->window) continue;
            // Destroying sends a last round of signals; nothing of this window is to answer them.
            g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w.get());
            g_signal_handlers_disconnect_by_data(w->view, w.get());
            g_signal_handlers_disconnect_by_data(w->window, w.get());
            gtk_widget_destroy(w->window);
        }
        windows.clear();
        for (guint source : signal_sources) g_source_remove(source);
        signal_sources.clear();
        g_clear_object(&web);
        g_clear_object(&app);
    }

    void start_again() {
        if (executable.empty()) {
            std::fprintf(stderr, "tavlin: cannot start again: the program's path is unknown\n");
            return;
        }
        auto argv = c_arguments(args);
        execv(executable.c_str(), argv.data());
        std::fprintf(stderr, "tavlin: cannot start again: %s\n", std::strerror(errno));
    }

    // ---- replies to the page --------------------------------------------------------------

    void deliver(std::uint64_t id, const Answer& answer) {
        auto it = replies.find(id);
        if (it == replies.end()) return;
        PendingReply pending = it->second;
        replies.erase(it);
        if (!glib_text(answer.text)) {
            webkit_script_message_reply_return_error_message(pending.reply, "the answer is not valid text");
        } else if (answer.ok) {
            JSCValue* value = jsc_value_new_string(pending.context, answer.text.c_str());
            webkit_script_message_reply_return_value(pending.reply, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(pending.reply, answer.text.c_str());
        }
        webkit_script_message_reply_unref(pending.reply);
        g_object_unref(pending.context);
    }

    // ---- GTK and WebKit callbacks (main thread) --------------------------------------------

    static int command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
        auto& self = *static_cast<Impl*>(data);
        if (g_application_command_line_get_is_remote(command_line)) {
            int argc = 0;
            gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
            std::vector<std::string> arguments(argv, argv + argc);
            g_strfreev(argv);
            const gchar* cwd = g_application_command_line_get_cwd(command_line);
            if (self.set_up && !self.stopped)
                self.host->second_instance(std::move(arguments), cwd ? cwd : "");
            return 0;
        }
        if (self.set_up) return 0;
        self.set_up = true;
        if (auto ready = self.host->ready(); !ready) {
            std::fprintf(stderr, "tavlin: the application could not be set up: %s\n",
                         ready.error().text.c_str());
            self.stopped = true;
            self.quit(stopped_status, false);
        }
        return 0;
    }

    static gboolean quit_on_signal(gpointer data) {
        static_cast<Impl*>(data)->quit(0, false);
        return G_SOURCE_CONTINUE;
    }

    // A page file as the page reads it; a stored brotli stream is decompressed here, per request,
    // so that the program keeps only the compressed bytes. Null when it does not decompress.
    static GBytes* asset_bytes(const ShellConfig::Asset& asset) {
        if (!asset.brotli) return g_bytes_new(asset.bytes.data(), asset.bytes.size());
        std::size_t size = asset.plain_size;
        auto* plain = static_cast<std::uint8_t*>(g_malloc(std::max<std::size_t>(size, 1)));
        const auto result = BrotliDecoderDecompress(
            asset.bytes.size(), reinterpret_cast<const std::uint8_t*>(asset.bytes.data()), &size, plain);
        if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size) {
            g_free(plain);
            return nullptr;
        }
        return g_bytes_new_take(plain, size);
    }

    static void serve(WebKitURISchemeRequest* request, gpointer data) {
        auto& self = *static_cast<Impl*>(data);
        const gchar* uri = webkit_uri_scheme_request_get_uri(request);
        const gchar* path = webkit_uri_scheme_request_get_path(request);
        const ShellConfig::Asset* asset = nullptr;
        if (uri && is_page_uri(uri)) {
            if (auto it = self.config.assets.find(asset_path(path ? path : ""));
                it != self.config.assets.end())
                asset = &it->second;
        }
        GBytes* plain = asset ? asset_bytes(*asset) : nullptr;
        GBytes* bytes = plain ? plain : g_bytes_new(nullptr, 0);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        if (plain) {
            webkit_uri_scheme_response_set_status(response, 200, "OK");
            webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
        } else if (asset) {
            // A stored file that does not decompress to its recorded size is not served in part.
            webkit_uri_scheme_response_set_status(response, 500, "Internal Server Error");
            webkit_uri_scheme_response_set_content_type(response, "text/plain");
        } else {
            webkit_uri_scheme_response_set_status(response, 404, "Not Found");
            webkit_uri_scheme_response_set_content_type(response, "text/plain");
        }
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        if (!self.config.csp.empty())
            soup_message_headers_append(headers, "Content-Security-Policy", self.config.csp.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    static gboolean page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
        auto& w = *static_cast<PageWindow*>(data);
        auto& self = *w.shell;
        // Anything that is not our own page's call is refused without an answer: the caller
        // learns nothing, not even whether the command exists.
        if (self.main->has_ended() || !w.view || !jsc_value_is_string(value)) return TRUE;
        const gchar* current = webkit_web_view_get_uri(w.view);
        if (!current || !is_page_uri(current)) return TRUE;
        // A call of the page's that cannot be read is answered with why, so that the page's
        // promise settles: one too long to be copied out is judged by its start.
        if (longer_than_a_message(value)) {
            if (std::optional<std::string> refused = refuse_long_message(value, w.key))
                webkit_script_message_reply_return_error_message(reply, refused->c_str());
            return TRUE;
        }
        gchar* text = jsc_value_to_string(value);
        std::optional<PageMessageRead> message = read_page_message(text ? text : "", w.key);
        // The text may carry what a person typed into a terminal tab, a password among it.
        if (text) wipe(std::span(reinterpret_cast<std::uint8_t*>(text), std::strlen(text)));
        g_free(text);
        if (!message) return TRUE;
        if (!*message) {
            webkit_script_message_reply_return_error_message(reply, message->error().c_str());
            return TRUE;
        }

        const std::uint64_t id = ++self.last_reply;
        self.replies.emplace(id, PendingReply{webkit_script_message_reply_ref(reply),
                                              JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
        PageMessage& call = **message;
        Answerer answerer(
            [main = self.main, impl = &self, id](Answer answer) {
                main->run_or_post([impl, id, answer = std::move(answer)] { impl->deliver(id, answer); });
            },
            call.command);
        self.host->page_call(PageCall{std::move(call.command), std::move(call.args), std::nullopt, w.label,
                                      std::move(answerer)});
        return TRUE;
    }

    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
        auto& w = *static_cast<PageWindow*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            // The page has no frames: a frame's document, even one of ours, is refused, so no
            // frame ever talks to the shell. Nor is anything saved as a download.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
                webkit_response_policy_decision_is_mime_type_supported(response))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string_view target = uri ? uri : "";
        const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;

        if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
            const guint modifiers = webkit_navigation_action_get_modifiers(action);
            const gchar* frame = webkit_navigation_action_get_frame_name(action);
            const LinkClick click{
                .button = webkit_navigation_action_get_mouse_button(action),
                .control = (modifiers & GDK_CONTROL_MASK) != 0,
                .shift = (modifiers & GDK_SHIFT_MASK) != 0,
                .alt = (modifiers & GDK_MOD1_MASK) != 0,
                .super = (modifiers & (GDK_SUPER_MASK | GDK_META_MASK)) != 0,
                .new_window = new_window || (frame && std::strcmp(frame, "_blank") == 0),
                .uri = target,
            };
            if (opens_outside(click)) {
                webkit_policy_decision_ignore(decision);
                (void)w.shell->opener.open(target);
                return TRUE;
            }
        }
        // The window only ever shows our own page: not a blank one, and no frames (a blank or
        // srcdoc frame is a document we never served).
        if (!new_window && is_page_uri(target) && prepare_page(w))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_COMMITTED) return;
        auto& w = *static_cast<PageWindow*>(data);
        ++*w.loads;
        w.key = w.next_key;
    }

    // What the page's context menu may offer: nothing that fetches, opens or inspects past the
    // window's navigation rule (a linked file saved, a link or image opened, the inspector).
    static gboolean context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                 gpointer data) {
        static constexpr WebKitContextMenuAction dropped[] = {
            WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
            WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
            WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
            WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
            WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
            WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
            WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
            WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
            WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
            WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK,
            WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
        };
        std::vector<WebKitContextMenuItem*> gone;
        for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
            auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
            if (std::ranges::find(dropped, webkit_context_menu_item_get_stock_action(entry)) !=
                std::end(dropped))
                gone.push_back(entry);
        }
        for (auto* entry : gone) webkit_context_menu_remove(menu, entry);
#ifdef TAVLIN_TEST_HOOKS
        auto& w = *static_cast<PageWindow*>(data);
        std::vector<std::string> names;
        GEnumClass* actions = G_ENUM_CLASS(g_type_class_ref(WEBKIT_TYPE_CONTEXT_MENU_ACTION));
        for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
            const GEnumValue* action = g_enum_get_value(
                actions, webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(item->data)));
            names.emplace_back(action ? action->value_nick : "?");
        }
        g_type_class_unref(actions);
        w.shell->shown_menus[w.label] = std::move(names);
#else
        (void)data;
#endif
        return FALSE;
    }

    static gboolean close_requested(GtkWidget*, GdkEvent*, gpointer data) {
        auto& w = *static_cast<PageWindow*>(data);
        if (!w.shell->main->has_ended()) w.shell->host->window_event(w.label, CloseRequested{});
        return TRUE;  // the application decides what closing means; the window stays
    }

    static void visibility_changed(GObject*, GParamSpec*, gpointer data) {
        auto& w = *static_cast<PageWindow*>(data);
        w.shown = gtk_widget_get_visible(w.window);
        w.shell->note_flags(w);
    }

    static gboolean state_changed(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto& w = *static_cast<PageWindow*>(data);
        w.iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        w.shell->note_flags(w);
        return FALSE;
    }

    static void focus_changed(GObject*, GParamSpec*, gpointer data) {
        auto& w = *static_cast<PageWindow*>(data);
        const bool focused = gtk_window_is_active(GTK_WINDOW(w.window));
        if (focused == w.focused) return;
        w.focused = focused;
        w.shell->note_flags(w);
        if (focused) gtk_window_set_urgency_hint(GTK_WINDOW(w.window), FALSE);
        if (!w.shell->main->has_ended()) w.shell->host->window_event(w.label, FocusChanged{focused});
    }

    static void destroyed(GtkWidget*, gpointer data) {
        auto& w = *static_cast<PageWindow*>(data);
        w.window = nullptr;
        w.view = nullptr;
    }

    static void files_dropped(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint,
                              guint, gpointer data) {
        auto& w = *static_cast<PageWindow*>(data);
        gint length = 0;
        const guchar* bytes = gtk_selection_data_get_data_with_length(selection, &length);
        if (!bytes || length <= 0 || w.shell->main->has_ended()) return;
        auto paths = dropped_file_paths(std::string_view(reinterpret_cast<const char*>(bytes), length));
        if (!paths.empty()) w.shell->host->window_event(w.label, FilesDropped{std::move(paths)});
    }
};

GtkShell::GtkShell(std::vector<std::string> args) : impl_(std::make_unique<Impl>()) {
    if (args.empty()) args.emplace_back("tavlin-vault");
    impl_->args = std::move(args);
}

GtkShell::~GtkShell() {
    // GTK objects may only go on the main thread; elsewhere they are left to the process's end.
    if (!impl_->main->is_current()) return;
    // Built but never run: what was handed to the loop runs now, while everything still exists.
    if (!impl_->main->has_ended()) impl_->main->end();
    impl_->teardown();
}

void GtkShell::install_plugin(const Plugin& plugin) {
    if (std::holds_alternative<SingleInstancePlugin>(plugin)) impl_->single_instance = true;
    if (const auto* opener = std::get_if<OpenerPlugin>(&plugin); opener && opener->note)
        impl_->opener.set_note(opener->note);
}

ShellResult GtkShell::build(const ShellConfig& config, ShellHost& host) {
    auto& s = *impl_;
    if (!s.main->is_current())
        return std::unexpected(ShellError{"the shell is built on the thread that made it"});
    if (s.app) return std::unexpected(ShellError{"the shell is built already"});
    if (!g_application_id_is_valid(config.identifier.c_str()))
        return std::unexpected(
            ShellError{fmt::format("{} is not a valid application id", config.identifier)});
    s.host = &host;
    s.config = config;
    keep_inspector_to_itself();
    // WebKit still sets up EGL here, as it starts the web process, only to name it the GPU's
    // render device: that loads the GL driver (under software GL, a rasteriser built on LLVM:
    // about 20 MiB). The same step is where it starts following the person's GTK settings (the
    // dark theme, fonts, animations), so naming the device for it (WEBKIT_WEB_RENDER_DEVICE_FILE)
    // would lose those. With no EGL driver in this process WebKit finds no display and names no
    // device, yet follows the settings; the web process sets up its own display, as it does where
    // the window's display names no GPU (Xvfb).
    settle_egl_on_no_driver();
    const StartOnlyEnvironment without_gl(start_without_gl);
    s.notifier.set_app_name(config.product_name);
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(ShellError{"the display cannot be opened"});
    // The application's icon is installed into the icon theme under its identifier.
    gtk_window_set_default_icon_name(config.identifier.c_str());

    // Without the single-instance plugin every launch is an application of its own.
    auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                (s.single_instance ? 0 : G_APPLICATION_NON_UNIQUE));
    s.app = gtk_application_new(config.identifier.c_str(), flags);
    g_signal_connect(s.app, "command-line", G_CALLBACK(Impl::command_line), &s);
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(s.app), nullptr, &error)) {
        std::string text = fmt::format("the application could not be registered: {}", error->message);
        g_error_free(error);
        g_clear_object(&s.app);
        return std::unexpected(ShellError{std::move(text)});
    }
    // A second launch only hands its arguments to the first; it shows nothing of its own.
    s.remote = g_application_get_is_remote(G_APPLICATION(s.app));
    if (s.remote) {
        s.built = true;
        return {};
    }

    // WebKit's web and network processes, started as the first page loads, link the flite
    // libraries too: they take the ones this process took. Programs started later get the
    // person's library path.
    const StartOnlyLibraryFolder speech_first(late_speech_folder());
    s.build_web_context();
    for (const auto& shape : config.windows) {
        if (auto built = s.build_window(shape); !built) {
            s.teardown();
            return built;
        }
    }
    // A tray application keeps running with every window hidden.
    g_application_hold(G_APPLICATION(s.app));
    // The session's end (or ^C) is the shell's own quit: the application gets to run its exit.
    for (int signal : {SIGTERM, SIGINT})
        s.signal_sources.push_back(g_unix_signal_add(signal, Impl::quit_on_signal, &s));
    s.built = true;
    return {};
}

int GtkShell::run() {
    auto& s = *impl_;
    if (!s.built || !s.app || !s.main->is_current()) return stopped_status;
    auto argv = c_arguments(s.args);
    const int status = g_application_run(G_APPLICATION(s.app), static_cast<int>(s.args.size()), argv.data());
    s.main->end();
    if (s.remote) {
        g_clear_object(&s.app);
        return status;
    }
    if (!s.stopped) s.host->run_event(Exit{s.exit_code});
    s.teardown();
    if (s.relaunching && !s.stopped) s.start_again();
    return s.stopped ? stopped_status : s.exit_code;
}

ShellResult GtkShell::request_exit(int code) {
    auto& s = *impl_;
    if (!s.built) return std::unexpected(not_built);
    if (!s.main->run_or_post([&s, code] { s.quit(code, false); })) return std::unexpected(loop_ended);
    return {};
}

ShellResult GtkShell::relaunch() {
    auto& s = *impl_;
    if (!s.built) return std::unexpected(not_built);
    // Asked now, while this process can still keep running: once the loop has ended there is
    // nobody left to tell that the program did not start again.
    if (s.executable.empty())
        return std::unexpected(ShellError{"cannot start again: the program's path is unknown"});
    if (access(s.executable.c_str(), X_OK) != 0)
        return std::unexpected(ShellError{fmt::format("cannot start again: {}", std::strerror(errno))});
    if (!s.main->run_or_post([&s] { s.quit(0, true); })) return std::unexpected(loop_ended);
    return {};
}

ShellResult GtkShell::run_on_main(std::function<void()> task) {
    if (!impl_->main->post(std::move(task))) return std::unexpected(loop_ended);
    return {};
}

bool GtkShell::has_window(std::string_view label) {
    return impl_->has_window(label);
}

// There is no hiding of a whole application here; its windows are shown one by one.
ShellResult GtkShell::show_app() {
    if (impl_->main->has_ended()) return std::unexpected(loop_ended);
    return {};
}

ShellResult GtkShell::show(std::string_view label) {
    return impl_->on_window(label, [](PageWindow& w) { gtk_widget_show(w.window); });
}

ShellResult GtkShell::hide(std::string_view label) {
    return impl_->on_window(label, [](PageWindow& w) { gtk_widget_hide(w.window); });
}

ShellResult GtkShell::unminimize(std::string_view label) {
    return impl_->on_window(label, [](PageWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

ShellResult GtkShell::set_focus(std::string_view label) {
    return impl_->on_window(label, [](PageWindow& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}

ShellValue<bool> GtkShell::is_visible(std::string_view label) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->flags.find(label);
    if (it == impl_->flags.end()) return std::unexpected(no_window(label));
    return it->second.visible;
}

ShellValue<bool> GtkShell::is_focused(std::string_view label) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->flags.find(label);
    if (it == impl_->flags.end()) return std::unexpected(no_window(label));
    return it->second.focused;
}

ShellResult GtkShell::request_attention(std::string_view label) {
    return impl_->on_window(label, [](PageWindow& w) {
        if (!gtk_window_is_active(GTK_WINDOW(w.window)))
            gtk_window_set_urgency_hint(GTK_WINDOW(w.window), TRUE);
    });
}

ShellResult GtkShell::show_inactive(std::string_view label) {
    return impl_->on_window(label, [](PageWindow& w) {
        GtkWindow* window = GTK_WINDOW(w.window);
        // Mapped with focus-on-map off, the window manager leaves the focus where it is.
        const gboolean focus_on_map = gtk_window_get_focus_on_map(window);
        gtk_window_set_focus_on_map(window, FALSE);
        gtk_window_deiconify(window);
        gtk_widget_show(w.window);
#ifdef GDK_WINDOWING_X11
        if (GdkWindow* gdk = gtk_widget_get_window(w.window); gdk && GDK_IS_X11_WINDOW(gdk))
            gdk_x11_window_move_to_current_desktop(gdk);
#endif
        gtk_window_set_focus_on_map(window, focus_on_map);
    });
}

ShellResult GtkShell::emit_to_page(std::string_view name, std::string_view payload_json) {
    if (!glib_text(name) || !glib_text(payload_json)) return std::unexpected(not_text);
    auto& s = *impl_;
    const bool queued =
        s.main->run_or_post([&s, name = std::string(name), payload = std::string(payload_json)] {
            for (auto& [label, w] : s.windows) {
                if (!w->view) continue;
                call_in_page(w->view, deliver_event_body,
                             {{"name", g_variant_new_string(name.c_str())},
                              {"payload", g_variant_new_string(payload.c_str())}});
            }
        });
    if (!queued) return std::unexpected(loop_ended);
    return {};
}

std::optional<EventChannel> GtkShell::event_channel(std::string_view window, const nlohmann::json& value) {
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
        return std::nullopt;
    const auto id = value.get<std::uint64_t>();
    // The page numbers its channels from 1 in a double; larger numbers are no channel of its.
    if (id > (std::uint64_t{1} << 53)) return std::nullopt;
    Impl* s = impl_.get();
    std::shared_ptr<std::atomic<std::uint64_t>> loads;
    {
        std::lock_guard lock(s->mutex);
        auto it = s->window_loads.find(window);
        if (it == s->window_loads.end()) return std::nullopt;
        loads = it->second;
    }
    // A channel is the page's of one window: another window's page numbers channels of its own.
    const std::uint64_t load = loads->load();
    auto send = [main = s->main, loads, load, s, id,
                 label = std::string(window)](std::string json_text) -> ShellResult {
        if (loads->load() != load) return std::unexpected(channel_let_go);
        if (!glib_text(json_text)) return std::unexpected(not_text);
        const bool queued = main->run_or_post([s, id, loads, load, label, message = std::move(json_text)] {
            // A page that came since the send was asked for has a channel of this number of its own.
            if (loads->load() != load) return;
            PageWindow* w = s->window(label);
            if (!w || !w->view) return;
            call_in_page(w->view, deliver_channel_body,
                         {{"id", g_variant_new_double(static_cast<double>(id))},
                          {"message", g_variant_new_string(message.c_str())}});
        });
        if (!queued) return std::unexpected(loop_ended);
        return {};
    };
    return EventChannel{id, std::move(send)};
}

ShellResult GtkShell::create_tray(const TraySpec& wanted) {
    if (!glib_text(wanted.id) || !glib_text(wanted.tooltip) || (wanted.title && !glib_text(*wanted.title)))
        return std::unexpected(not_text);
    for (const auto& item : wanted.menu)
        if (!glib_text(item.label)) return std::unexpected(not_text);
    auto& s = *impl_;
    if (!s.built) return std::unexpected(not_built);
    return s.main->call<ShellResult>(
        [&s, &wanted]() -> ShellResult {
            if (s.trays.contains(wanted.id)) return std::unexpected(ShellError{tray_exists_text(wanted.id)});
            SniTray::Handlers handlers{
                [&s, id = wanted.id](const std::string& item) {
                    if (!s.main->has_ended()) s.host->tray_menu(id, item);
                },
                [&s, id = wanted.id](TrayIconEvent event) {
                    if (!s.main->has_ended()) s.host->tray_icon(id, event);
                },
            };
            auto tray = SniTray::create(wanted, std::move(handlers));
            if (!tray) return std::unexpected(tray.error());
            s.trays.emplace(wanted.id, std::move(*tray));
            std::lock_guard lock(s.mutex);
            s.tray_ids.insert(wanted.id);
            return {};
        },
        std::unexpected(loop_ended));
}

bool GtkShell::has_tray(std::string_view id) {
    std::lock_guard lock(impl_->mutex);
    return impl_->tray_ids.contains(id);
}

ShellResult GtkShell::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
    if (!glib_text(tooltip)) return std::unexpected(not_text);
    return impl_->on_tray(id, [tooltip = std::string(tooltip)](SniTray& tray) { tray.set_tooltip(tooltip); });
}

ShellResult GtkShell::set_tray_title(std::string_view id, std::optional<std::string_view> title) {
    if (title && !glib_text(*title)) return std::unexpected(not_text);
    std::optional<std::string> text = title ? std::optional<std::string>(std::string(*title)) : std::nullopt;
    return impl_->on_tray(id, [text](SniTray& tray) {
        tray.set_title(text ? std::optional<std::string_view>(*text) : std::nullopt);
    });
}

ShellResult GtkShell::set_tray_menu(std::string_view id, const std::vector<MenuItem>& menu) {
    for (const auto& item : menu)
        if (!glib_text(item.label)) return std::unexpected(not_text);
    return impl_->on_tray(id, [menu](SniTray& tray) { tray.set_menu(menu); });
}

Clipboard& GtkShell::clipboard() {
    return impl_->clipboard;
}
Opener& GtkShell::opener() {
    return impl_->opener;
}
Notifier& GtkShell::notifier() {
    return impl_->notifier;
}
FilePicker& GtkShell::file_picker() {
    return impl_->file_picker;
}

#ifdef TAVLIN_TEST_HOOKS
ShellValue<std::string> GtkShell::page_key_for_test(std::string_view label) {
    auto& s = *impl_;
    return s.main->call<ShellValue<std::string>>(
        [&s, label]() -> ShellValue<std::string> {
            PageWindow* w = s.window(label);
            if (!w) return std::unexpected(no_window(label));
            return w->key;
        },
        std::unexpected(loop_ended));
}

ShellValue<std::vector<std::string>> GtkShell::context_menu_for_test(std::string_view label) {
    auto& s = *impl_;
    return s.main->call<ShellValue<std::vector<std::string>>>(
        [&s, label]() -> ShellValue<std::vector<std::string>> {
            auto it = s.shown_menus.find(label);
            if (it == s.shown_menus.end()) return std::unexpected(ShellError{"no context menu was shown"});
            return it->second;
        },
        std::unexpected(loop_ended));
}

ShellValue<std::string> GtkShell::run_page_script_for_test(std::string_view label, std::string body) {
    auto& s = *impl_;
    if (s.main->is_current())
        return std::unexpected(ShellError{"page scripts are awaited off the main thread"});
    using Outcome = ShellValue<std::string>;
    auto outcome = std::make_shared<std::promise<Outcome>>();
    auto future = outcome->get_future();
    const bool queued = s.main->post([&s, label = std::string(label), body = std::move(body), outcome] {
        PageWindow* w = s.window(label);
        if (!w || !w->view) {
            outcome->set_value(std::unexpected(no_window(label)));
            return;
        }
        auto* held = new std::shared_ptr<std::promise<Outcome>>(outcome);
        webkit_web_view_call_async_javascript_function(
            w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<std::promise<Outcome>>> waiting(
                    static_cast<std::shared_ptr<std::promise<Outcome>>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                                        result, &error);
                if (!value) {
                    (*waiting)->set_value(std::unexpected(ShellError{error ? error->message : "no result"}));
                    g_clear_error(&error);
                    return;
                }
                gchar* json = jsc_value_to_json(value, 0);
                (*waiting)->set_value(std::string(json ? json : "null"));
                g_free(json);
                g_object_unref(value);
            },
            held);
    });
    if (!queued) return std::unexpected(loop_ended);
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        return std::unexpected(ShellError{"the page script did not finish"});
    return future.get();
}
#endif

}  // namespace tavlin::platform::gtk
