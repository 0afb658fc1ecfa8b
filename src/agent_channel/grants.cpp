/*
 * Turns what the page sends about agent access into checked grants and carries out the page's
 * commands on the agent store. JSON first passes the readers, which check shape only; the
 * resulting records are then checked against this computer's items and become grants, with the
 * first failure ending a new grant. The commands open the store, change the copy in memory and
 * save it as their last fallible step, so an early return leaves the kept store as it was.
 * Commands that change the store need the data key. Grants from older pages take a more lenient
 * path that drops unfit entries and builds the rest so that they release nothing.
 */
#include "agent_channel/grants.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "agent_channel/net.hpp"
#include "agent_channel/texts.hpp"
#include "app_base/argument_texts.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace tavlin::agent_channel {
namespace {

// Permissions and channels are matched exactly, so "See" or "HTTP" is refused as unknown.
constexpr std::array<std::string_view, 3> kPermissions{"see", "use", "write"};
constexpr std::array<std::string_view, 5> kChannels{"http", "shell", "ssh", "browser", "db"};
// Days a new grant may last. A grant without an end carries no duration at all, so 0 is refused
// like any other number outside this list.
constexpr std::array<std::uint32_t, 3> kDurations{7, 30, 90};

template <class List, class T>
bool has(const List& list, const T& value) {
    return std::ranges::find(list, value) != list.end();
}

// Keeps the order of first appearance: "see", "use", "see" becomes "see", "use".
void add_once(std::vector<std::string>& list, std::string_view text) {
    if (!has(list, text)) list.emplace_back(text);
}

// ---- readers ------------------------------------------------------------------------------------

Result<ChoiceInput> read_choice(const Json& value, std::string_view name) {
    TRY(require_object(value, name));
    // Member by member: a TRY inside a braced initializer would leak the members made before it.
    ChoiceInput c;
    c.item_id = TRY(read_member<std::string>(value, "item_id"));
    c.permissions = TRY(read_member<std::vector<std::string>>(value, "permissions"));
    c.channels = TRY(read_member<std::vector<std::string>>(value, "channels"));
    // Leaving hosts out is allowed and gives an empty list, which grant_item_from_choice widens to
    // the item's own hosts.
    c.hosts = TRY(default_member<std::vector<std::string>>(value, "hosts", {}));
    return c;
}

// Stops at the first choice that does not decode. The position goes into the name, so a fault in
// the third choice of "items" is reported for "items[2]".
Result<std::vector<ChoiceInput>> read_choices(const Json& list, std::string_view name) {
    if (!list.is_array())
        return std::unexpected(json_detail::wrong_kind(name, "an array", json_detail::kind_of(list)));
    std::vector<ChoiceInput> out;
    out.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i)
        out.push_back(TRY(read_choice(list[i], std::string(name) + "[" + std::to_string(i) + "]")));
    return out;
}

Result<NetworksInput> read_networks(const Json& value) {
    TRY(require_object(value, "networks"));
    NetworksInput n;
    n.mode = TRY(read_member<std::string>(value, "mode"));
    n.cidrs = TRY(default_member<std::vector<std::string>>(value, "cidrs", {}));
    return n;
}

Result<ConditionsInput> read_conditions(const Json& value) {
    TRY(require_object(value, "conditions"));
    ConditionsInput c;
    c.duration_days = TRY(read_member<std::optional<std::uint32_t>>(value, "duration_days"));
    // Looked up by hand because the value goes to its own reader; a null pointer here means the
    // member is absent, which must be refused before it is dereferenced.
    const Json* networks = member(value, "networks");
    if (!networks) return std::unexpected(json_detail::missing_member("networks"));
    c.networks = TRY(read_networks(*networks));
    c.countries = TRY(default_member<std::vector<std::string>>(value, "countries", {}));
    c.devices = TRY(read_member<std::string>(value, "devices"));
    c.approve_every_use = TRY(read_member<bool>(value, "approve_every_use"));
    return c;
}

// ---- checks -------------------------------------------------------------------------------------

bool channel_fits(std::string_view channel, std::string_view item_type, bool has_own_host) {
    // For "http" the item's type does not matter, only whether it has a host of its own, so this
    // comes before the type tests. An item of a type not named below can therefore still be
    // reached over "http", but over no other channel.
    if (channel == "http") return has_own_host;
    if (item_type == "login") return channel == "shell" || channel == "browser";
    if (item_type == "api_secret") return channel == "shell";
    if (item_type == "server") return channel == "shell" || channel == "ssh" || channel == "db";
    return false;
}

