/*
 * Decides which addresses belong to the application's page, which link clicks leave it, and how
 * the page and the program exchange messages. The script from bridge_script puts a key and a
 * command name at the start of each message it posts, and read_page_message accepts text only if
 * it starts in exactly that form. The two must therefore change together, down to the order of
 * members and the absence of spaces. The functions hold no state, so the caller supplies the same
 * key to both sides.
 */
#include "platform/gtk/page_rules.hpp"

#include <glib.h>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"

namespace tavlin::platform::gtk {

// The origin must be followed by nothing, a slash, a query or a fragment. A plain prefix test
// would also accept a longer host name that merely begins with the same text.
bool is_page_uri(std::string_view uri) {
    if (!uri.starts_with(page_origin)) return false;
    std::string_view rest = uri.substr(page_origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string asset_path(std::string_view path) {
    if (path.empty() || path == "/") return "/index.html";
    return std::string(path);
}

// One leading slash is dropped, so "/a" and "a" both give the origin followed by "/a"; "" and "/"
// give the start page.
std::string page_uri(std::string_view page) {
    if (page.starts_with('/')) page.remove_prefix(1);
    if (page.empty()) return std::string(start_page);
    return std::string(page_origin) + "/" + std::string(page);
}

// A plain primary click stays in the page: it takes a new-window target, Control or Shift to go
// outside, while Alt or Super rules that out. Control with button 1 on an "https:" link gives
// true, and the same click on a "file:" link gives false.
bool opens_outside(const LinkClick& click) {
    if (click.button != 1 || click.alt || click.super) return false;
    if (!click.new_window && !click.control && !click.shift) return false;
    for (std::string_view prefix : {"http:", "https:", "mailto:", "tel:"}) {
        if (click.uri.starts_with(prefix)) return true;
    }
    return false;
}

namespace {

// Whether the text begins with the key as the page's bridge writes it, compared in constant time.
bool begins_with_key(std::string_view text, std::string_view key) {
    // Without this check an empty key would match a message that itself carries an empty key.
    if (key.empty()) return false;
    // The closing quote is part of the prefix, so a longer key does not match: for key "ab" the
    // prefix has 11 characters, and a message with key "abc" differs at the eleventh.
    const std::string prefix = "{\"key\":\"" + std::string(key) + "\"";
    return text.size() >= prefix.size() &&
           constant_time_equal(byte_view(text.substr(0, prefix.size())), byte_view(prefix));
}

// Looks for the command in the raw text, because this also serves messages that were too long to
// parse or failed to parse.
std::unexpected<std::string> unread(std::string_view text, std::string_view why) {
    return std::unexpected(unread_call_text(top_level_text(text, "cmd"), why));
}

}  // namespace

// Has three outcomes: nullopt when the key is absent or wrong, an error text when the key is right
// but the call cannot be read, and otherwise the command with its arguments.
std::optional<PageMessageRead> read_page_message(std::string_view text, std::string_view key,
                                                 std::size_t max_bytes) {
    if (!begins_with_key(text, key)) return std::nullopt;
    // Comes after the key check, so a long message without the key still gives nullopt, and before
    // parsing, so the parser's input is bounded. Exactly max_bytes is accepted.
    if (text.size() > max_bytes) return unread(text, too_long_reason(max_bytes));

    auto parsed = parse_json<Json>(text);
    if (!parsed) return unread(text, failure_text(parsed.error()));
    const Json& message = *parsed;

    // The reader refuses a member given twice, so the key is the one the text begins with; it is
    // compared once more all the same.
    auto given_key = message.find("key");
    if (given_key == message.end() || !given_key->is_string()) return std::nullopt;
    const auto& given = given_key->get_ref<const std::string&>();
    if (!constant_time_equal(byte_view(given), byte_view(key))) return std::nullopt;

    auto command = message.find("cmd");
    if (command == message.end() || !command->is_string() || command->get_ref<const std::string&>().empty())
        return std::unexpected(unread_call_text(std::nullopt, no_command_reason));

    // Missing arguments and an explicit null both end up as null; an array, string, number or
    // boolean is refused.
    Json args = nullptr;
    if (auto given_args = message.find("args"); given_args != message.end()) {
        if (!given_args->is_object() && !given_args->is_null())
            return std::unexpected(unread_call_text(command->get<std::string>(),
                                                    arguments_reason(json_detail::kind_of(*given_args))));
        args = *given_args;
    }
    return PageMessage{command->get<std::string>(), std::move(args)};
}

// For a message of which only the beginning is at hand. The length is not checked here: the caller
// has already found it too long, and max_bytes only goes into the reason.
std::optional<std::string> refuse_long_page_message(std::string_view head, std::string_view key,
                                                    std::size_t max_bytes) {
    if (!begins_with_key(head, key)) return std::nullopt;
    return unread_call_text(top_level_text(head, "cmd"), too_long_reason(max_bytes));
}

std::vector<std::string> dropped_file_paths(std::string_view uri_list) {
    std::vector<std::string> paths;
    // GLib needs a terminated string, which a string_view does not promise.
    std::string text(uri_list);
    gchar** uris = g_uri_list_extract_uris(text.c_str());
    for (gchar** uri = uris; uri && *uri; ++uri) {
        gchar* host = nullptr;
        gchar* path = g_filename_from_uri(*uri, &host, nullptr);
        // A file on another machine is not one this computer can open.
        const bool local = host == nullptr || g_ascii_strcasecmp(host, "localhost") == 0;
        if (path && local) paths.emplace_back(path);
        g_free(path);
        g_free(host);
    }
    g_strfreev(uris);
    return paths;
}

std::string bridge_script(std::string_view key) {
    // The key is lowercase hex of our own making; nothing that came from outside is placed into
    // this text. It is written into the start of every message as text, never handed to a
    // function the page could have replaced, and it sits in no function whose source the page can
    // read: only in `head`, outside them all.
    std::string script = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[")JS";
    script += message_handler;
    // The script stops here if the handler is missing or the bridge is already in place, so a
    // second run in the same window keeps the existing listeners.
    script += R"JS("];
  if (!handler || Object.prototype.hasOwnProperty.call(window, "tavlinShell")) return;
  const head = '{"key":")JS";
    script += key;
    // Completes `head`: with key "ab", invoke("open", {a: 1}) posts
    // {"key":"ab","cmd":"open","args":{"a":1}}. A Channel among the arguments is written as its
    // number, which dispatch.channel later uses to find it again. dispatch.event goes over a copy
    // of the handlers, so one that adds or removes listeners does not disturb the round.
    script += R"JS(","cmd":';
  // What the bridge uses, as it is before any of the page's own scripts run.
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const toText = String;
  const listeners = new Map();
  const channels = new Map();
  let nextId = 1;

  const invoke = (command, args) => {
    let text;
    try {
      const argsText = args === undefined ? "null" : stringify(args);
      text = head + stringify(toText(command)) + ',"args":' + (argsText === undefined ? "null" : argsText) + "}";
    } catch (error) {
      return Promise.reject(toText(error));
    }
    return post(text).then(
      (answer) => {
        if (typeof answer !== "string") throw "The app gave no answer.";
        return parse(answer);
      },
      (error) => {
        throw error instanceof Error ? error.message : toText(error);
      },
    );
  };

  const listen = (event, handler) => {
    const id = nextId++;
    let forEvent = listeners.get(event);
    if (!forEvent) {
      forEvent = new Map();
      listeners.set(event, forEvent);
    }
    forEvent.set(id, handler);
    return Promise.resolve(() => {
      forEvent.delete(id);
    });
  };

  class Channel {
    #id = nextId++;
    onmessage = () => {};
    constructor() {
      channels.set(this.#id, this);
    }
    get id() {
      return this.#id;
    }
    toJSON() {
      return this.#id;
    }
  }

  const report = (error) => console.error(error);
  const dispatch = Object.freeze({
    event(name, payloadText) {
      const forEvent = listeners.get(name);
      if (!forEvent) return;
      const payload = parse(payloadText);
      for (const handler of [...forEvent.values()]) {
        try {
          handler({ event: name, payload });
        } catch (error) {
          report(error);
        }
      }
    },
    channel(id, messageText) {
      const channel = channels.get(id);
      if (!channel) return false;
      try {
        channel.onmessage(parse(messageText));
      } catch (error) {
        report(error);
      }
      return true;
    },
  });

  const fixed = { enumerable: false, writable: false, configurable: false };
  Object.defineProperty(window, "__tavlinDispatch", { ...fixed, value: dispatch });
  Object.defineProperty(window, "tavlinShell", { ...fixed, value: Object.freeze({ invoke, listen, Channel }) });
})();
)JS";
    return script;
}

}  // namespace tavlin::platform::gtk
