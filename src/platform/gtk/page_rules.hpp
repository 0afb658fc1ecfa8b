// The rules between the window's page and the rest of the program, kept apart from GTK so they
// can be read and tested on their own: which addresses are ours, which calls the page may make,
// which link clicks leave the window, and what a file drop names.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/page_message.hpp"

namespace tavlin::platform::gtk {

// The page is served from a scheme of our own, so nothing on the network can pose as it.
inline constexpr std::string_view page_scheme = "tavlin";
inline constexpr std::string_view page_origin = "tavlin://app";
inline constexpr std::string_view start_page = "tavlin://app/index.html";
// The name of the page's message handler (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view message_handler = "tavlin";

// True for an address on our page origin: "tavlin://app" followed by nothing, a path, a query or
// a fragment (never another host, a port or user information).
bool is_page_uri(std::string_view uri);

// The key of the page file a request path names; the bare origin means the start page.
std::string asset_path(std::string_view path);

// The address of a page file ("index.html" or "/index.html") on our origin; empty names the
// start page.
std::string page_uri(std::string_view page);

// A link activation as WebKit reports it.
struct LinkClick {
    unsigned button = 0;  // 1 is the primary button; 0 when no mouse was involved
    bool control = false;
    bool shift = false;
    bool alt = false;         // Option on the other platform
    bool super = false;       // Command on the other platform
    bool new_window = false;  // target "_blank"
    std::string_view uri;
};

// True when the click is handed to the person's own programs instead of the window: a primary
// click without Alt or Super, aimed at a new window or made with Control or Shift, on an
// address beginning "http:", "https:", "mailto:" or "tel:".
bool opens_outside(const LinkClick& click);

// A command call the page made. `args` is the arguments object, or null when none was passed.
struct PageMessage {
    std::string command;
    nlohmann::json args;
};

// A message of the page's: its call, or the failure text it is answered with when the window
// cannot read it (see platform/page_message.hpp).
using PageMessageRead = std::expected<PageMessage, std::string>;

// Reads the page's message (JSON text {"key", "cmd", "args"}). None unless it begins with the
// window's call key as the page's bridge writes it, {"key":"<key>": a message from a frame that
// was not given the key is not ours to answer, not even with a failure. A message of ours is a
// call when it is JSON the strict reader takes with a command name and an object or null as
// arguments, and is answered with a failure else: one longer than `max_bytes` unread, and one
// that does not read with the command named where its start names one.
// Nothing is parsed before the key is checked, so a message made to be costly is only as costly
// as its length.
std::optional<PageMessageRead> read_page_message(std::string_view text, std::string_view key,
                                                 std::size_t max_bytes = max_page_message_bytes);

// The same for a message too long to be copied out of the page, from its start (at least the key
// and page_message_head_bytes more): none when it is not ours, else its failure text.
std::optional<std::string> refuse_long_page_message(std::string_view head, std::string_view key,
                                                    std::size_t max_bytes = max_page_message_bytes);

// The local file names (as bytes) of a text/uri-list; comments, other schemes and other hosts
// are left out.
std::vector<std::string> dropped_file_paths(std::string_view uri_list);

// The script every top-level page of ours gets before its own scripts: it defines the global
// `tavlinShell` (invoke, listen, Channel) over the message handler, holding the call key where
// no other frame can read it.
std::string bridge_script(std::string_view key);

// Bodies of the functions the core calls in the page to deliver an event (arguments `name`,
// `payload`) and a channel message (arguments `id`, `message`); payloads travel as JSON text.
inline constexpr std::string_view deliver_event_body =
    "const d = window.__tavlinDispatch; if (d) d.event(name, payload);";
inline constexpr std::string_view deliver_channel_body =
    "const d = window.__tavlinDispatch; return d ? d.channel(id, message) : false;";

}  // namespace tavlin::platform::gtk
