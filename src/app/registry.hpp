// The command registry: the one place where a page command's name meets its body.
//
// Each command is one row: its name, whether it runs at once on the loop thread (sync), as a task
// on the worker pool (async) or as a task on the one-thread keyring queue (serial), its
// parameters, and its body. The parameters are read off the
// body's own signature, so a row cannot disagree with the function it calls:
//   - `platform::App&`: the application handle; no key, cannot fail;
//   - a managed state by non-const reference (`Loopback&`): looked up by type;
//   - anything else by value: a member of the call's arguments object, read by its type.
// The row lists one key per argument and state, in the body's order (a state's key is its type's
// name, used only in the failure text).
//
// Argument types and the JSON they accept:
//   std::string                 a string
//   std::optional<std::string>  a string, null or absent (null and absent both mean none)
//   bool                        true or false
//   std::optional<bool>         true, false, null or absent
//   std::uint16_t               an integer from 0 to 65535
//   std::uint64_t               an integer from 0 to 18446744073709551615
//   std::vector<std::string>    an array of strings
//   Json                        an object or the array of its members (a record; its own module reads them)
//   std::vector<Json>           an array of objects; as an optional, also null or absent
//   platform::EventChannel      a channel the page made, as the shell recognises it
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app_base/argument_texts.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "platform/shell.hpp"