// "host:port" rather than "host": a ":" and only digits after the first one.
bool names_a_port(std::string_view text) {
    // "db.example:5432" names a port and "db.example" does not. "db.example:" counts as naming
    // one, since no character after the colon fails the test, while "::1" does not because its
    // second colon is no digit.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    return std::ranges::all_of(text.substr(colon + 1), [](char c) { return c >= '0' && c <= '9'; });
}

// Touches only a to z, whatever the locale. Other bytes pass through unchanged, so the A to Z test
// on country codes still refuses them.
std::string upper_ascii(std::string_view text) {
    std::string out(text);
    std::ranges::transform(
        out, out.begin(), [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return out;
}

// The default is chosen after cleaning, so a name made only of blanks or control characters gets
// it too.
std::string display_name(std::string_view agent) {
    std::string name = clean_agent_name(agent);
    if (name.empty()) name = texts::default_agent_name;
    return name;
}

// The whole seconds of a time given in milliseconds, cut toward zero; 0 below the epoch and the
// largest time past the 64-bit range.
std::uint64_t seconds_of_milliseconds(const Json& at) {
    // Unsigned is tested first because is_number_integer also holds for unsigned values, and one
    // past the signed 64-bit range would be misread as a signed number. 1999 ms gives 1 s.
    if (at.is_number_unsigned()) return at.get<std::uint64_t>() / 1000;
    if (at.is_number_integer()) {
        const auto ms = at.get<std::int64_t>();
        return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms) / 1000;
    }
    // Fractions of a millisecond are allowed: 1500.9 becomes 1.5009 and is cut to 1.
    const double seconds = std::trunc(at.get<double>() / 1000.0);
    // Written as a negated comparison so that a value that is not a number also gives 0. Together
    // with the upper limit below it keeps the final conversion in range; converting a double that
    // does not fit is undefined.
    if (!(seconds > 0)) return 0;
    // 2^64 exactly as a double: anything at or past it does not fit.
    if (seconds >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(seconds);
}

// The test subtracts instead of adding, so it cannot wrap itself. A sum past the range stays at
// the largest value; wrapping would turn a far expiry into one long past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

CommandError refused(std::string_view text) {
    return text_error(text);
}

CommandError unreadable(std::string_view command, std::string_view argument, const Failure& why) {
    return text_error(app_base::argument_failure_text(command, argument, why.message));
}

}  // namespace

// ---- readers --------------------------------------------------------------------------------------

Result<GrantInput> read_grant_input(const Json& value) {
    TRY(require_object(value, "grant"));
    GrantInput g;
    g.request_id = TRY(read_member<std::string>(value, "request_id"));
    g.client_id = TRY(read_member<std::string>(value, "client_id"));
    g.agent = TRY(read_member<std::string>(value, "agent"));
    const Json* items = member(value, "items");
    if (!items) return std::unexpected(json_detail::missing_member("items"));
    g.items = TRY(read_choices(*items, "items"));
    const Json* conditions = member(value, "conditions");
    if (!conditions) return std::unexpected(json_detail::missing_member("conditions"));
    g.conditions = TRY(read_conditions(*conditions));
    g.phone = TRY(read_member<std::optional<std::string>>(value, "phone"));
    return g;
}

Result<LegacyGrant> read_legacy_grant(const Json& value) {
    TRY(require_object(value, "grant"));
    LegacyGrant g;
    g.request_id = TRY(read_member<std::string>(value, "request_id"));
    g.agent = TRY(default_member<std::string>(value, "agent", ""));
    // A missing time and a null one both mean "unknown"; any other value that is no number refuses
    // the entry. The raw JSON number is kept so that seconds_of_milliseconds can still tell
    // integers from fractions.
    if (const Json* at = member(value, "at"); at && !at->is_null()) {
        if (!at->is_number())
            return std::unexpected(json_detail::wrong_kind("at", "a number", json_detail::kind_of(*at)));
        g.at = *at;
    }
    // Without items the entry still decodes, and local_grant_from_legacy skips it later. An
    // explicit null is not an array and is refused.
    if (const Json* items = member(value, "items")) g.items = TRY(read_choices(*items, "items"));
    return g;
}

// ---- building a grant --------------------------------------------------------------------------------

bool is_request_text(std::string_view text) {
    // Bytes of 0x80 and above fail whether char is signed (negative) or unsigned (above 0x7E), so
    // only ASCII passes and the byte count equals the character count.
    return !text.empty() && text.size() <= kMaxRequestTextChars &&
           std::ranges::all_of(text, [](char c) { return c >= 0x21 && c <= 0x7E; });
}

bool is_chosen_network(std::string_view text) {
    const std::size_t slash = text.find('/');
    const std::string address(text.substr(0, slash));
    // inet_pton reads only up to the first NUL, so without this test an address followed by a NUL
    // and other text would be accepted.
    if (address.find('\0') != std::string::npos) return false;
    // Sized for IPv6, so it has room for either family. The parsed bytes are not used, only
    // whether parsing succeeded.
    in6_addr buffer{};
    if (::inet_pton(AF_INET, address.c_str(), &buffer) != 1 &&
        ::inet_pton(AF_INET6, address.c_str(), &buffer) != 1)
        return false;
    if (slash == std::string_view::npos) return true;
    // Digits only (one leading "+" allowed): no second "/", no sign, no blank.
    return read_decimal(text.substr(slash + 1), 255).has_value();
}

std::string clean_agent_name(std::string_view name) {
    // The first pass sets no length limit, so the cut counts characters only after white space has
    // collapsed. "A", 200 blanks and "Bot" become "A Bot"; cutting to 120 first would lose "Bot".
    const std::string without_controls = clean_text(name, std::numeric_limits<std::size_t>::max());
    return clean_text(collapse_space(without_controls), kMaxAgentNameChars);
}

std::expected<GrantItem, std::string_view> grant_item_from_choice(
    const ChoiceInput& choice, const std::vector<local_vault::LocalItem>& items) {
    // The id must both match and start with "local-". An item present under another kind of id
    // gets the same answer as one that does not exist.
    const auto found = std::ranges::find_if(items, [&](const local_vault::LocalItem& item) {
        return item.id == choice.item_id && item.id.starts_with("local-");
    });
    if (found == items.end()) return std::unexpected(texts::item_not_kept);
    const local_vault::LocalItem& item = *found;
    // Worked out once and used twice: an empty list rules out the "http" channel, and the hosts
    // put into the grant are taken from this list alone.
    const std::vector<std::string> own = item_own_hosts(item);

    GrantItem out;
    // Title and type are copied from the kept item, not from the page, so the page cannot describe
    // an item as something else.
    out.item_id = item.id;
    out.title = item.title;
    out.item_type = item.item_type;
    // An unknown permission refuses the whole choice instead of being dropped; repeated ones
    // merge. At least one must remain.
    for (const std::string& permission : choice.permissions) {
        if (!has(kPermissions, permission)) return std::unexpected(texts::permission_unknown);
        add_once(out.permissions, permission);
    }
    if (out.permissions.empty()) return std::unexpected(texts::no_permission);
    for (const std::string& channel : choice.channels) {
        if (!has(kChannels, channel) || !channel_fits(channel, item.item_type, !own.empty()))
            return std::unexpected(texts::channel_unfit);
        add_once(out.channels, channel);
    }
    // With own hosts "db.example:5432" and "db.example:22", the choice "db.example:80" is refused,
    // while "db.example" takes both unless its parsed form is itself an own host.
    for (const std::string& chosen : choice.hosts) {
        const auto parts = parse_host_port_parts(chosen);
        if (!parts) return std::unexpected(texts::host_not_a_host);
        const std::string text = host_port_text(parts->host, parts->port);
        // An exact match ends the work on this host, so a bare name that is itself an own host
        // adds just that one and is not widened.
        if (has(own, text)) {
            add_once(out.hosts, text);
            continue;
        }
        // A host named without its port stands for each of the item's own hosts on that host.
        bool taken = false;
        if (!names_a_port(trim_space(chosen))) {
            for (const std::string& candidate : own) {
                if (std::string_view(candidate).substr(0, candidate.find(':')) == parts->host) {
                    add_once(out.hosts, candidate);
                    taken = true;
                }
            }
        }
        // One foreign host refuses the whole choice, so a grant cannot reach beyond the item's own
        // hosts.
        if (!taken) return std::unexpected(texts::host_not_own);
    }
    // Tests what was asked, not what was gathered: a choice that named hosts has either filled the
    // list or returned above.
    if (choice.hosts.empty()) out.hosts = own;
    return out;
}

std::expected<LocalGrant, std::string_view> local_grant_from_input(
    const GrantInput& input, const std::vector<local_vault::LocalItem>& items, std::string id,
    std::uint64_t now, const std::vector<std::string>& networks) {
    if (!is_request_text(input.request_id)) return std::unexpected(texts::no_request);
    if (!is_request_text(input.client_id)) return std::unexpected(texts::no_agent);
    if (input.items.empty() || input.items.size() > kMaxGrantItems) return std::unexpected(texts::no_item);

    LocalGrant grant;
    grant.items.reserve(input.items.size());
    // The first choice that fails refuses the whole grant with its sentence, unlike
    // local_grant_from_legacy, which drops only that choice.
    for (const ChoiceInput& choice : input.items)
        grant.items.push_back(TRY(grant_item_from_choice(choice, items)));

    const ConditionsInput& conditions = input.conditions;
    if (conditions.duration_days && !has(kDurations, *conditions.duration_days))
        return std::unexpected(texts::duration);

    // A reference into the grant being built; a refusal further down discards the grant, so a
    // half-filled limit does not get out. Ranges sent with the modes "any" and "this" are ignored,
    // not checked.
    Networks& chosen = grant.conditions.networks;
    const std::string& mode = conditions.networks.mode;
    if (mode == "any") {
        chosen.mode = mode;
    } else if (mode == "this") {
        chosen.mode = mode;
        // Fixes the networks the computer is on when the grant is made. The list is a copy, so
        // moving to another network does not change it.
        chosen.local = networks;
    } else if (mode == "chosen") {
        chosen.mode = mode;
        // Blank entries are dropped before the checks, so a list of blanks is refused as empty.
        // Repeated ranges are not merged and each counts toward the limit of 50.
        for (const std::string& cidr : conditions.networks.cidrs) {
            const std::string_view trimmed = trim_space(cidr);
            if (!trimmed.empty()) chosen.cidrs.emplace_back(trimmed);
        }
        if (chosen.cidrs.empty() || !std::ranges::all_of(chosen.cidrs, is_chosen_network) ||
            chosen.cidrs.size() > kMaxChosenNetworks)
            return std::unexpected(texts::chosen_networks);
    } else {
        return std::unexpected(texts::network_mode);
    }

    // " ch" and "CH" both end as a single "CH". Only the form of two letters is checked, not
    // whether a country uses the code.
    for (const std::string& country : conditions.countries) {
        const std::string code = upper_ascii(trim_space(country));
        if (code.size() != 2 || !std::ranges::all_of(code, [](char c) { return c >= 'A' && c <= 'Z'; }))
            return std::unexpected(texts::country_code);
        add_once(grant.conditions.countries, code);
    }

    if (conditions.devices != "any" && conditions.devices != "this_computer")
        return std::unexpected(texts::devices);

    // Nothing from here on can fail, so the grant is filled in without further checks.
    grant.id = std::move(id);
    grant.request_id = input.request_id;
    grant.client_id = input.client_id;
    grant.agent = display_name(input.agent);
    grant.created_at = now;
    // No duration leaves expires_at unset. Seven days from 1,700,000,000 end at 1,700,604,800.
    if (conditions.duration_days)
        grant.expires_at = saturating_add(now, std::uint64_t{*conditions.duration_days} * 86400);
    grant.conditions.devices = conditions.devices;
    grant.conditions.approve_every_use = conditions.approve_every_use;
    // Anything but "yes_no", including a missing value or an unknown word, falls back to "number"
    // and is not refused.
    grant.phone = input.phone == "yes_no" ? "yes_no" : "number";
    return grant;
}

std::optional<LocalGrant> local_grant_from_legacy(const LegacyGrant& entry,
                                                  const std::vector<local_vault::LocalItem>& items,
                                                  const std::vector<std::string>& kept_request_ids,
                                                  std::uint64_t now, std::string id) {
    if (!is_request_text(entry.request_id) || has(kept_request_ids, entry.request_id)) return std::nullopt;
    LocalGrant grant;
    // A choice that fails, for example because its item is gone, is dropped without a message and
    // the others are kept.
    for (const ChoiceInput& choice : entry.items)
        if (auto item = grant_item_from_choice(choice, items)) grant.items.push_back(std::move(*item));
    if (grant.items.empty()) return std::nullopt;

    // An unknown time, one at or before the epoch and one in the future all become now, so the
    // expiry below cannot be pushed out by a wrong clock.
    std::uint64_t created_at = entry.at ? seconds_of_milliseconds(*entry.at) : 0;
    if (created_at == 0 || created_at > now) created_at = now;

    grant.id = std::move(id);
    grant.request_id = entry.request_id;
    grant.agent = display_name(entry.agent);
    grant.created_at = created_at;
    // Counted from the original time, not from the carrying over: a grant made 20 days ago has 10
    // days left, and one older than 30 days arrives already expired.
    grant.expires_at = saturating_add(created_at, kLegacyGrantSeconds);
    // A "this" network limit with no network kept matches none, and the empty client id no
    // pairing: a carried-over grant is listed and can be revoked, but never releases anything.
    grant.conditions.networks.mode = "this";
    grant.conditions.devices = "this_computer";
    grant.conditions.approve_every_use = true;
    grant.phone = "number";
    grant.legacy = true;
    return grant;
}

// ---- page commands ----------------------------------------------------------------------------------

CommandResult<OrderedJson> agent_access_list() {
    // A missing data key is not refused here, unlike in the commands that change the store.
    const OpenedAgentStore opened = TRY(open_agent_store(*platform::make_default_key_store(), false));
    const AgentStore& store = opened.loaded.store;
    OrderedJson answer = OrderedJson::object();
    OrderedJson grants = OrderedJson::array();
    for (const LocalGrant& grant : store.grants) grants.push_back(local_grant_json(grant));
    OrderedJson pairings = OrderedJson::array();
    for (const Pairing& pairing : store.pairings) {
        // Never the secret.
        OrderedJson p = OrderedJson::object();
        p["id"] = pairing.id;
        p["client_id"] = pairing.client_id;
        p["name"] = pairing.name;
        p["created_at"] = pairing.created_at;
        // A pairing not used yet is written as null, so the member is present either way.
        p["last_used_at"] = pairing.last_used_at ? OrderedJson(*pairing.last_used_at) : OrderedJson(nullptr);
        pairings.push_back(std::move(p));
    }
    OrderedJson activity = OrderedJson::array();
    for (const Activity& entry : store.activity) activity.push_back(activity_json(entry));
    answer["grants"] = std::move(grants);
    answer["pairings"] = std::move(pairings);
    answer["activity"] = std::move(activity);
    answer["migrated"] = store.migrated;
    return answer;
}

CommandResult<OrderedJson> agent_grant_add(Json grant) {
    // An argument that does not decode is refused before the store is touched or an id drawn.
    auto input = read_grant_input(grant);
    if (!input) return std::unexpected(unreadable("agent_grant_add", "grant", input.error()));

    OpenedAgentStore opened = TRY(open_agent_store(*platform::make_default_key_store(), false));
    if (!opened.loaded.key) return std::unexpected(refused(texts::no_items_yet));
    std::string id = TRY(new_agent_id("lg-"));
    const std::vector<std::string> networks = local_network_labels(local_address_probe());
    const std::uint64_t now = unix_now();

    auto made = local_grant_from_input(*input, opened.loaded.device.items, std::move(id), now, networks);
    if (!made) return std::unexpected(refused(made.error()));
    // This and the lines below change only the opened copy. A refusal before save drops the
    // changes, including the removal of earlier grants.
    auto& grants = opened.loaded.store.grants;
    // A grant for the same access request replaces the earlier ones.
    std::erase_if(grants, [&](const LocalGrant& kept) { return kept.request_id == made->request_id; });
    // Counted after the removal, so a full store still accepts a replacement: 200 grants with one
    // for the same request leave 199. Only a grant for a new request is refused.
    if (grants.size() >= kMaxGrants) return std::unexpected(refused(texts::too_many_grants));
    // New grants go to the front. It is copied, not moved, because the answer is written from it
    // after the save.
    grants.insert(grants.begin(), *made);
    TRY(opened.save());
    return local_grant_json(*made);
}

CommandResult<void> agent_grant_revoke(std::string id) {
    OpenedAgentStore opened = TRY(open_agent_store(*platform::make_default_key_store(), false));
    if (!opened.loaded.key) return std::unexpected(refused(texts::no_items_yet));
    const std::uint64_t now = unix_now();
    AgentStore& store = opened.loaded.store;
    const auto found = std::ranges::find(store.grants, id, &LocalGrant::id);
    if (found == store.grants.end()) return std::unexpected(refused(texts::no_such_grant));
    // The activity entry takes its texts from the grant before the erase, which makes the iterator
    // invalid. Removal and entry then go out in one save, so neither is kept without the other.
    Activity entry;
    entry.at = now;
    entry.outcome = texts::outcome_revoked;
    entry.agent = found->agent;
    entry.client_id = found->client_id;
    entry.grant_id = found->id;
    store.grants.erase(found);
    push_activity_capped(store, std::move(entry));
    TRY(opened.save());
    return {};
}

CommandResult<void> agent_pairing_forget(std::string id) {
    OpenedAgentStore opened = TRY(open_agent_store(*platform::make_default_key_store(), false));
    if (!opened.loaded.key) return std::unexpected(refused(texts::no_items_yet));
    AgentStore& store = opened.loaded.store;
    const auto found = std::ranges::find(store.pairings, id, &Pairing::id);
    if (found == store.pairings.end()) return std::unexpected(refused(texts::no_such_bridge));
    // Only the pairing goes: grants made for its client stay, and its next request names a
    // pairing that no longer exists.
    Activity entry;
    entry.at = unix_now();
    entry.outcome = texts::outcome_unpaired;
    entry.agent = found->name;
    entry.client_id = found->client_id;
    store.pairings.erase(found);
    push_activity_capped(store, std::move(entry));
    TRY(opened.save());
    return {};
}

CommandResult<std::uint64_t> agent_grants_migrate(std::vector<Json> grants) {
    // The whole list is decoded before the store is opened, so one broken entry refuses the call
    // with nothing carried over.
    std::vector<LegacyGrant> entries;
    // The list's length is the caller's, so the reservation is limited to what can be kept.
    entries.reserve(std::min(grants.size(), kMaxGrants));
    for (std::size_t i = 0; i < grants.size(); ++i) {
        auto entry = read_legacy_grant(grants[i]);
        if (!entry) {
            // The position is added to the reason so that the page can tell which entry failed,
            // the first being `grants[0]`.
            const Failure why = failure_with_message(
                entry.error().code, "`grants[" + std::to_string(i) + "]`: " + entry.error().message);
            return std::unexpected(unreadable("agent_grants_migrate", "grants", why));
        }
        // Entries past the first 200 are decoded (a broken one still refuses the call) but not kept.
        if (i < kMaxGrants) entries.push_back(std::move(*entry));
    }

    OpenedAgentStore opened = TRY(open_agent_store(*platform::make_default_key_store(), false));
    // Without the data key nothing is saved and "migrated" stays as it was, so a later call on a
    // computer that has one carries the grants over.
    if (!opened.loaded.key) return 0;
    const std::uint64_t now = unix_now();
    AgentStore& store = opened.loaded.store;
    std::uint64_t added = 0;
    // Entries are carried over once. A later call adds none and answers 0, though it still saves
    // the store.
    if (!store.migrated) {
        std::vector<std::string> kept;
        kept.reserve(store.grants.size() + entries.size());
        for (const LocalGrant& grant : store.grants) kept.push_back(grant.request_id);
        for (const LegacyGrant& entry : entries) {
            // Drawn for each entry, even one that is then skipped. If drawing fails, the call ends
            // before the save and the kept store is not marked as migrated, so it can be tried
            // again.
            std::string id = TRY(new_agent_id("lg-"));
            auto grant = local_grant_from_legacy(entry, opened.loaded.device.items, kept, now, std::move(id));
            if (!grant) continue;
            // Makes a second entry with the same request id in this list count as a duplicate,
            // just like one already in the store.
            kept.push_back(grant->request_id);
            // Carried-over grants go to the end, behind those already there, while agent_grant_add
            // puts new ones first.
            store.grants.push_back(std::move(*grant));
            ++added;
        }
        // Set even when no entry qualified, so a list with nothing usable is not tried again.
        store.migrated = true;
    }
    TRY(opened.save());
    return added;
}

}  // namespace tavlin::agent_channel
