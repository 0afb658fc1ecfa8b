/* The floor of the page-start benchmark: a bare WebKitGTK view in a GTK window, painting a one-line
 * page served from a scheme of its own (a secure context, as the window's page is), with the
 * window's size and its choice of drawing without GL (no compositing, no GL buffers, no GLX probe),
 * and nothing else: no application, no page script, no style sheet, no font of its own. Once the
 * page's first contentful paint is in, it prints one line on standard output,
 *   paint <first paint or -1> <first contentful paint> <the navigation's start>
 * in ms (the two paints from the navigation's start, the start since the epoch), and exits 0.
 * scripts/bench/page_start_window.py starts it beside the real window and times both alike. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char page[] = "<!doctype html><html><body><p>Tavlin Zuzid</p></body></html>";

/* null until the first contentful paint is in, then the three figures as one line of text */
static const char paint_script[] =
    "(() => { const p = Object.fromEntries(performance.getEntriesByType('paint')"
    ".map(e => [e.name, e.startTime]));"
    " if (p['first-contentful-paint'] === undefined) return null;"
    " return (p['first-paint'] ?? -1) + ' ' + p['first-contentful-paint'] + ' ' + performance.timeOrigin; "
    "})()";

static void serve(WebKitURISchemeRequest* request, gpointer unused) {
    (void)unused;
    GInputStream* body = g_memory_input_stream_new_from_data(page, (gssize)strlen(page), NULL);
    webkit_uri_scheme_request_finish(request, body, (gint64)strlen(page), "text/html");
    g_object_unref(body);
}

static gboolean ask(gpointer view);

static void answered(GObject* view, GAsyncResult* result, gpointer unused) {
    (void)unused;
    GError* error = NULL;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        fprintf(stderr, "bare_view: the paint entries could not be read: %s\n", error->message);
        g_error_free(error);
        exit(1);
    }
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        printf("paint %s\n", text);
        fflush(stdout);
        g_free(text);
        g_object_unref(value);
        exit(0);
    }
    g_object_unref(value);
    g_timeout_add(5, ask, view);
}

static gboolean ask(gpointer view) {
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), paint_script, -1, NULL, NULL, NULL, answered,
                                        NULL);
    return G_SOURCE_REMOVE;
}

static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer unused) {
    (void)unused;
    if (event == WEBKIT_LOAD_FINISHED) ask(view);
}

int main(int argc, char** argv) {
    /* As the window starts: GTK probes no GLX, and WebKit's view asks for no GL buffers. */
    g_setenv("GDK_GL", "disable", TRUE);
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
    gtk_init(&argc, &argv);
    WebKitWebContext* web = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(web, "bare", serve, NULL, NULL);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web),
                                                          "bare");
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, NULL));
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1040, 720);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, "bare://page/");
    gtk_widget_show_all(window);
    gtk_main();
    return 1;
}