namespace tavlin::app {

namespace texts::registry {
inline constexpr std::string_view internal = "internal";
inline constexpr std::string_view internal_message = "Tavlin Zuzid could not finish that. Try again.";
inline constexpr std::string_view ended_line = "command {} ended unexpectedly";
}  // namespace texts::registry

// sync: at once on the loop thread; async: a task on the worker pool, in no fixed order; serial:
// a task on keyring_queue(), after every serial call the page made before it.
enum class Mode : std::uint8_t { sync, async, serial };

enum class ArgKind : std::uint8_t {
    text,
    optional_text,
    boolean,
    optional_boolean,
    u16,
    u64,
    text_list,
    record,
    record_list,
    optional_record_list,
    event_channel,
    state,
};

struct Param {
    std::string_view key;
    ArgKind kind;
    friend bool operator==(const Param&, const Param&) = default;
};

struct Command {
    std::string_view name;
    Mode mode;
    std::vector<Param> params;
    // Reads the parameters in order, runs the body and answers the call once. At the first
    // parameter that cannot be read the call is answered with that failure and the body does not run.
    void (*run)(const Command& self, platform::App& app, platform::PageCall& call);
};

// All commands of the application, in name order.
std::span<const Command> commands();
// The command whose name is byte for byte `name`; no trimming, no case folding.
const Command* find_command(std::string_view name);

// Gives false, without answering, when the name is none of ours (the shell then answers it).
// Otherwise the call gets exactly one answer: a sync command's before this returns, an async or
// serial command's later from its task.
bool handle_invoke(platform::App& app, platform::PageCall& call);

// Runs one command for a call: in place when it is sync, else moved into a task on the pool (or
// the keyring queue). A body that throws is answered with its command's abnormal-end text and logged.
void dispatch(const Command& command, platform::App& app, platform::PageCall& call);

// The pool async commands run on; made on first use, kept for the life of the process.
ThreadPool& command_workers();

// The one-thread queue of the serial commands and of other work over the keyring-sealed stores
// that must keep its order with them (the start-up sweep of stale device files).
ThreadPool& keyring_queue();

// Answers a value as compact JSON, members in their order; a value that cannot be written as
// JSON answers the writer's failure instead.
void reply_json(const platform::Answerer& answerer, const OrderedJson& value);

// The answering step every command shares: a value as compact JSON (nothing as null), an error
// as its text.
template <class T>
void reply_error(const platform::Answerer& answerer, CommandResult<T> result) {
    if (!result) {
        answerer.fail(result.error().text());
        return;
    }
    if constexpr (std::is_void_v<T>)
        reply_json(answerer, OrderedJson(nullptr));
    else if constexpr (std::same_as<T, JsonText>)
        answerer.succeed(std::move(result->text));
    else
        reply_json(answerer, OrderedJson(std::move(*result)));
}

namespace registry_detail {

template <class T>
struct ArgTraits;
template <>
struct ArgTraits<std::string> {
    static constexpr ArgKind kind = ArgKind::text;
};
template <>
struct ArgTraits<std::optional<std::string>> {
    static constexpr ArgKind kind = ArgKind::optional_text;
};
template <>
struct ArgTraits<bool> {
    static constexpr ArgKind kind = ArgKind::boolean;
};
template <>
struct ArgTraits<std::optional<bool>> {
    static constexpr ArgKind kind = ArgKind::optional_boolean;
};
template <>
struct ArgTraits<std::uint16_t> {
    static constexpr ArgKind kind = ArgKind::u16;
};
template <>
struct ArgTraits<std::uint64_t> {
    static constexpr ArgKind kind = ArgKind::u64;
};
template <>
struct ArgTraits<std::vector<std::string>> {
    static constexpr ArgKind kind = ArgKind::text_list;
};
template <>
struct ArgTraits<Json> {
    static constexpr ArgKind kind = ArgKind::record;
};
template <>
struct ArgTraits<std::vector<Json>> {
    static constexpr ArgKind kind = ArgKind::record_list;
};
template <>
struct ArgTraits<std::optional<std::vector<Json>>> {
    static constexpr ArgKind kind = ArgKind::optional_record_list;
};
template <>
struct ArgTraits<platform::EventChannel> {
    static constexpr ArgKind kind = ArgKind::event_channel;
};

template <class A>
inline constexpr bool is_app = std::same_as<std::remove_cvref_t<A>, platform::App>;
template <class A>
inline constexpr bool is_state =
    std::is_lvalue_reference_v<A> && !std::is_const_v<std::remove_reference_t<A>> && !is_app<A>;

constexpr bool is_optional(ArgKind kind) {
    return kind == ArgKind::optional_text || kind == ArgKind::optional_boolean ||
           kind == ArgKind::optional_record_list;
}

// Where a call's argument stands: the member, or none when it is absent (or the page passed no
// arguments at all). Fails, as a whole argument-failure text, when the call carried bytes or its
// arguments are not an object. Each argument is read once, and may be moved out of the call.
std::expected<Json*, std::string> find_argument(std::string_view command, std::string_view key,
                                                platform::PageCall& call);

// The reason of a reading failure without the leading name of the value when that is the key.
std::string without_name(std::string reason, std::string_view key);

// Reads a present member as T; fails with the reason alone.
std::expected<Json, std::string> read_record(const Json& value, std::string_view name);
std::expected<std::vector<Json>, std::string> read_record_list(const Json& value, std::string_view key);
// A channel is the page's of the window that made the call.
std::expected<platform::EventChannel, std::string> read_event_channel(const Json& value, std::string_view key,
                                                                      const platform::App& app,
                                                                      std::string_view window);

template <class T>
std::expected<T, std::string> read_value(Json& value, std::string_view key, const platform::App& app,
                                         std::string_view window) {
    if constexpr (std::same_as<T, std::string>) {
        // Moved out of the call, not copied: a text may be a whole file's content, which the body
        // then holds the only copy of (and wipes). Anything else is refused as read_json words it.
        if (value.is_string()) return std::move(value.get_ref<std::string&>());
    }
    if constexpr (std::same_as<T, Json>) {
        return read_record(value, key);
    } else if constexpr (std::same_as<T, std::vector<Json>>) {
        return read_record_list(value, key);
    } else if constexpr (std::same_as<T, std::optional<std::vector<Json>>>) {
        if (value.is_null()) return T{};
        auto list = read_record_list(value, key);
        if (!list) return std::unexpected(std::move(list.error()));
        return T{std::move(*list)};
    } else if constexpr (std::same_as<T, platform::EventChannel>) {
        return read_event_channel(value, key, app, window);
    } else {
        auto read = read_json<T>(value, key);
        if (!read) return std::unexpected(std::move(read.error().message));
        return std::move(*read);
    }
}

template <class T>
std::expected<T, std::string> read_argument(std::string_view command, std::string_view key,
                                            platform::PageCall& call, const platform::App& app) {
    auto found = find_argument(command, key, call);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) {
        if constexpr (is_optional(ArgTraits<T>::kind)) return T{};
        return std::unexpected(
            app_base::argument_failure_text(command, key, app_base::missing_argument_reason(command, key)));
    }
    auto value = read_value<T>(**found, key, app, call.window);
    if (!value)
        return std::unexpected(
            app_base::argument_failure_text(command, key, without_name(std::move(value.error()), key)));
    return value;
}

// One parameter once read, ready to be handed to the body.
template <class A>
struct Slot {
    std::decay_t<A> value;
    std::decay_t<A>&& get() { return std::move(value); }
};
template <class A>
requires is_app<A>
struct Slot<A> {
    platform::App* app;
    platform::App& get() { return *app; }
};
template <class A>
requires is_state<A>
struct Slot<A> {
    std::shared_ptr<std::remove_reference_t<A>> state;
    std::remove_reference_t<A>& get() { return *state; }
};

struct CallReader {
    const Command& command;
    platform::App& app;
    platform::PageCall& call;
    std::size_t next = 0;  // the next entry of command.params
    std::string failure{};
};

template <class A>
std::optional<Slot<A>> read_slot(CallReader& reader) {
    if constexpr (is_app<A>) {
        return Slot<A>{&reader.app};
    } else {
        const Param& param = reader.command.params[reader.next++];
        if constexpr (is_state<A>) {
            auto state = reader.app.template state<std::remove_reference_t<A>>();
            if (!state) {
                reader.failure = app_base::missing_state_text(reader.command.name, param.key);
                return std::nullopt;
            }
            return Slot<A>{std::move(state)};
        } else {
            auto value =
                read_argument<std::decay_t<A>>(reader.command.name, param.key, reader.call, reader.app);
            if (!value) {
                reader.failure = std::move(value.error());
                return std::nullopt;
            }
            return Slot<A>{std::move(*value)};
        }
    }
}

template <class A>
constexpr ArgKind kind_of_param() {
    if constexpr (is_state<A>)
        return ArgKind::state;
    else
        return ArgTraits<std::decay_t<A>>::kind;
}

template <auto Body, class F = decltype(Body)>
struct Row;

template <auto Body, class T, class... A>
struct Row<Body, CommandResult<T> (*)(A...)> {
    static constexpr std::size_t keyed = (std::size_t{0} + ... + (is_app<A> ? 0 : 1));

