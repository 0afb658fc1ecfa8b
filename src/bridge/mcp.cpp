/*
 * Turns each JSON-RPC message into at most one answer and holds the shared pieces around that: the
 * locked writer, the counts of running requests and the builders of result objects. A request
 * thread is counted by begin_in_flight before it starts, then runs serve_request, which goes
 * through dispatch_rpc to a handler, writes the answer and lowers the counts last. Output goes
 * through write_message, so one message becomes one line. The agent's name and the pending notice
 * have locks of their own, held just long enough to copy or test the value.
 */
#include "bridge/mcp.hpp"

#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "app_base/not_available.hpp"
#include "bridge/calls.hpp"
#include "bridge/host.hpp"
#include "bridge/tool_list.hpp"
#include "bridge/waiting_approvals.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/failure.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"
#include "tavlin_config.hpp"

namespace tavlin::bridge {
namespace {

constexpr std::size_t agent_name_characters = 80;

constexpr std::array<std::string_view, 3> known_protocols = {"2025-06-18", "2025-03-26", "2024-11-05"};

struct Icon {
    std::string_view path;
    std::string_view mime_type;
    std::string_view sizes;
};

constexpr std::array<Icon, 3> icons = {{
    {"/site/assets/vault-icon.svg", "image/svg+xml", "any"},
    {"/site/assets/vault-icon-256.png", "image/png", "256x256"},
    {"/site/assets/vault-icon-64.png", "image/png", "64x64"},
}};

// The compact text of a value. Every text in it came from valid UTF-8 (the reader refuses any
// other line), so the replacement never happens; it only keeps the writer from throwing.
std::string compact(const Json& value) {
    // An indent of -1 gives text without line breaks, and line feeds inside strings are escaped,
    // so a message cannot split into two lines.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json initialize(McpServerState& state, const Json& params) {
    // A version in known_protocols is echoed, any other falls back to the default: asking for
    // 2024-11-05 gets 2024-11-05, asking for 2023-01-01 gets 2025-06-18.
    std::string_view protocol = texts::default_protocol;
    if (const Json* asked = member(params, "protocolVersion"); asked && asked->is_string())
        for (std::string_view known : known_protocols)
            if (asked->get_ref<const std::string&>() == known) protocol = known;

    if (const Json* info = member(params, "clientInfo")) {
        if (const Json* name = member(*info, "name"); name && name->is_string()) {
            std::string kept = keep_agent_name(name->get_ref<const std::string&>());
            // A name that is empty after cleaning leaves the previously stored one in place.
            if (!kept.empty()) {
                std::lock_guard lock(state.agent_lock);
                state.agent_name = std::move(kept);
            }
        }
    }

    // Must follow the block above, because announce_bridge reads the name from the state.
    announce_bridge(state);

    Json result = Json::object();
    result["capabilities"] = {{"tools", {{"listChanged", true}}}};
    result["instructions"] = std::string(texts::instructions);
    result["protocolVersion"] = std::string(protocol);
    result["serverInfo"] = server_info(state.version);
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The writer

McpWriter::Sink McpWriter::standard_output() {
    return [](std::string_view line) { (void)sys::write_all(STDOUT_FILENO, line); };
}

void McpWriter::write_line(std::string_view line) {
    std::lock_guard lock(stdout_lock_);
    sink_(line);
}

// The mutex is not recursive, so `work` must not write through this same writer: it would wait for
// itself.
void McpWriter::while_held(const std::function<void()>& work) {
    std::lock_guard lock(stdout_lock_);
    work();
}

void write_message(McpWriter& writer, const Json& value) {
    std::string line = compact(value);
    // The line feed joins the text before the single write_line call, so another thread's message
    // cannot land between the two.
    line.push_back('\n');
    writer.write_line(line);
}

void send_progress_notice(McpWriter& writer, std::string_view text) {
    Json params = {{"data", std::string(texts::progress_prefix) + std::string(text)},
                   {"level", "warning"},
                   {"logger", std::string(texts::logger)}};
    write_message(writer,
                  {{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", std::move(params)}});
}

// ---------------------------------------------------------------------------------------------
// The state

McpServerState::McpServerState(std::string version, std::shared_ptr<BridgeHost> host,
                               std::shared_ptr<McpWriter> writer, Clock& clock)
    : version(std::move(version)),
      host(std::move(host)),
      writer(std::move(writer)),
      clock(clock),
      start(clock.now()),
      last_check(start),
      pending_calls(std::make_unique<PendingCalls>(clock)) {
    // Has no effect while the list is settled; note_tools_listed sets a real time when a refresh
    // becomes due.
    refresh.next = start;
}

// Defined here because the header only forward-declares PendingCalls, and destroying the
// unique_ptr needs the complete type.
McpServerState::~McpServerState() = default;

// The explicit unlock matters because a flock lock belongs to the open file description: closing
// this descriptor alone would leave it held if a duplicate or an inherited copy were still open.
void release_work_lock(sys::Fd& lock) {
    if (!lock.valid()) return;
    (void)::flock(lock.get(), LOCK_UN);
    lock = sys::Fd();
}

void write_note(const McpServerState& state, std::string_view text) {
    if (state.note) {
        state.note(text);
        return;
    }
    std::string line = "tavlin: ";
    line.append(text).push_back('\n');
    (void)sys::write_all(STDERR_FILENO, line);
}

void begin_in_flight(McpServerState& state) {
    {
        std::lock_guard lock(state.running_mutex);
        ++state.running_calls;
    }
    ++state.in_flight;
}

// The count drops under running_mutex so that a waiter testing it under that mutex cannot miss the
// wake-up. The notification comes after the unlock, so the caller must keep the state alive until
// this returns, as serve_request does through its shared_ptr.
void end_in_flight(McpServerState& state) {
    {
        std::lock_guard lock(state.running_mutex);
        --state.running_calls;
        --state.in_flight;
    }
    state.running_changed.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Messages

Json rpc_result(const Json& id, Json value) {
    return {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(value)}};
}

Json rpc_error(const Json& id, int code, std::string_view message) {
    return {{"error", {{"code", code}, {"message", std::string(message)}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

// Looks at the method alone. A tools/call with a wrong "jsonrpc" member therefore still counts as
// needing a thread, and dispatch_rpc then refuses it.
bool needs_request_thread(const Json& message) {
    const Json* method = member(message, "method");
    return method && method->is_string() && (*method == "tools/call" || *method == "tools/list");
}

// The checks run from the outside in, and their order decides which id an error carries: null
// while no usable id is known, the request's own id afterwards. The later steps rely on the
// earlier ones, such as the text access to the method name after its type check.
std::optional<Json> dispatch_rpc(McpServerState& state, const Json& message) {
    if (!message.is_object()) return rpc_error(nullptr, rpc_invalid_request, texts::invalid_request);

    const Json* id = member(message, "id");
    const Json* jsonrpc = member(message, "jsonrpc");
    if (!jsonrpc || *jsonrpc != "2.0")
        return rpc_error(id ? *id : Json(nullptr), rpc_invalid_request, texts::invalid_request);

    // An answer of the agent's, or a stray object: nothing to do.
    const Json* method = member(message, "method");
    if (!method) return std::nullopt;

    const Json* params = member(message, "params");
    // Without an id the message is a notification, which gets no answer even when its method is
    // unknown or its params are malformed.
    if (!id) {
        if (*method == "notifications/cancelled" && params)
            if (const Json* request_id = member(*params, "requestId")) cancel_call(state, *request_id);
        return std::nullopt;
    }

    // Fractions, null, booleans, arrays and objects cannot name a request.
    if (!id->is_string() && !id->is_number_integer())
        return rpc_error(nullptr, rpc_invalid_request, texts::invalid_request);
    if (!method->is_string()) return rpc_error(*id, rpc_invalid_request, texts::invalid_request);

    // Static so that `given` can refer to it when params are absent, without building an empty
    // object per request.
    static const Json no_params = Json::object();
    if (params && !params->is_object()) return rpc_error(*id, rpc_invalid_params, texts::params_not_object);
    const Json& given = params ? *params : no_params;

    const std::string& name = method->get_ref<const std::string&>();
    if (name == "ping") return rpc_result(*id, Json::object());
    if (name == "initialize") return rpc_result(*id, initialize(state, given));
    if (name == "tools/list") return rpc_result(*id, answer_tools_list(state));
    if (name == "tools/call") {
        const Json* tool = member(given, "name");
        // Only a missing, non-text or empty name is a protocol error here; any other name goes on
        // to handle_tools_call, known or not.
        if (!tool || !tool->is_string() || tool->get_ref<const std::string&>().empty())
            return rpc_error(*id, rpc_invalid_params, texts::unknown_tool);
        const Json* arguments = member(given, "arguments");
        // shared_from_this needs a state already owned by a shared_ptr and throws otherwise.
        // Arguments that are not an object, such as [1], are replaced by an empty object instead
        // of being refused.
        return handle_tools_call(state.shared_from_this(), *id, tool->get<std::string>(),
                                 arguments && arguments->is_object() ? *arguments : Json::object());
    }
    return rpc_error(*id, rpc_method_not_found, texts::method_not_found);
}

// Expects an earlier begin_in_flight, since lowering an unsigned count from zero would wrap
// around. The counts fall last, so whoever waits for them to reach zero knows that the answer has
// been written and the thread's crypto state released.
void serve_request(const std::shared_ptr<McpServerState>& state, const Json& message) {
    if (auto answer = dispatch_rpc(*state, message)) write_message(*state->writer, *answer);
    release_crypto_thread_state();
    end_in_flight(*state);
}

// ---------------------------------------------------------------------------------------------
// Pieces of the answers

std::string keep_agent_name(std::string_view name) {
    // Trimming comes after the cut, so a name cut just behind a space does not end in one. A name
    // of nothing but spaces becomes empty, which initialize ignores.
    return std::string(trim_space(clean_text(name, agent_name_characters)));
}

Json server_info(std::string_view version) {
    Json list = Json::array();
    for (const Icon& icon : icons)
        list.push_back({{"mimeType", std::string(icon.mime_type)},
                        {"sizes", Json::array({std::string(icon.sizes)})},
                        {"src", fmt::format("https://{}{}", config::vault_web_host, icon.path)}});
    return {{"icons", std::move(list)},
            {"name", std::string(texts::server_name)},
            {"title", std::string(texts::server_title)},
            {"version", std::string(version)}};
}

// Both locks are released before the host is called, so a slow application does not hold up
// threads that need the name or the notice. Without a stored name the agent is sent as null.
void announce_bridge(McpServerState& state) {
    Json agent = nullptr;
    {
        std::lock_guard lock(state.agent_lock);
        if (state.agent_name) agent = *state.agent_name;
    }
    bool stale;
    {
        std::lock_guard lock(state.notice_lock);
        stale = state.notice.has_value();
    }
    const bool acknowledged = state.host->announce_to_app(
        {{"agent", std::move(agent)}, {"stale", stale}, {"version", state.version}});
    state.announced.store(acknowledged);
}

void write_canonical_json(const Json& value, std::string& out) {
    // Json keeps object members ordered by key, byte for byte, so its compact text is canonical.
    out += compact(value);
}

// Tools can be compared by digest instead of by whole schema. Entries without a text name, or
// whose digest fails, are left out, and for a repeated name the last entry wins.
HeldTools held_tool_set(const Json& tools) {
    HeldTools held;
    if (!tools.is_array()) return held;
    for (const Json& entry : tools) {
        const Json* name = member(entry, "name");
        if (!name || !name->is_string()) continue;
        const Json* schema = member(entry, "inputSchema");
        std::string text;
        // A missing schema is hashed as the text null, so the tool stays in the set and gaining a
        // schema later shows as a different digest.
        write_canonical_json(schema ? *schema : Json(nullptr), text);
        auto digest = sha256(byte_view(text));
        if (!digest) continue;
        held[name->get<std::string>()] = hex_encode(*digest);
    }
    return held;
}

Json connect_tool_entry() {
    return {{"description", std::string(texts::connect_tool_description)},
            {"inputSchema",
             {{"additionalProperties", false}, {"properties", Json::object()}, {"type", "object"}}},
            {"name", std::string(texts::connect_tool_name)}};
}

Json text_tool_result(std::string_view text, bool is_error) {
    Json content = Json::object({{"text", std::string(text)}, {"type", "text"}});
    // Json::array is spelled out because a braced list with a single element may be read as that
    // element itself instead of an array holding it.
    return {{"content", Json::array({std::move(content)})}, {"isError", is_error}};
}

void cancel_call(McpServerState& state, const Json& request_id) {
    cancel_call_in(*state.pending_calls, request_id);
}

}  // namespace tavlin::bridge
