/*
 * Carries an agent's OAuth sign-in through the application window and back to the agent, and
 * checks links that install the vault into other applications. connect_route checks the authorize
 * address, finds the request id behind it, stores a ConnectEntry in channel.pending_connects,
 * tells the window and waits on the entry's Watch. deliver_connect later takes that entry out
 * under the same mutex, compares the redirect with the remembered port and calls the agent.
 * deliver_redirect does the handing over without a pending entry, and check_install_link stands
 * apart from this flow. The fetch, call and turn-on steps are passed in as callables, so the logic
 * does not depend on a real network.
 */
#include "agent_channel/connect.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include "agent_channel/agent_configs.hpp"
#include "agent_channel/channel.hpp"
#include "app_base/state.hpp"
#include "app_base/window.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"
#include "credentials/https.hpp"
#include "platform/key_store.hpp"

namespace tavlin::agent_channel {

namespace {

// Accepts 1 to 128 ASCII letters, digits, "-" and "_". The ranges are spelled out so that the
// locale has no say.
bool request_id_text(std::string_view value) {
    return !value.empty() && value.size() <= 128 && std::ranges::all_of(value, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

// Looks at the address's own pairs first, then treats each value as an address and searches that,
// depth first. With "/login?next=%2Fconsent%3Foauth_request_id%3Dab1" the first pass finds no id,
// "next" resolves to "/consent?oauth_request_id=ab1" on the same origin, and the second pass
// returns "ab1". levels_left bounds the recursion.
std::optional<std::string> search_request_id(const Url& url, int levels_left) {
    const auto pairs = form_pairs(url.query.value_or(""));
    for (const auto& [name, value] : pairs)
        if (name == "oauth_request_id" && request_id_text(value)) return value;
    if (levels_left == 0) return std::nullopt;
    for (const auto& [name, value] : pairs) {
        const auto inner = resolve_url(url, value);
        // A value that leads back to the same address would only repeat this search. Plain words
        // resolve as relative paths without a query, so they end at the next level.
        if (!inner || inner->href == url.href) continue;
        if (auto found = search_request_id(*inner, levels_left - 1)) return found;
    }
    return std::nullopt;
}

// A connect that was understood but not handed over answers 200 with a code; connect_route keeps
// 400 for malformed bodies.
StatusBody not_handed(std::string_view code) {
    Json body = Json::object();
    body["code"] = code;
    body["handed"] = false;
    return StatusBody{200, write_json(body).value_or("{}")};
}

}  // namespace

std::optional<Url> resolve_url(const Url& base, std::string_view reference) {
    if (auto absolute = parse_url(reference)) return *absolute;
    // A reference with a scheme of its own that did not parse is no address.
    const std::size_t colon = reference.find(':');
    // A colon marks a scheme only when it comes before the first "/", "?" or "#": "foo:bar" is
    // refused here, while "next?u=a:b" goes on as a relative reference.
    const std::size_t slash = reference.find_first_of("/?#");
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
        return std::nullopt;
    // The base's user name and password are not carried into the joined address. The "//" test
    // below has to come before the "/" test, which would match it as well.
    const std::string origin =
        base.scheme + "://" + base.host + (base.port ? ":" + std::to_string(*base.port) : std::string());
    std::string joined;
    if (reference.starts_with("//"))
        joined = base.scheme + ":" + std::string(reference);
    else if (reference.starts_with('/'))
        joined = origin + std::string(reference);
    else if (reference.starts_with('?'))
        joined = origin + base.path + std::string(reference);
    else if (reference.starts_with('#'))
        joined = origin + base.path + (base.query ? "?" + *base.query : "") + std::string(reference);
    else if (reference.empty())
        return std::nullopt;
    else
        joined = origin + base.path.substr(0, base.path.rfind('/') + 1) + std::string(reference);
    auto parsed = parse_url(joined);
    if (!parsed) return std::nullopt;
    return *parsed;
}

// Gives the redirect's port when the address is accepted, otherwise the code that connect_route
// puts in its answer. The host must equal a listed one exactly; a subdomain of it does not match.
std::variant<std::uint16_t, std::string_view> check_authorize_url(std::string_view authorize_url,
                                                                  const std::vector<std::string>& hosts) {
    using namespace connect_texts;
    const auto url = parse_url(authorize_url);
    if (!url) {
        // Another scheme still names an absolute address; only what is no address at all is invalid.
        return url.error().code == kUrlSchemeNotRead
                   ? std::variant<std::uint16_t, std::string_view>(authorize_not_this_tier)
                   : authorize_invalid;
    }
    if (url->scheme != "https" || !url->username.empty() ||
        std::ranges::find(hosts, url->host) == hosts.end())
        return authorize_not_this_tier;
    // The first redirect_uri decides, since each path after the name test returns. An address
    // without one is refused after the loop.
    for (const auto& [name, value] : form_pairs(url->query.value_or(""))) {
        if (name != "redirect_uri") continue;
        const auto redirect = parse_url(value);
        if (!redirect || redirect->scheme != "http" ||
            (redirect->host != "127.0.0.1" && redirect->host != "localhost"))
            return redirect_not_loopback;
        if (redirect->port) return *redirect->port;
        // The parser drops the scheme's default port, which is still an explicit one when written.
        const std::string_view rest = std::string_view(value).substr(value.find("//") + 2);
        if (rest.substr(0, rest.find_first_of("/?#")).ends_with(":80")) return std::uint16_t{80};
        return redirect_not_loopback;
    }
    return redirect_not_loopback;
}

// Two levels below the given address, so at most three nested addresses are read on one path.
std::optional<std::string> find_oauth_request_id(const Url& location) {
    return search_request_id(location, 2);
}

AuthorizeFetch authorize_fetch_over_https() {
    return [http = credentials::make_blocking_http()](std::string_view url) -> std::optional<std::string> {
        const auto answer = http->get_json_within(url, 10);
        // Just a redirect status is of use here. A page answered with 200 gives nullopt, which
        // connect_route reports as no_request.
        if (!answer || answer->status < 300 || answer->status > 399) return std::nullopt;
        return answer->location;
    };
}

// Blocks the calling thread until the entry's Watch changes or closes, or kConnectWait runs out.
// Body and address checks come first, then the fetch, and the pending entry is stored only once a
// request id is known, so a refused connect takes up no slot.
StatusBody connect_route(platform::App& app, Channel& channel, std::string_view body,
                         const AuthorizeFetch& fetch, const std::vector<std::string>& hosts) {
    using namespace connect_texts;
    const auto value = parse_json<Json>(body);
    const auto bad = StatusBody{400, channel_error_body(code_invalid_arguments, invalid_arguments)};
    if (!value || !value->is_object()) return bad;
    const auto url_member = value->find("authorize_url");
    if (url_member == value->end() || !url_member->is_string()) return bad;
    // A null client_name counts as absent. turn_on_agent_tools is stricter: when present it must
    // be a boolean, and null is refused.
    std::string client_name;
    if (const auto n = value->find("client_name"); n != value->end() && !n->is_null()) {
        if (!n->is_string()) return bad;
        client_name = clean_text(n->get<std::string>(), 80);
    }
    bool turn_on = false;
    if (const auto t = value->find("turn_on_agent_tools"); t != value->end()) {
        if (!t->is_boolean()) return bad;
        turn_on = t->get<bool>();
    }
    const std::string authorize_url = url_member->get<std::string>();

    // Has to run before the fetch, because it limits which hosts the address may name.
    const auto checked = check_authorize_url(authorize_url, hosts);
    if (const auto* code = std::get_if<std::string_view>(&checked)) return not_handed(*code);
    const std::uint16_t redirect_port = std::get<std::uint16_t>(checked);

    // The check returns just the port, so the text is parsed again. Using *base below is valid
    // because the check has already parsed the same text.
    const auto base = parse_url(authorize_url);
    const auto location = fetch(authorize_url);
    const auto target = location ? resolve_url(*base, *location) : std::nullopt;
    const auto request_id = target ? find_oauth_request_id(*target) : std::nullopt;
    if (!request_id) return not_handed(no_request);

    auto made = new_agent_id("pc-");
    if (!made) return not_handed(not_taken);
    const std::string id = std::move(*made);
    auto sender = std::make_unique<Watch<std::optional<bool>>>(std::nullopt);
    // Subscribe before the sender moves into the map; from then on another thread may take the
    // entry and destroy it.
    auto receiver = sender->subscribe();
    {
        // One lock covers the clearing, the size test and the insertion, so two connects cannot
        // both take the last free slot.
        std::lock_guard guard(channel.pending_connects_mutex);
        const std::uint64_t now = channel.unix_time();
        // Expired entries go before the size test, so abandoned connects do not keep the table
        // full. An entry whose age equals the lifetime is already expired.
        std::erase_if(channel.pending_connects, [&](const auto& entry) {
            return entry.second.created_at + kConnectLifetimeSeconds <= now;
        });
        if (channel.pending_connects.size() >= kMaxPendingConnects) return not_handed(busy);
        // Keeps the agent-tools mark as it stands now; record_and_turn_on passes this one, not a
        // fresh reading, to turn_on.
        channel.pending_connects.emplace(
            id, ConnectEntry{std::move(sender), client_name, app_base::read_agent_tools_mark(), now,
                             redirect_port, turn_on});
    }
    // The entry is already stored when the event goes out, so even an immediate delivery finds its
    // id.
    Json payload = Json::object();
    payload["client_name"] = client_name;
    payload["id"] = id;
    payload["oauth_request_id"] = *request_id;
    if (turn_on) payload["turn_on_agent_tools"] = true;
    (void)app.emit(event, write_json(payload).value_or("{}"));
    app_base::show_main_window_for(app, "connect:" + id);

    std::optional<bool> handed;
    // Waits without holding the mutex, which deliver_connect needs to take the entry. On a
    // timeout, handed stays empty and the connect ends as not taken.
    if (receiver.changed(*channel.clock, channel.clock->now() + kConnectWait) ==
        Watch<std::optional<bool>>::Wait::Changed)
        handed = receiver.get();
    if (handed == true) return StatusBody{200, R"({"handed":true})"};
    {
        std::lock_guard guard(channel.pending_connects_mutex);
        // Erasing by id does nothing when deliver_connect has already removed the entry.
        channel.pending_connects.erase(id);
    }
    return not_handed(not_taken);
}

// Makes a new client for each call, where authorize_fetch_over_https keeps one. nullopt means that
// no answer came, which call_agent tells apart from an error status.
AgentCall agent_call_over_http() {
    return [](std::string_view url) -> std::optional<std::uint16_t> {
        const auto answer = credentials::make_blocking_http()->get_json_within(url, 45);
        if (!answer) return std::nullopt;
        return answer->status;
    };
}

namespace {

// An empty value does not count, so "?code=" is no answer but "?error=denied" is one.
bool has_answer_pair(const Url& url) {
    for (const auto& [name, value] : form_pairs(url.query.value_or("")))
        if ((name == "code" || name == "error") && !value.empty()) return true;
    return false;
}

bool explicit_port(std::string_view text) {
    const std::size_t start = text.find("//");
    if (start == std::string_view::npos) return false;
    const std::string_view rest = text.substr(start + 2);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    return colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket) &&
           colon + 1 < authority.size();
}

// Records the turn-on, then switches; either failing fails the whole.
CommandResult<void> record_and_turn_on(const ConnectEntry& entry, const TurnOnAgentTools& turn_on,
                                       std::uint64_t now) {
    const auto dir = TRY(app_base::app_dir());
    {
        // The lock spans load, change and save, so another holder's change cannot be lost between
        // them. The scope releases it before turn_on runs.
        const auto lock = TRY(lock_agent_access(dir));
        auto loaded = TRY(load_agent_store(*platform::make_default_key_store(), dir, true));
        // Saving needs the key, so a store loaded without one ends the turn-on here. The caller
        // replaces the empty text with its own message.
        if (!loaded.key) return std::unexpected(text_error(""));
        push_activity_capped(
            loaded.store, Activity{.at = now,
                                   .outcome = std::string(connect_texts::outcome_agent_tools_on),
                                   .agent = entry.client_name.empty() ? std::string(connect_texts::an_agent)
                                                                      : entry.client_name,
                                   .reason = std::string(connect_texts::approved_in_window)});
        TRY(save_agent_store(dir, loaded.key->view(), loaded.store));
    }
    return turn_on(entry.agent_tools_mark);
}

// No answer is a failure in either mode. With statuses_count, 400 to 599 fail as well;
// deliver_connect asks for that, deliver_redirect does not.
CommandResult<void> call_agent(const AgentCall& call, const std::string& url, bool statuses_count) {
    const auto status = call(url);
    if (!status) return std::unexpected(text_error(connect_texts::not_listening));
    if (statuses_count && *status >= 400 && *status <= 599)
        return std::unexpected(text_error(connect_texts::agent_failed));
    return {};
}

}  // namespace

// Uses up the pending entry before looking at the redirect, so an id can be delivered once: a
// redirect refused below cannot be tried again under the same id.
CommandResult<void> deliver_connect(platform::App& app, Channel& channel, const std::string& id,
                                    const std::string& redirect_to, const AgentCall& call,
                                    const TurnOnAgentTools& turn_on) {
    using namespace connect_texts;
    emit_agent_connects_ended(app);
    std::optional<ConnectEntry> entry;
    {
        // Taking the entry out under the lock lets just one of two simultaneous deliveries have
        // it. The rest, including the slow call to the agent, runs unlocked.
        std::lock_guard guard(channel.pending_connects_mutex);
        const auto found = channel.pending_connects.find(id);
        if (found != channel.pending_connects.end()) {
            entry = std::move(found->second);
            channel.pending_connects.erase(found);
        }
    }
    if (!entry) return std::unexpected(text_error(not_waiting));
    entry->answer.reset();  // a connect still waiting ends as not taken

    const auto url = parse_url(redirect_to);
    if (!url || url->scheme != "http" || (url->host != "127.0.0.1" && url->host != "localhost") ||
        !url->username.empty() || !explicit_port(redirect_to) ||
        url->port.value_or(80) != entry->redirect_port)
        return std::unexpected(text_error(not_for_this_agent));

    // The tools are switched on only if the redirect shows approval: a non-empty code and no
    // error. An error wins wherever it stands, so "?code=x&error=y" does not switch them on.
    if (entry->turn_on_agent_tools) {
        bool approved = false, refused = false;
        for (const auto& [name, value] : form_pairs(url->query.value_or(""))) {
            if (name == "error") {
                refused = true;
                break;
            }
            if (name == "code" && !value.empty()) approved = true;
        }
        // Comes before the call, so the agent does not get its code when the requested turn-on
        // failed. After a refusal this step is skipped and the agent still receives the redirect
        // with the error.
        if (approved && !refused && !record_and_turn_on(*entry, turn_on, channel.unix_time()))
            return std::unexpected(text_error(turn_on_failed));
    }
    return call_agent(call, url->href, true);
}

// A loopback http address is called directly; https and application links go to the system opener.
// Each path first requires a non-empty code or error in the query.
CommandResult<void> deliver_redirect(platform::Opener& opener, const std::string& redirect_to,
                                     const AgentCall& call) {
    using namespace connect_texts;
    const auto refused = [] { return std::unexpected(text_error(cannot_hand)); };
    auto url = parse_url(redirect_to);
    if (!url && url.error().code == kUrlSchemeNotRead) {
        // Another scheme (the agent application's own link): read only what the checks need.
        const std::size_t colon = redirect_to.find(':');
        std::string scheme = colon == std::string::npos ? std::string() : redirect_to.substr(0, colon);
        // Lower case is needed because the list is searched by exact match, while schemes ignore
        // case: "MyApp" is looked up as "myapp". The cast to unsigned char keeps tolower defined
        // for negative char values.
        for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (scheme.empty() ||
            std::ranges::find(refused_redirect_schemes, scheme) != refused_redirect_schemes.end())
            return refused();
        const std::string rest = redirect_to.substr(colon + 1);
        const std::size_t query_at = rest.find('?');
        // "#" and "@" are refused anywhere after the scheme, even inside the query, as this text
        // has not been split into parts by the parser.
        if (rest.find('#') != std::string::npos || rest.find('@') != std::string::npos ||
            query_at == std::string::npos)
            return refused();
        Url custom;
        custom.query = rest.substr(query_at + 1);
        if (!has_answer_pair(custom)) return refused();
        if (auto opened = opener.open(redirect_to); !opened)
            return std::unexpected(CommandError(CommandError::Shell{opened.error()}));
        return {};
    }
    if (!url || !url->username.empty() || !url->password.empty() || url->fragment || !has_answer_pair(*url))
        return refused();
    if (std::ranges::find(refused_redirect_schemes, url->scheme) != refused_redirect_schemes.end())
        return refused();
    if (url->scheme == "http") {
        // "[::1]" is accepted here, whereas deliver_connect takes just the two names that
        // check_authorize_url lets through.
        const bool loopback = url->host == "127.0.0.1" || url->host == "localhost" || url->host == "[::1]";
        if (!loopback || !explicit_port(redirect_to)) return refused();
        // With false, any status from the listener counts as delivered; the call fails only when
        // no answer comes.
        return call_agent(call, url->href, false);
    }
    if (url->scheme == "https") {
        if (url->host.empty()) return refused();
        if (auto opened = opener.open(url->href); !opened)
            return std::unexpected(CommandError(CommandError::Shell{opened.error()}));
        return {};
    }
    if (auto opened = opener.open(url->href); !opened)
        return std::unexpected(CommandError(CommandError::Shell{opened.error()}));
    return {};
}

// Tells whether something accepts TCP connections at the given loopback address. It connects and
// closes without sending data, and gives false for malformed input as well as for no listener.
bool loopback_listening(std::string_view host_port, std::chrono::milliseconds limit) {
    const std::size_t colon = host_port.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view port_text = host_port.substr(colon + 1);
    unsigned port = 0;
    // from_chars stops at the first character it cannot use, so "8080x" is caught by comparing end
    // with the end of the text. "65536" parses but fails the range test, and a number too large
    // for unsigned sets ec.
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 ||
        port > 65535 || !std::ranges::all_of(port_text, [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const std::string_view host = host_port.substr(0, colon);
    int family = AF_INET;
    // Hosts are matched as text, with no name lookup; "localhost" is tried over IPv4 only.
    if (host == "[::1]") {
        family = AF_INET6;
    } else if (host != "127.0.0.1" && host != "localhost") {
        return false;
    }
    // Non-blocking, so that connect returns at once and the poll below can hold the wait to the
    // limit.
    const auto fd = sys::socket(family, SOCK_STREAM | SOCK_NONBLOCK);
    if (!fd) return false;
    const auto connected =
        sys::connect(fd->get(), sys::loopback_address(family, static_cast<std::uint16_t>(port)));
    if (connected) return true;
    // EINPROGRESS is the normal result of a non-blocking connect under way. Other errors, such as
    // a refusal, settle the answer at once.
    if (connected.error().code.value() != EINPROGRESS) return false;
    pollfd p{fd->get(), POLLOUT, 0};
    if (sys::poll({&p, 1}, static_cast<int>(limit.count())) != 1) return false;
    // A failed connect also makes the socket ready for poll, so readiness alone proves nothing;
    // the pending socket error decides.
    return sys::socket_error(fd->get()).has_value();
}

CommandResult<void> agent_connect_deliver(platform::App& app, const std::string& id,
                                          const std::string& redirect_to, const TurnOnAgentTools& turn_on) {
    const auto channel = app.state<Channel>();
    // Without a Channel there can be no pending connect, so the answer is the same as for an
    // unknown id.
    if (!channel) return std::unexpected(text_error(connect_texts::not_waiting));
    return deliver_connect(app, *channel, id, redirect_to, agent_call_over_http(), turn_on);
}

CommandResult<void> agent_redirect_deliver(platform::App& app, std::string redirect_to) {
    return deliver_redirect(app.opener(), redirect_to, agent_call_over_http());
}

CommandResult<bool> agent_loopback_listening(std::string host_port) {
    return loopback_listening(host_port, std::chrono::milliseconds(700));
}

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Valid only for characters that passed is_hex. Setting bit 0x20 turns upper case into lower: "F"
// becomes "f", which gives 15.
int hex_value(char c) {
    if (c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// Every "%" followed by two hex digits, which give one byte; everything else, "+" too, as it is.
std::optional<std::string> percent_decode_strict(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A broken escape fails the whole text: "%4" is too short, "%zz" is not hex. "%41" gives 4
        // * 16 + 1 = 65, the letter "A", and i then skips both digits.
        if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return std::nullopt;
        out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
        i += 2;
    }
    return out;
}

// Unknown members are refused, not ignored, so a link cannot carry extra settings such as "env"
// into the other application.
bool only_members(const Json& object, std::initializer_list<std::string_view> allowed) {
    for (const auto& member : object.items())
        if (std::ranges::find(allowed, std::string_view(member.key())) == allowed.end()) return false;
    return true;
}

// Accepts just this executable with the single argument "mcp". The empty exe test comes first,
// because an empty command would otherwise equal it.
bool local_entry(const Json& entry, std::string_view exe, std::initializer_list<std::string_view> allowed) {
    if (exe.empty() || !only_members(entry, allowed)) return false;
    const auto command = entry.find("command");
    const auto args = entry.find("args");
    if (command == entry.end() || !command->is_string() || command->get_ref<const std::string&>() != exe)
        return false;
    return args != entry.end() && args->is_array() && args->size() == 1 && (*args)[0].is_string() &&
           (*args)[0].get_ref<const std::string&>() == "mcp";
}

// Host and path must match exactly, so "/mcp/credentials/" with a trailing slash is refused, as is
// any query.
bool remote_url(const Json& url_value, std::span<const std::string_view> hosts) {
    if (!url_value.is_string()) return false;
    const auto url = parse_url(url_value.get_ref<const std::string&>());
    if (!url || url->scheme != "https" || !url->username.empty() || !url->password.empty() || url->query)
        return false;
    return std::ranges::find(hosts, std::string_view(url->host)) != hosts.end() &&
           url->path == "/mcp/credentials";
}

bool nonempty_text(const Json& object, std::string_view key) {
    return !text_or(object, key).empty();
}

}  // namespace

// Reads the entry inside the link and returns the link's parsed href, or nullopt when a check
// fails. The two schemes pack the entry differently: "cursor" has base64 JSON in a "config" pair,
// "vscode" has percent-encoded JSON as its whole query.
std::optional<std::string> check_install_link(std::string_view href, std::string_view exe,
                                              std::span<const std::string_view> hosts) {
    const auto link = parse_non_web_url(href);
    if (!link) return std::nullopt;
    if (link->scheme == "cursor") {
        if (!link->has_host || link->host != "anysphere.cursor-deeplink" || link->path != "/mcp/install")
            return std::nullopt;
        std::optional<std::string> config;
        bool named = false;
        // The first "config" is used and later ones are ignored; a non-empty "name" must be there
        // too.
        for (auto& [name, value] : form_pairs(link->query.value_or(""))) {
            if (name == "config" && !config) config = std::move(value);
            if (name == "name" && !value.empty()) named = true;
        }
        if (!config || !named) return std::nullopt;
        const auto bytes = base64_decode(*config);
        if (!bytes) return std::nullopt;
        const auto entry =
            parse_json<Json>(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        if (!entry || !entry->is_object()) return std::nullopt;
        // The presence of "command" selects the local form. An entry holding both "command" and
        // "url" is therefore refused, since local_entry allows no "url".
        if (entry->contains("command")) {
            if (!local_entry(*entry, exe, {"command", "args"})) return std::nullopt;
        } else {
            const auto url = entry->find("url");
            if (url == entry->end() || !url->is_string() || !remote_url(*url, hosts)) return std::nullopt;
        }
        return link->href;
    }
    if (link->scheme == "vscode") {
        if (link->has_host || link->path != "mcp/install") return std::nullopt;
        // The query is one JSON text, not a list of pairs, so form_pairs would split it at any
        // "&". The strict decoder also leaves "+" unchanged.
        const auto decoded = percent_decode_strict(link->query.value_or(""));
        if (!decoded) return std::nullopt;
        const auto entry = parse_json<Json>(*decoded);
        if (!entry || !entry->is_object() || !nonempty_text(*entry, "name")) return std::nullopt;
        const auto type = entry->find("type");
        if (type == entry->end() || !type->is_string()) return std::nullopt;
        // "type" picks the form and must be present, unlike in the cursor entry. The local form
        // then allows "name" and "type" beside "command" and "args".
        if (*type == "http") {
            const auto url = entry->find("url");
            if (url == entry->end() || !remote_url(*url, hosts)) return std::nullopt;
        } else if (*type == "stdio") {
            if (!local_entry(*entry, exe, {"name", "type", "command", "args"})) return std::nullopt;
        } else {
            return std::nullopt;
        }
        return link->href;
    }
    return std::nullopt;
}

// Opens the address returned by the check, not the page's text, and opens nothing when the check
// refuses.
CommandResult<void> agent_app_install(platform::App& app, std::string href) {
    const auto link = check_install_link(href, current_exe_text(), remote_entry_hosts());
    if (!link) return std::unexpected(text_error(not_install_link));
    if (auto opened = app.opener().open(*link); !opened)
        return std::unexpected(CommandError(CommandError::Shell{opened.error()}));
    return {};
}

}  // namespace tavlin::agent_channel