    static std::vector<Param> params(std::span<const std::string_view> keys) {
        std::vector<Param> out;
        std::size_t next = 0;
        (add_param<A>(out, keys, next), ...);
        return out;
    }

    static void run(const Command& command, platform::App& app, platform::PageCall& call) {
        CallReader reader{command, app, call};
        run_read(reader, call.answerer, std::index_sequence_for<A...>{});
    }

private:
    template <class P>
    static void add_param(std::vector<Param>& out, std::span<const std::string_view> keys,
                          std::size_t& next) {
        if constexpr (!is_app<P>) out.push_back(Param{keys[next++], kind_of_param<P>()});
    }

    template <std::size_t... I>
    static void run_read(CallReader& reader, const platform::Answerer& answerer, std::index_sequence<I...>) {
        std::tuple<std::optional<Slot<A>>...> slots;
        // Left to right, stopping at the first parameter that cannot be read.
        const bool read = ((std::get<I>(slots) = read_slot<A>(reader)).has_value() && ...);
        if (!read) {
            answerer.fail(std::move(reader.failure));
            return;
        }
        reply_error(answerer, Body(std::get<I>(slots)->get()...));
    }
};

}  // namespace registry_detail

// Picks the page's form of a body whose module also has other forms under the same name (one that
// takes its services as arguments, for tests).
template <class Signature>
constexpr Signature* page_form(Signature* body) {
    return body;
}

// One row of the table. `keys` names each argument and state of the body, in its order.
template <auto Body, std::size_t N>
Command command_row(std::string_view name, Mode mode, const std::string_view (&keys)[N]) {
    using Row = registry_detail::Row<Body>;
    static_assert(N == Row::keyed, "a row names each argument and state of its body, and nothing else");
    return Command{name, mode, Row::params(keys), &Row::run};
}

template <auto Body>
Command command_row(std::string_view name, Mode mode) {
    using Row = registry_detail::Row<Body>;
    static_assert(Row::keyed == 0, "a row names each argument and state of its body");
    return Command{name, mode, {}, &Row::run};
}

}  // namespace tavlin::app
