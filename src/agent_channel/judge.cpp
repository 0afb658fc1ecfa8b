/*
 * Decides whether a paired client may have a value from a locally stored item, builds the JSON
 * body that carries it, and writes refusals to the activity history. An Ask goes through
 * judge_release, which checks operation, item, host, grant and conditions in that order and gives
 * a Judgement or the first Refusal. release_payload then takes that Judgement and its item and
 * writes the body, so it must run after the judge and relies on what the judge has ruled out. Both
 * work on data passed in, whereas the listing and recording functions lock and load the agent
 * store themselves. AgentTapNotices stands apart and holds the only state kept between calls, a
 * counter behind a mutex.
 */
#include "agent_channel/judge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "agent_channel/channel.hpp"
#include "agent_channel/net.hpp"
#include "agent_channel/texts.hpp"
#include "app_base/state.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace tavlin::agent_channel {
namespace {

namespace fs = std::filesystem;

// These names are tied to positions in kOperations, so reordering that array would silently swap
// the rules of the operations.
constexpr std::string_view kBrowserSignIn = kOperations[0];
constexpr std::string_view kRunWithSecret = kOperations[1];
constexpr std::string_view kDbQuery = kOperations[2];

// For run_with_secret the judge checks the asked field against these lists. For the other two
// operations the code here tests only whether the list is empty, and release_payload picks the
// members itself, so editing kSignInFields or kQueryFields does not change what is sent.
constexpr std::array<std::string_view, 3> kSignInFields{"username", "password", "totp"};
constexpr std::array<std::string_view, 2> kLoginRunFields{"password", "totp"};
constexpr std::array<std::string_view, 1> kServerRunFields{"password"};
constexpr std::array<std::string_view, 1> kSecretRunFields{"value"};
constexpr std::array<std::string_view, 2> kQueryFields{"username", "password"};

// Seconds per code. It sets both the HMAC counter and the remaining lifetime in totp_code, which
// must agree.
constexpr std::uint64_t kTotpStep = 30;

// Returning std::unexpected rather than a full result lets the same helper serve functions whose
// success types differ, such as judge_release and release_payload.
std::unexpected<Refusal> refuse(std::string_view code, std::string message) {
    return std::unexpected(Refusal{std::string(code), std::move(message)});
}

// The match is exact, with no case folding or wildcard, so hosts must already be in the same
// written form on both sides.
bool contains(const std::vector<std::string>& list, std::string_view text) {
    return std::ranges::find(list, text) != list.end();
}

std::string joined(std::span<const std::string_view> words) {
    std::string out;
    for (const std::string_view word : words) {
        if (!out.empty()) out += ", ";
        out += word;
    }
    return out;
}

// The kinds of item an operation takes, as the refusal names them.
std::string_view usable_kinds(std::string_view operation) {
    // Must stay in step with operation_fields. The last return stands for run_with_secret, because
    // judge_release has turned unknown operations away before it asks for this text.
    if (operation == kBrowserSignIn) return "login";
    if (operation == kDbQuery) return "server";
    return "api_secret or login or server";
}

// A member as a text only when it is a string that is not empty.
// J is Json (an item's fields) or SecretJson (its secrets).
template <class J>
std::optional<std::string_view> item_text(const J& object, std::string_view key) {
    // The result is a view and not a copy, so the item has to outlive any body member built from
    // it.
    const std::optional<std::string_view> text = member_text_view(object, key);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// True when an api_secret's "expires_on" is a date before today. A date whose first three parts
// do not read as numbers means no expiry.
bool expired(std::string_view expires_on, std::uint64_t now) {
    // For "2024-05-31" the parts become {2024, 5, 31}. Text with fewer than three parts, such as
    // "2024-05", gives false, and anything after a third dash is ignored.
    std::array<std::int64_t, 3> parts{};
    std::size_t start = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (start > expires_on.size()) return false;
        const std::size_t dash = expires_on.find('-', start);
        const std::string_view part =
            expires_on.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
        const auto value =
            read_decimal(part, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
        if (!value) return false;
        parts[i] = static_cast<std::int64_t>(*value);
        if (dash == std::string_view::npos) {
            if (i + 1 < parts.size()) return false;
            break;
        }
        start = dash + 1;
    }
    // Today is taken in UTC. Arrays compare element by element, year first, so an item dated
    // 2024-05-31 still works on that day and counts as expired from 2024-06-01.
    const CivilDate today = civil_date(now);
    const std::array<std::int64_t, 3> now_parts{today.year, today.month, today.day};
    return parts < now_parts;
}

// Gives a pointer into the caller's vector, valid only while that vector is unchanged, or null
// when nothing covers the use.
const LocalGrant* first_grant(const std::vector<LocalGrant>& grants, std::string_view client_id,
                              std::string_view item_id, std::string_view host, const PermissionChannel& needs,
                              std::uint64_t now) {
    for (const LocalGrant& grant : grants) {
        if (grant.client_id != client_id) continue;
        // The end time itself is already outside the grant: with expires_at 1000 it is live at 999
        // and over at 1000. A grant without an end does not lapse. usable_entries applies the same
        // boundary.
        if (grant.expires_at && now >= *grant.expires_at) continue;
        // One grant item must satisfy all four tests. A permission from one entry cannot be
        // combined with a host from another.
        const bool covers = std::ranges::any_of(grant.items, [&](const GrantItem& g) {
            return g.item_id == item_id && contains(g.permissions, needs.permission) &&
                   contains(g.channels, needs.channel) && contains(g.hosts, host);
        });
        if (covers) return &grant;
    }
    return nullptr;
}

// ---- a JSON object of secrets, written straight into wiped memory ----------------------------

// A member's value: a text (escaped as the JSON writer escapes) or a number.
using BodyValue = std::variant<std::string_view, std::uint64_t>;
// Holds views only, so the texts behind key and value must stay alive and unmoved until
// secret_object has returned.
struct BodyMember {
    std::string_view key;
    BodyValue value;
};

// Calls `out` with each piece of the escaped text, in order.
template <class Out>
void escaped(std::string_view text, Out&& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : text) {
        // The unsigned value matters where char is signed: a UTF-8 byte such as 0xC3 would
        // otherwise be negative, pass the test below 0x20 and be escaped as a control character.
        // As written, bytes from 0x80 up go through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out("\\\"");
                break;
            case '\\':
                out("\\\\");
                break;
            case '\b':
                out("\\b");
                break;
            case '\f':
                out("\\f");
                break;
            case '\n':
                out("\\n");
                break;
            case '\r':
                out("\\r");
                break;
            case '\t':
                out("\\t");
                break;
            default:
                if (byte < 0x20) {
                    const char code[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
                    out(std::string_view(code, sizeof code));
                } else {
                    out(std::string_view(&c, 1));
                }
        }
    }
}

// The compact object of the members in byte order of their keys, never holding its text anywhere
// but in the wiped buffer it gives.
SecretBytes secret_object(std::vector<BodyMember> members) {
    // Callers may add members in any order because of this sort. A sign-in body comes out as
    // operation, otp, otp_valid_for_seconds, password, username.
    std::ranges::sort(members, {}, &BodyMember::key);
    // Run twice over the same members, first to add up the sizes and then to copy. Both passes
    // must yield the same pieces, since the second writes into a buffer of exactly the counted
    // size. Knowing the size beforehand avoids a growing buffer, which would leave old copies of
    // the secret behind when it moves.
    auto write = [&](auto&& out) {
        out("{");
        bool first = true;
        for (const BodyMember& m : members) {
            if (!first) out(",");
            first = false;
            out("\"");
            escaped(m.key, out);
            out("\":");
            if (const auto* text = std::get_if<std::string_view>(&m.value)) {
                out("\"");
                escaped(*text, out);
                out("\"");
            } else {
                // These digits pass through an ordinary string. The numbers put in a body here are
                // a port and the seconds a code has left.
                const std::string number = std::to_string(std::get<std::uint64_t>(m.value));
                out(number);
            }
        }
        out("}");
    };
    std::size_t size = 0;
    write([&](std::string_view piece) { size += piece.size(); });
    SecretBytes body(size);
    std::size_t at = 0;
    write([&](std::string_view piece) {
        std::copy(piece.begin(), piece.end(), body.span().begin() + static_cast<std::ptrdiff_t>(at));
        at += piece.size();
    });
    return body;
}

// The key bytes of a base32 text, in wiped memory; none for a character outside the alphabet or
// no byte at all.
std::optional<SecretBytes> base32_key(std::string_view text) {
    // Works in two passes: the first checks the characters and counts the digits so that the key
    // can be allocated once at its final size, the second decodes. Text that is not readable as
    // UTF-8 gives none.
    auto points = utf8_code_points(text);
    if (!points) return std::nullopt;
    std::optional<SecretBytes> result;
    std::size_t digits = 0;
    bool readable = true;
    for (const char32_t cp : *points) {
        // Separators and padding are skipped wherever they stand, so a key typed in groups like
        // "ABCD-EFGH" reads the same as one without dashes.
        if (is_unicode_space(cp) || cp == U'-' || cp == U'=') continue;
        const bool letter = (cp >= U'A' && cp <= U'Z') || (cp >= U'a' && cp <= U'z');
        if (!letter && !(cp >= U'2' && cp <= U'7')) {
            // Leaves the loop instead of returning, so that the wipe of the code points at the end
            // still runs for a rejected text.
            readable = false;
            break;
        }
        ++digits;
    }
    // Each digit carries 5 bits and bits short of a whole byte are dropped: 16 digits give 10
    // bytes, while a single digit gives 0 and therefore no key.
    if (readable && digits * 5 / 8 > 0) {
        SecretBytes key(digits * 5 / 8);
        std::uint32_t buffer = 0;
        unsigned bits = 0;
        std::size_t at = 0;
        // The first pass has rejected foreign characters, so the final branch here meets only the
        // skipped ones. Letters map to 0 to 25 and the digits 2 to 7 map to 26 to 31.
        for (const char32_t cp : *points) {
            unsigned value = 0;
            if (cp >= U'A' && cp <= U'Z')
                value = cp - U'A';
            else if (cp >= U'a' && cp <= U'z')
                value = cp - U'a';
            else if (cp >= U'2' && cp <= U'7')
                value = cp - U'2' + 26;
            else
                continue;
            // For "ME" the values are 12 and 4: the buffer becomes 12 * 32 + 4 = 388 with 10 bits,
            // the byte written is 388 >> 2 = 97, and 2 bits remain. At most 7 bits are carried
            // over, so the buffer never holds more than 12.
            buffer = (buffer << 5) | value;
            bits += 5;
            if (bits >= 8) {
                bits -= 8;
                key.span()[at++] = static_cast<std::uint8_t>(buffer >> bits);
                buffer &= (1u << bits) - 1;
            }
        }
        // Leftover bits also come from the key, so they are cleared as well.
        buffer = 0;
        result = std::move(key);
    }
    // The decoded characters are the key as well.
    wipe(std::span(reinterpret_cast<std::uint8_t*>(points->data()), points->size() * sizeof(char32_t)));
    return result;
}

// One entry per item of each live grant of the pairing's client. Devices, networks and countries
// are the judge's, at release; an item deleted since the grant is still listed.
CommandResult<Json> usable_entries(platform::KeyStore& keys, const fs::path& dir, const Pairing& pairing,
                                   std::uint64_t now) {
    // The lock is taken before the load and held until the entries are built. A failure in either
    // step reaches list_usable_items, which answers 409.
    const local_vault::StoreLock lock = TRY(lock_agent_access(dir));
    const LoadedAgentStore loaded = TRY(load_agent_store(keys, dir, false));
    Json entries = Json::array();
    for (const LocalGrant& grant : loaded.store.grants) {
        if (grant.client_id != pairing.client_id) continue;
        if (grant.expires_at && *grant.expires_at <= now) continue;
        for (const GrantItem& item : grant.items) {
            Json entry = Json::object();
            entry["item_id"] = item.item_id;
            entry["title"] = item.title;
            entry["item_type"] = item.item_type;
            entry["hosts"] = item.hosts;
            // This can be an empty array, for instance when the item's type fits none of its
            // channels; the item is listed all the same.
            entry["operations"] = usable_operations(item);
            entry["approve_every_use"] = grant.conditions.approve_every_use;
            entry["ends_at"] = grant.expires_at ? Json(*grant.expires_at) : Json(nullptr);
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

// Puts the refusal first in the history; nothing when the store has no key yet.
CommandResult<void> record_refusal_entry(platform::KeyStore& keys, const Pairing& pairing, const Ask& ask,
                                         std::string_view code) {
    const fs::path dir = TRY(app_base::app_dir());
    // Held from the load through the save, so that another holder of this lock cannot change the
    // store in between and have its change overwritten.
    const local_vault::StoreLock lock = TRY(lock_agent_access(dir));
    LoadedAgentStore loaded = TRY(load_agent_store(keys, dir, false));
    if (!loaded.key) return {};
    push_activity_capped(loaded.store,
                         refusal_activity(loaded.store, loaded.device.items, pairing, ask, code, unix_now()));
    return save_agent_store(dir, loaded.key->view(), loaded.store);
}

std::string body_text(const Json& value) {
    // A value that cannot be written becomes an empty object, so callers have a JSON body in
    // either case. The HTTP status is chosen apart from this.
    auto text = write_json(value);
    return text ? std::move(*text) : std::string("{}");
}

}  // namespace

// ---- the judge ------------------------------------------------------------------------------------

std::span<const std::string_view> operation_fields(std::string_view operation, std::string_view item_type) {
    // The returned spans refer to constants with static storage, so they stay valid after the
    // call. An unknown operation or a type that does not fit falls through to the empty span,
    // which callers read as "not usable".
    if (operation == kBrowserSignIn && item_type == "login") return kSignInFields;
    if (operation == kRunWithSecret) {
        if (item_type == "login") return kLoginRunFields;
        if (item_type == "server") return kServerRunFields;
        if (item_type == "api_secret") return kSecretRunFields;
    }
    if (operation == kDbQuery && item_type == "server") return kQueryFields;
    return {};
}

// Must give a value for every entry of kOperations, because usable_operations dereferences the
// result without a check. A new operation kind therefore needs its branch here.
std::optional<PermissionChannel> operation_channel(std::string_view operation) {
    if (operation == kBrowserSignIn) return PermissionChannel{"use", "browser"};
    if (operation == kRunWithSecret) return PermissionChannel{"use", "shell"};
    if (operation == kDbQuery) return PermissionChannel{"use", "db"};
    return std::nullopt;
}

CivilDate civil_date(std::uint64_t unix_seconds) {
    // Days since 1970-01-01 to a date of the proleptic Gregorian calendar, counting in eras of
    // 400 years from 0000-03-01.
    const std::int64_t z = static_cast<std::int64_t>(unix_seconds / 86400) + 719468;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01, and 146097 the number in 400
    // Gregorian years. The input is unsigned, so z is positive and plain division rounds down as
    // needed.
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    // The corrections take out leap days before dividing by 365. For 2024-02-29, day 19782, z is
    // 739250, era 5 and doe 8765, which gives yoe (8765 - 6) / 365 = 23.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    // Years start on 1 March here, which puts the leap day last. In the same example doy is 8765 -
    // (8395 + 5) = 365, mp is 1827 / 153 = 11, the day is 365 - 337 + 1 = 29 and the month is 11 -
    // 9 = 2.
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the year that began the previous March, so they gain one: 23
    // + 2000 + 1 = 2024.
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return CivilDate{year, month, day};
}

// The order of the checks is part of the behaviour, as the first one that fails sets the code the
// bridge receives. Later steps also lean on earlier ones: the item lookup comes before its type,
// and the host must be known before a grant can be matched.
std::expected<Judgement, Refusal> judge_release(const std::vector<LocalGrant>& grants,
                                                const std::vector<local_vault::LocalItem>& items,
                                                const Ask& ask, std::string_view client_id, std::uint64_t now,
                                                const std::vector<std::string>& local) {
    const std::string_view operation = ask.operation;
    const auto needs = operation_channel(operation);
    if (!needs)
        return refuse(texts::code_operation_invalid,
                      fmt::format(fmt::runtime(texts::operation_invalid), joined(kOperations)));

    // An id without the "local-" prefix is treated as absent even if the list holds such an item,
    // and gets the same refusal.
    const auto found = std::ranges::find_if(items, [&](const local_vault::LocalItem& item) {
        return item.id == ask.item_id && item.id.starts_with("local-");
    });
    if (found == items.end()) return refuse(texts::code_no_such_item, std::string(texts::no_such_item));
    const local_vault::LocalItem& item = *found;

    const auto fields = operation_fields(operation, item.item_type);
    if (fields.empty())
        return refuse(texts::code_item_type_not_usable, fmt::format(fmt::runtime(texts::item_type_not_usable),
                                                                    operation, usable_kinds(operation)));

    // Applies to run_with_secret as well as db_query. A service that cannot be read is refused
    // with the same code as an unsupported protocol, which release_payload counts on when it reads
    // the service again.
    if (item.item_type == "server") {
        const auto service = server_service(item.fields);
        if (!service || (service->protocol != "postgres" && service->protocol != "mysql"))
            return refuse(texts::code_protocol_not_released, std::string(texts::protocol_not_released));
    }

    if (item.item_type == "api_secret") {
        // A missing or non-string expires_on sets no limit, and neither does a text that expired
        // cannot read as a date.
        if (const auto expires_on = member(item.fields, "expires_on");
            expires_on && expires_on->is_string()) {
            const std::string& date = expires_on->get_ref<const std::string&>();
            if (expired(date, now))
                return refuse(texts::code_secret_expired,
                              fmt::format(fmt::runtime(texts::secret_expired), date));
        }
    }

    std::string host;
    std::optional<std::string> field;
    if (operation == kBrowserSignIn) {
        // A sign-in is judged by its URL alone and ignores ask.host; the other operations use
        // ask.host and ignore the URL.
        auto judged = ask.url ? https_url_host(*ask.url) : std::nullopt;
        if (!judged) return refuse(texts::code_url_invalid, std::string(texts::url_invalid));
        host = std::move(*judged);
    } else {
        if (operation == kRunWithSecret) {
            // Asking for "username" of a login is refused here, since run_with_secret releases
            // only password or totp from that type. For db_query an asked field is ignored and the
            // Judgement carries none.
            if (!ask.field || std::ranges::find(fields, *ask.field) == fields.end())
                return refuse(
                    texts::code_field_not_released,
                    fmt::format(fmt::runtime(texts::field_not_released), item.item_type, joined(fields)));
            field = *ask.field;
        }
        auto judged = ask.host ? parse_host_port(*ask.host) : std::nullopt;
        if (!judged) return refuse(texts::code_host_invalid, std::string(texts::host_invalid));
        host = std::move(*judged);
    }

    // The host must belong to the item itself and, in first_grant, to the grant too. A grant that
    // names a host the item does not have therefore releases nothing.
    if (!contains(item_own_hosts(item), host))
        return refuse(texts::code_host_not_allowed, std::string(texts::host_not_allowed));

    // Only the first grant that covers the use is examined: when its conditions fail, no other
    // grant is looked for.
    const LocalGrant* grant = first_grant(grants, client_id, item.id, host, *needs, now);
    if (!grant) return refuse(texts::code_no_grant, std::string(texts::no_grant));

    const Conditions& conditions = grant->conditions;
    // A device condition other than these two texts refuses, so a newly introduced value stays
    // closed until it is handled here.
    if (conditions.devices != "any" && conditions.devices != "this_computer")
        return refuse(texts::code_device, std::string(texts::device));
    const Networks& networks = conditions.networks;
    // Starts as false so that an unknown network mode refuses.
    bool on_network = false;
    if (networks.mode == "any") {
        on_network = true;
    } else if (networks.mode == "this") {
        // One label shared between this computer's networks and the grant's list is enough.
        const auto labels = local_network_labels(local);
        on_network = std::ranges::any_of(
            labels, [&](const std::string& label) { return contains(networks.local, label); });
    } else if (networks.mode == "chosen") {
        on_network = in_chosen_networks(local, networks.cidrs);
    }
    if (!on_network) return refuse(texts::code_network, std::string(texts::network));
    // This computer cannot tell which country it is in, so a country limit always refuses.
    if (!conditions.countries.empty()) return refuse(texts::code_country, std::string(texts::country));

    // The values are set by position and must follow the order of Judgement's members. The last
    // two are approve_every_use and phone, both from the same condition. The texts are owned
    // copies, so the result does not depend on the grants or items staying alive.
    return Judgement{grant->id,
                     grant->agent,
                     item.id,
                     item.title,
                     std::string(operation),
                     std::move(host),
                     std::move(field),
                     conditions.approve_every_use,
                     conditions.approve_every_use};
}

// ---- released values ------------------------------------------------------------------------------

Result<TotpCode> totp_code(std::string_view key, std::uint64_t now) {
    const Failure unreadable = failure(texts::code_totp_unreadable, texts::totp_unreadable);
    const auto bytes = base32_key(key);
    if (!bytes) return std::unexpected(unreadable);
    // At now = 59 the counter is 1 and the code has 30 - 29 = 1 second left; at 60 the counter is
    // 2 and a full 30 seconds remain.
    const std::uint64_t counter = now / kTotpStep;
    // Filled with the counter in big-endian order: the first byte takes bits 56 to 63, the last
    // takes the lowest eight.
    std::array<std::uint8_t, 8> message{};
    for (std::size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<std::uint8_t>(counter >> (8 * (message.size() - 1 - i)));
    auto tag = hmac_sha1(bytes->view(), message);
    if (!tag) return std::unexpected(unreadable);
    // The low four bits give 0 to 15, so the furthest byte read is at 18, inside the 20 bytes of a
    // SHA-1 tag.
    const std::size_t offset = tag->back() & 0x0F;
    // Masking the top bit keeps the number within 31 bits, so it comes out the same whether read
    // as signed or unsigned.
    const std::uint32_t number = (static_cast<std::uint32_t>((*tag)[offset] & 0x7F) << 24) |
                                 (static_cast<std::uint32_t>((*tag)[offset + 1]) << 16) |
                                 (static_cast<std::uint32_t>((*tag)[offset + 2]) << 8) |
                                 static_cast<std::uint32_t>((*tag)[offset + 3]);
    wipe(*tag);
    // Leading zeros are part of the code: a remainder of 81804 is sent as "081804".
    return TotpCode{fmt::format("{:06}", number % 1000000),
                    static_cast<std::uint32_t>(kTotpStep - now % kTotpStep)};
}

std::expected<SecretBytes, Refusal> release_payload(const local_vault::LocalItem& item,
                                                    const Judgement& judgement, std::uint64_t now) {
    const auto not_set = [](std::string_view field) {
        return refuse(texts::code_field_not_set, fmt::format(fmt::runtime(texts::field_not_set), field));
    };
    // The members point into the judgement, the item and the locals below, so each of those must
    // remain unchanged until secret_object has copied the text.
    std::vector<BodyMember> members{{"operation", std::string_view(judgement.operation)}};
    // The one-time code lives only until the body is written.
    std::string code;

    if (judgement.operation == kRunWithSecret) {
        const std::string field = judgement.field.value_or("");
        members.push_back({"field", std::string_view(field)});
        if (field == "totp") {
            // For "totp" the body carries the current code as its value, not the stored key.
            const auto key = item_text(item.secrets, "totp");
            if (!key) return not_set(texts::authenticator_key);
            auto totp = totp_code(*key, now);
            if (!totp) return refuse(texts::code_totp_unreadable, std::string(texts::totp_unreadable));
            // The code must be in its final place before a view of it is added, because a later
            // assignment could move or overwrite the characters.
            code = std::move(totp->code);
            members.push_back({"value", std::string_view(code)});
        } else {
            const auto value = item_text(item.secrets, field);
            if (!value) return not_set(field);
            members.push_back({"value", *value});
        }
        SecretBytes body = secret_object(std::move(members));
        // Has to follow secret_object, whose members still point at this text while the body is
        // written.
        wipe(code);
        return body;
    }

    // Sign-in and query both require a password. A username is optional: the plain fields are
    // tried first, then the secrets, and with neither the member is left out.
    const auto password = item_text(item.secrets, "password");
    if (!password) return not_set("password");
    members.push_back({"password", *password});
    auto username = item_text(item.fields, "username");
    if (!username) username = item_text(item.secrets, "username");
    if (username) members.push_back({"username", *username});

    // Declared outside the branch because the host and protocol members view its strings until the
    // body is written.
    std::optional<ServerService> service;
    std::uint64_t valid_for = 0;
    if (judgement.operation == kBrowserSignIn) {
        // Without a key the body simply has no otp members, but a key that cannot be read refuses
        // the whole release, password included.
        if (const auto key = item_text(item.secrets, "totp")) {
            auto totp = totp_code(*key, now);
            if (!totp) return refuse(texts::code_totp_unreadable, std::string(texts::totp_unreadable));
            code = std::move(totp->code);
            valid_for = totp->valid_for;
            members.push_back({"otp", std::string_view(code)});
            members.push_back({"otp_valid_for_seconds", valid_for});
        }
    } else {
        // The judge has refused every server whose service does not read.
        service = server_service(item.fields);
        if (!service)
            return refuse(texts::code_protocol_not_released, std::string(texts::protocol_not_released));
        members.push_back({"host", std::string_view(service->host)});
        members.push_back({"port", std::uint64_t{service->port}});
        members.push_back({"protocol", std::string_view(service->protocol)});
    }
    SecretBytes body = secret_object(std::move(members));
    wipe(code);
    return body;
}

std::vector<std::string> usable_operations(const GrantItem& item) {
    std::vector<std::string> out;
    for (const std::string_view operation : kOperations) {
        // Dereferenced below without a check, which holds because operation_channel answers for
        // each entry of kOperations.
        const auto needs = operation_channel(operation);
        if (contains(item.permissions, needs->permission) && contains(item.channels, needs->channel) &&
            !operation_fields(operation, item.item_type).empty())
            out.emplace_back(operation);
    }
    return out;
}

std::string channel_error_body(std::string_view code, std::string_view message) {
    Json body = Json::object();
    body["code"] = code;
    body["message"] = message;
    return body_text(body);
}

StatusBody list_usable_items(platform::KeyStore& keys, const fs::path& dir, const Pairing& pairing,
                             std::uint64_t now) {
    auto entries = usable_entries(keys, dir, pairing, now);
    if (!entries) return StatusBody{409, channel_error_body(texts::code_unavailable, texts::unavailable)};
    Json body = Json::object();
    body["items"] = std::move(*entries);
    return StatusBody{200, body_text(body)};
}

StatusBody list_usable_items(const Pairing& pairing) {
    const auto dir = app_base::app_dir();
    if (!dir) return StatusBody{409, channel_error_body(texts::code_unavailable, texts::unavailable)};
    // The key store is a temporary that lives to the end of this full expression, which covers the
    // whole call.
    return list_usable_items(*platform::make_default_key_store(), *dir, pairing, unix_now());
}

// ---- refusals and the unlock window ---------------------------------------------------------------

Activity refusal_activity(const AgentStore& store, const std::vector<local_vault::LocalItem>& items,
                          const Pairing& pairing, const Ask& ask, std::string_view code, std::uint64_t now) {
    Activity entry;
    entry.at = now;
    entry.outcome = texts::outcome_refused;
    // Finds the client's first grant, whether or not it has ended or covers the asked item. It
    // supplies the agent name and grant id for the entry, so the id does not show which grant was
    // judged. Without a grant the pairing's name is used.
    const auto grant = std::ranges::find(store.grants, pairing.client_id, &LocalGrant::client_id);
    entry.agent = grant != store.grants.end() ? grant->agent : pairing.name;
    entry.client_id = pairing.client_id;
    if (grant != store.grants.end()) entry.grant_id = grant->id;
    if (!ask.item_id.empty()) entry.item_id = ask.item_id;
    if (const auto item = std::ranges::find(items, ask.item_id, &local_vault::LocalItem::id);
        item != items.end())
        entry.title = item->title;
    // An operation outside the known kinds is left out, so arbitrary text from the ask does not
    // enter the history as an operation.
    if (std::ranges::find(kOperations, ask.operation) != kOperations.end()) entry.operation = ask.operation;
    // Just the judged host of the URL is kept, not the URL itself. If it is absent or unreadable,
    // the asked host and port are tried, and the entry may end up with no host.
    if (ask.url) entry.host = https_url_host(*ask.url);
    if (!entry.host && ask.host) entry.host = parse_host_port(*ask.host);
    entry.reason = std::string(code);
    return entry;
}

// The event goes out after the attempt to save, so a listener that reloads the history can find
// the new entry. It is sent even when saving failed.
StatusBody record_refusal(platform::App& app, platform::KeyStore& keys, const Pairing& pairing,
                          const Ask& ask, std::string_view code, std::string_view message) {
    // Best effort: the bridge gets its refusal whatever happens to the history.
    (void)record_refusal_entry(keys, pairing, ask, code);
    (void)app.emit(texts::agent_channel_changed_event, "null");
    return StatusBody{static_cast<std::uint16_t>(code == texts::code_locked ? 423 : 403),
                      channel_error_body(code, message)};
}

StatusBody record_refusal(platform::App& app, const Pairing& pairing, const Ask& ask, std::string_view code,
                          std::string_view message) {
    return record_refusal(app, *platform::make_default_key_store(), pairing, ask, code, message);
}

Result<void> require_unlocked(const platform::App& app) {
    if (vault_unlocked(app)) return {};
    return std::unexpected(failure(texts::code_vault_locked, texts::vault_locked));
}

std::uint64_t AgentTapNotices::shown() {
    std::lock_guard lock(mutex_);
    // Counts up before returning, so the first notice is 1 and 0 is never given out. The caller
    // keeps the number to pass to end.
    return ++count_;
}

// After shown has returned 1 and then 2, end with 1 does nothing and end with 2 emits the event
// that hides the notice.
void AgentTapNotices::end(const platform::App& app, std::uint64_t notice) {
    {
        // The lock covers just the comparison. The event is emitted after it is released, so a
        // handler that calls shown does not deadlock on this mutex.
        std::lock_guard lock(mutex_);
        if (count_ != notice) return;
    }
    (void)app.emit(texts::agent_tap_event, "null");
}

}  // namespace tavlin::agent_channel
