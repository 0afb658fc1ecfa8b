/*
 * Answers ssh's agent protocol on a private socket with up to three kinds of key: login keys held
 * by another agent, a one-time certificate, or vault keys that Corvane signs with. An accept
 * thread checks each peer and gives it a thread of its own, where serve_frames passes listings to
 * identities_answer and signatures to answer_sign_request. What is listed and what is signed both
 * depend on the mode and on the grants Corvane reports. AgentState is shared by these threads, so
 * its caches, its first listing and its reports each have a mutex. VaultAgent::stop takes
 * everything down in a fixed order.
 */
#include "ssh/vault_agent.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "app_base/diag.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/words.hpp"
#include "credentials/signatures.hpp"
#include "ssh/agent_wire.hpp"
#include "ssh/local_socket.hpp"

namespace tavlin::ssh {
namespace {

constexpr std::uint32_t kConnectionReadSeconds = 600;
// This limit and the next count code points, not bytes: 80 characters of four bytes each make a
// comment of 320 bytes.
constexpr std::size_t kCommentLimit = 80;
constexpr std::size_t kLabelLimit = 128;

// Anything but an array holding exactly this text is false, so a missing or misshapen field in an
// answer does not read as a granted operation.
bool array_holds_text(const Json* array, std::string_view text) {
    if (array == nullptr || !array->is_array()) return false;
    return std::any_of(array->begin(), array->end(),
                       [&](const Json& v) { return v.is_string() && v == text; });
}

// A character a label or a comment may hold: no control character, no white space but the ASCII
// space.
bool label_character(char32_t cp) {
    // The second range is DEL and the C1 controls. Escape (0x1B) falls in the first, so a title
    // loses the character that starts a terminal sequence.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    return cp == U' ' || !is_unicode_space(cp);
}

// Broken UTF-8 is repaired before it is decoded, so one bad byte does not lose the whole text.
std::u32string code_points_lossy(std::string_view text) {
    return utf8_code_points(utf8_lossy(text)).value_or(std::u32string());
}

std::string utf8_of(std::u32string_view cps) {
    std::string out;
    for (char32_t cp : cps) append_utf8(out, cp);
    return out;
}

// Cuts between code points, so no UTF-8 sequence is split. A text of n characters or fewer comes
// back whole.
std::string cut_characters(std::string_view text, std::size_t n) {
    const std::u32string cps = code_points_lossy(text);
    return utf8_of(std::u32string_view(cps).substr(0, std::min(n, cps.size())));
}

// Dropped characters do not count towards the limit, which is tested against what was kept. A
// title with nothing left gets the same fixed comment as a key without a title.
std::string comment_of_title(const std::optional<std::string>& title) {
    if (!title) return std::string(texts::signing_key_comment);
    std::u32string kept;
    for (char32_t cp : code_points_lossy(*title)) {
        if (kept.size() == kCommentLimit) break;
        if (label_character(cp)) kept += cp;
    }
    if (kept.empty()) return std::string(texts::signing_key_comment);
    return utf8_of(kept);
}

// The form of std::equal with both ends compares the lengths too. With three iterators a shorter b
// would be read past its end.
bool bytes_equal(ByteView a, ByteView b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// ---- outcomes ----

Bytes refuse_signature(const AgentState& state, const Failure& failure) {
    // The reason goes to the person through the note; ssh gets only the protocol's failure
    // message, which has no room for text.
    state.note(std::string(texts::signature_refused) + failure_text(failure));
    return agent_failure_payload();
}

Bytes refuse_login(const AgentState& state, const Failure& failure) {
    state.note(std::string(texts::login_refused) + failure_text(failure));
    return agent_failure_payload();
}

// Takes no AgentState, so the reason goes to standard error and not to the run's note sink. It is
// used for requests that break the protocol or ask for a key that is not offered.
Bytes malformed(std::string_view reason) {
    const std::string line = fmt::format(fmt::runtime(texts::malformed_line), reason);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return agent_failure_payload();
}

Bytes sign_response(ByteView blob) {
    Bytes answer{kAgentSignResponse};
    put_string(answer, blob);
    return answer;
}

std::optional<std::string> granted_server_target_of(AgentState& state) {
    // Held during the call as well, so that threads listing at the same time wait for one answer
    // and do not each ask.
    std::lock_guard lock(state.granted_server_target_mutex);
    if (!state.granted_server_target_known) {
        // Set before the call: a failed one leaves no target, is remembered as such and is not
        // tried again by later listings.
        state.granted_server_target_known = true;
        if (state.server_item && state.client) {
            auto described =
                state.client->call_tool("describe_credential", Json{{"item_id", *state.server_item}});
            if (described) {
                if (auto target = granted_ssh_host(*described)) state.granted_server_target = *target;
            }
        }
    }
    return state.granted_server_target;
}

// Whether a key may be offered for the declared target, asked once per key. The caller must have
// made sure of a client and a declared target. A yes kept here is not enough to sign, as
// answer_sign_request reads the grant afresh.
bool key_offered_for_target(AgentState& state, const std::string& item_id,
                            const std::optional<std::string>& granted_server_target) {
    {
        std::lock_guard lock(state.grant_cache_mutex);
        if (auto found = state.grant_cache.find(item_id); found != state.grant_cache.end())
            return found->second;
    }
    // The lock is not held during the call, so two threads may both ask about one key; the later
    // answer replaces the earlier. A failed call is kept as no.
    bool decision = false;
    if (auto described = state.client->call_tool("describe_credential", Json{{"item_id", item_id}}))
        decision = grant_covers_host(*described, *state.declared_target, granted_server_target);
    std::lock_guard lock(state.grant_cache_mutex);
    state.grant_cache.insert_or_assign(item_id, decision);
    return decision;
}

// An SSH mpint from an unsigned big-endian number. Leading zeros go first, as the format allows no
// needless ones: 00 00 80 becomes 80, then 00 80, and is sent as 00 00 00 02 00 80. Zero becomes
// an empty string.
Bytes mpint(ByteView unsigned_bytes) {
    std::size_t skip = 0;
    while (skip < unsigned_bytes.size() && unsigned_bytes[skip] == 0) ++skip;
    ByteView digits = unsigned_bytes.subspan(skip);
    Bytes value;
    // The format is signed, so a first byte of 0x80 or more would read as a negative number
    // without this zero before it.
    if (!digits.empty() && (digits[0] & 0x80) != 0) value.push_back(0);
    value.insert(value.end(), digits.begin(), digits.end());
    return ssh_string(value);
}

}  // namespace

// ---- state -------------------------------------------------------------------------------------

AgentState::~AgentState() {
    // Takes the threads out under the lock and joins them without it. Destroying the state
    // therefore waits for reports still on their way. Those threads hold the client and copies of
    // their values but not the state, so they do not keep it alive.
    std::vector<NativeThread> threads;
    {
        std::lock_guard lock(report_threads_mutex);
        threads = std::move(report_threads);
    }
    for (NativeThread& thread : threads)
        if (thread.joinable()) thread.join();
}

// The sink is a pointer to a callable and either may be empty, in which case the line is dropped.
void AgentState::note(std::string_view line) const {
    if (note_sink && *note_sink) (*note_sink)(line);
}

// The pin is later compared as text with key_fingerprint's result, so only the "SHA256:" form is
// kept. Any other value clears an earlier pin, and check_hostbound_key then goes by known_hosts.
void set_pinned_fingerprint(AgentState& state, const std::optional<std::string>& pin) {
    if (pin && pin->starts_with("SHA256:"))
        state.pinned_fingerprint = *pin;
    else
        state.pinned_fingerprint.reset();
}

// ---- events ------------------------------------------------------------------------------------

namespace {
// Made on first use and not destroyed: connection threads are detached and may still count an
// event while the process is taking down its static objects.
std::mutex& event_mutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}
// Every use needs event_mutex held. std::less<> lets a string_view be looked up without building a
// string.
std::map<std::string, std::uint64_t, std::less<>>& event_counts() {
    static auto* counts = new std::map<std::string, std::uint64_t, std::less<>>();
    return *counts;
}
}  // namespace

void note_agent_event(std::string_view name) {
    {
        std::lock_guard lock(event_mutex());
        ++event_counts()[std::string(name)];
    }
    // "judged" is counted but not logged. The line is written after the lock is released, so slow
    // logging does not hold up other threads that count.
    if (name != "judged") app_base::write_diag_line("agent ssh: " + std::string(name));
}

std::uint64_t agent_event_count(std::string_view name) {
    std::lock_guard lock(event_mutex());
    auto found = event_counts().find(name);
    return found == event_counts().end() ? 0 : found->second;
}

// ---- grants ------------------------------------------------------------------------------------

Result<std::string> granted_ssh_host(const Json& answer) {
    // The login grant is looked at before the host, so a missing grant and an item without a host
    // give different failures. The host passes through parse_host_arg as the grants' hosts do,
    // which lets them be compared as text.
    if (array_holds_text(member(answer, "operations_granted"), "ssh_login")) {
        const auto host = text_of(answer, "ssh_host");
        if (!host || host->empty())
            return std::unexpected(failure(texts::no_ssh_service, texts::no_ssh_service_message));
        return parse_host_arg(*host);
    }
    return std::unexpected(failure(texts::no_grant, texts::no_ssh_grant_message));
}

// A grant without a status counts as live; a status text other than "granted" drops it. Grants for
// other operations are left out.
std::vector<Json> live_sign_grants(const Json& answer) {
    std::vector<Json> grants;
    const Json* all = member(answer, "grants");
    if (all == nullptr || !all->is_array()) return grants;
    for (const Json& grant : *all) {
        if (!grant.is_object() || !array_holds_text(member(grant, "operations"), "sign_digest")) continue;
        const Json* status = member(grant, "status");
        if (status != nullptr && status->is_string() && *status != "granted") continue;
        grants.push_back(grant);
    }
    return grants;
}

namespace {
// Entries that are not text or do not parse are left out. The callers read an empty result as a
// grant that names no host.
std::vector<std::string> valid_hosts_of(const Json& grant) {
    std::vector<std::string> hosts;
    const Json* list = member(grant, "hosts");
    if (list == nullptr || !list->is_array()) return hosts;
    for (const Json& entry : *list) {
        if (!entry.is_string()) continue;
        if (auto host = parse_host_arg(entry.get<std::string>())) hosts.push_back(*host);
    }
    return hosts;
}
}  // namespace

// Whether a login to the target would be signed without asking the person. approve_every_use must
// be false, and one live grant must cover the target. A grant that names hosts covers those alone;
// the server item's own host helps only a grant that names none. With a grant for "alpha" and the
// server's host "beta", "beta" is not covered.
bool grant_covers_host(const Json& answer, std::string_view target,
                       const std::optional<std::string>& granted_server_target) {
    if (!is_false(answer, "approve_every_use")) return false;
    for (const Json& grant : live_sign_grants(answer)) {
        const auto hosts = valid_hosts_of(grant);
        if (!hosts.empty()) {
            if (std::find(hosts.begin(), hosts.end(), target) != hosts.end()) return true;
        } else if (granted_server_target && *granted_server_target == target) {
            return true;
        }
    }
    return false;
}

// Whether the login is allowed at all, even if the person must still be asked, so it is wider than
// grant_covers_host. The server item's own host passes as soon as any live sign grant exists: with
// a grant for "alpha" and the server's host "beta", a login to "beta" passes here though
// grant_covers_host says no.
Result<void> check_login_host_grant(const Json& answer, std::string_view target,
                                    const std::optional<std::string>& granted_server_target) {
    const auto grants = live_sign_grants(answer);
    if (grants.empty()) return std::unexpected(failure(texts::no_grant, texts::no_sign_grant_message));
    if (granted_server_target && *granted_server_target == target) return {};
    std::vector<std::string> hosts;
    for (const Json& grant : grants) {
        auto more = valid_hosts_of(grant);
        hosts.insert(hosts.end(), more.begin(), more.end());
    }
    // The hosts of all grants are pooled, so this holds only when no grant names one. The login
    // may then go on if the person approves every use, since that approval decides about the host.
    if (hosts.empty()) {
        if (is_true(answer, "approve_every_use")) return {};
        return std::unexpected(failure_with_message(
            texts::host_not_granted, fmt::format(fmt::runtime(texts::grant_names_no_host), target)));
    }
    if (std::find(hosts.begin(), hosts.end(), target) != hosts.end()) return {};
    return std::unexpected(failure_with_message(
        texts::host_not_granted, fmt::format(fmt::runtime(texts::grant_does_not_name), target)));
}

// No host is compared: an SSHSIG signature covers a file or a git object and belongs to no login.
Result<void> check_sshsig_grant(const Json& answer) {
    if (live_sign_grants(answer).empty())
        return std::unexpected(failure(texts::no_grant, texts::no_sign_grant_message));
    return {};
}

Result<void> refuse_sign_would_ask(AgentState& state, const Json& answer,
                                   const std::optional<std::string>& target,
                                   const std::optional<std::string>& granted_server_target) {
    // A login needs a grant that covers its target; an SSHSIG request, which comes without a
    // target, needs only approve_every_use to be false.
    const bool without_asking = target ? grant_covers_host(answer, *target, granted_server_target)
                                       : is_false(answer, "approve_every_use");
    if (without_asking) return {};
    // Only the two modes that rely on grants given beforehand refuse here. In the others the
    // request goes on and the person may be asked.
    if (state.mode != AgentMode::offer_granted && state.mode != AgentMode::require_granted) return {};
    note_agent_event(texts::sign_would_ask);
    start_refusal_report(state, texts::sign_would_ask, text_of(answer, "item_id"));
    return std::unexpected(failure(texts::sign_would_ask, texts::sign_would_ask_message));
}

// ---- identities --------------------------------------------------------------------------------

Result<std::vector<AgentIdentity>> list_agent_identities(AgentState& state) {
    std::vector<AgentIdentity> identities;
    // A certificate stands alone: no vault key is listed beside it, whatever the mode, and Corvane
    // is not asked.
    if (state.certificate) {
        identities.push_back({state.certificate->item_id, state.certificate->comment,
                              state.certificate->key_type, state.certificate->certificate_blob});
        return identities;
    }
    if (state.mode == AgentMode::login_only) return identities;
    std::optional<std::string> granted_server_target;
    if (state.mode == AgentMode::offer_granted || state.mode == AgentMode::require_granted)
        granted_server_target = granted_server_target_of(state);
    if (!state.client) return identities;

    const Json answer = TRY(state.client->call_tool("list_credentials", Json{{"type", "signing_key"}}));
    bool counted_without_grant = false;
    const Json* items = member(answer, "items");
    if (items != nullptr && items->is_array()) {
        for (const Json& item : *items) {
            if (!item.is_object() || text_of(item, "type") != "signing_key") continue;
            if (state.key_item && text_of(item, "item_id") != *state.key_item) continue;
            // Such a key is not offered, but it is remembered so that an empty listing can be
            // explained to the person below.
            if (!array_holds_text(member(item, "operations_granted"), "sign_digest")) {
                counted_without_grant = true;
                continue;
            }
            const auto line = text_of(item, "public_key_openssh");
            if (!line) continue;
            // A key without a state counts as enabled; only a state text other than "enabled"
            // leaves it out.
            if (const Json* key_state = member(item, "key_state");
                key_state != nullptr && key_state->is_string() && *key_state != "enabled")
                continue;
            const auto words = split_words(*line);
            if (words.size() < 2) continue;
            const std::string_view algorithm = words[0];
            // These are the types agent_signature_algorithm can sign with. Offering another would
            // let ssh choose a key whose signature is then refused.
            if (algorithm != "ecdsa-sha2-nistp256" && algorithm != "ecdsa-sha2-nistp384" &&
                algorithm != "ssh-rsa")
                continue;
            auto blob = base64_decode(words[1]);
            // The blob names its own type at the start. It must agree with the line's first word,
            // because ssh goes by the blob while the signature algorithm is later chosen from the
            // word.
            if (!blob || !begins_with_ssh_string(*blob, algorithm)) continue;
            const auto item_id = text_of(item, "item_id");
            if (!item_id) continue;
            AgentIdentity identity{*item_id, comment_of_title(text_of(item, "title")), std::string(algorithm),
                                   std::move(*blob)};
            // Interactive mode offers each key that got this far, as the person can be asked. The
            // other modes need a grant that covers the declared target, and with no target
            // declared they offer nothing.
            bool offered = state.mode == AgentMode::interactive;
            if (!offered && state.declared_target)
                offered = key_offered_for_target(state, *item_id, granted_server_target);
            if (offered) identities.push_back(std::move(identity));
        }
    }
    // exchange comes last, so the flag is used up only when the note is really due, and two
    // threads listing at once give it one time.
    if (identities.empty() && counted_without_grant && !state.grant_notice_given.exchange(true))
        state.note(texts::no_sign_grant_note);
    return identities;
}

// Waits for the listing begun at the start, if one is running, and hands it out once. Later calls
// find nothing and list afresh, so a change in grants or keys is not hidden by an old listing.
std::optional<Result<std::vector<AgentIdentity>>> take_first_listing(AgentState& state) {
    std::unique_lock lock(state.first_listing_mutex);
    state.first_listing_done.wait(lock, [&] { return !state.first_listing_running; });
    return std::exchange(state.first_listing, std::nullopt);
}

// The pointer leads into the caller's vector and is good only as long as that is.
const AgentIdentity* find_agent_identity(const std::vector<AgentIdentity>& identities, ByteView key_blob) {
    for (const AgentIdentity& identity : identities)
        if (bytes_equal(identity.key_blob, key_blob)) return &identity;
    return nullptr;
}

// Joins the login keys of the other agent and the vault's keys in one answer. The comment of a
// vault key carries its item id, so that keys with the same title can be told apart.
Bytes identities_answer(AgentState& state) {
    struct Entry {
        Bytes blob;
        std::string comment;
    };
    std::vector<Entry> login_entries;
    if (state.key_agent)
        for (const KeyAgentIdentity& identity : state.key_agent->identities)
            login_entries.push_back({identity.key_blob, std::string(texts::login_key_comment)});

    std::vector<Entry> vault_entries;
    // With only the login key wanted, the vault is not asked, which saves ssh the wait.
    const bool login_alone =
        state.key_agent && state.key_agent->login_key_only.load() && !login_entries.empty();
    if (!login_alone) {
        std::optional<Result<std::vector<AgentIdentity>>> kept = take_first_listing(state);
        Result<std::vector<AgentIdentity>> listed = kept ? std::move(*kept) : list_agent_identities(state);
        if (!listed) {
            // A failed vault listing is refused only when there is nothing else to offer. With a
            // login key at hand the error is passed over, and that key can still log in.
            if (login_entries.empty()) return refuse_signature(state, listed.error());
        } else {
            for (AgentIdentity& identity : *listed)
                vault_entries.push_back({std::move(identity.key_blob),
                                         fmt::format("{} (tavlin {})", identity.comment, identity.item_id)});
        }
    }

    // ssh tries the keys in the order it gets them and a server accepts only so many failed tries,
    // so the order can decide whether a login works.
    std::vector<Entry>& first = state.login_key_first ? login_entries : vault_entries;
    std::vector<Entry>& second = state.login_key_first ? vault_entries : login_entries;
    Bytes answer{kAgentIdentitiesAnswer};
    // The count stands before the entries, so both lists have to be complete before the answer is
    // begun.
    put_u32(answer, static_cast<std::uint32_t>(first.size() + second.size()));
    for (const auto* group : {&first, &second}) {
        for (const Entry& entry : *group) {
            put_string(answer, entry.blob);
            put_string(answer, entry.comment);
        }
    }
    return answer;
}

// ---- signatures --------------------------------------------------------------------------------

std::optional<SignatureAlgorithm> agent_signature_algorithm(std::string_view key_algorithm,
                                                            std::uint32_t flags) {
    if (key_algorithm == "ecdsa-sha2-nistp256")
        return SignatureAlgorithm{"ecdsa-sha2-nistp256", "ECDSA_SHA_256"};
    if (key_algorithm == "ecdsa-sha2-nistp384")
        return SignatureAlgorithm{"ecdsa-sha2-nistp384", "ECDSA_SHA_384"};
    // The flags matter for RSA only. SHA-512 wins when both are set. With neither, ssh asks for
    // the old SHA-1 signature, for which there is no algorithm here.
    if (key_algorithm == "ssh-rsa") {
        if (flags & kRsaSha512Flag) return SignatureAlgorithm{"rsa-sha2-512", "RSASSA_PKCS1_V1_5_SHA_512"};
        if (flags & kRsaSha256Flag) return SignatureAlgorithm{"rsa-sha2-256", "RSASSA_PKCS1_V1_5_SHA_256"};
    }
    return std::nullopt;
}

// Takes apart the data of an SSHSIG signature: the letters SSHSIG, then four strings: the
// namespace, a reserved field, the hash name and the hash of the message. Only the namespaces
// "git" and "file" are taken.
std::expected<SshsigRequest, std::string> parse_sshsig_request(ByteView data) {
    auto fail = [](std::string_view reason) { return std::unexpected(std::string(reason)); };
    if (data.size() < 6 || text_view(data.subspan(0, 6)) != "SSHSIG") return fail(texts::not_sshsig);
    WireReader reader(data.subspan(6));
    auto name_space = reader.string();
    // Each read happens only if the one before it worked, so a message at the end proves that all
    // four are there and may be read below.
    auto reserved = name_space ? reader.string() : std::nullopt;
    auto hash = reserved ? reader.string() : std::nullopt;
    auto message = hash ? reader.string() : std::nullopt;
    if (!message) return fail(texts::truncated_string);
    if (!reader.at_end()) return fail(texts::sshsig_trailing);
    if (!reserved->empty()) return fail(texts::sshsig_reserved);
    if (!utf8_valid(text_view(*name_space))) return fail(texts::namespace_not_text);
    if (text_view(*name_space) != "git" && text_view(*name_space) != "file")
        return fail(texts::namespace_not_signed);
    if (!utf8_valid(text_view(*hash))) return fail(texts::hash_not_text);
    std::size_t length = 0;
    if (text_view(*hash) == "sha256")
        length = 32;
    else if (text_view(*hash) == "sha512")
        length = 64;
    else
        return fail(texts::hash_not_taken);
    // The hash must have the full length of the algorithm it names, 32 bytes for sha256 and 64 for
    // sha512.
    if (message->size() != length) return fail(texts::hash_wrong_length);
    return SshsigRequest{to_string(*name_space), to_string(*hash), Bytes(message->begin(), message->end())};
}

// The label of a login, in the form "ssh: user@host". Any "@" in the user name is dropped, so that
// name cannot look like a host: "root@alpha" on "beta" becomes "ssh: rootalpha@beta". A name with
// nothing left is shown as "?".
std::string login_sign_label(std::string_view user, std::string_view target) {
    std::u32string kept;
    for (char32_t cp : code_points_lossy(user))
        if (label_character(cp) && cp != U'@') kept += cp;
    if (kept.empty()) kept = U"?";
    const std::size_t n = utf8_length(fmt::format("ssh: @{}", target));
    // When the label is too long the user name gives way, not the host. For the target "beta" the
    // fixed part "ssh: @beta" has 10 characters, so 118 remain for the user. If the target alone
    // fills the limit, one character of the user stays and the last cut shortens the end.
    const std::size_t allowed = n < kLabelLimit ? kLabelLimit - n : 1;
    if (kept.size() > allowed) kept.resize(allowed);
    return cut_characters(fmt::format("ssh: {}@{}", utf8_of(kept), target), kLabelLimit);
}

std::string sshsig_sign_label(const SshsigRequest& request) {
    // Sixteen hex digits are the first 8 bytes of the hash, enough to tell requests apart on a
    // small screen.
    const std::string hash_hex = hex_encode(request.message_hash).substr(0, 16);
    return cut_characters(
        fmt::format("sshsig {}: {} {}", request.name_space, request.hash_algorithm, hash_hex), kLabelLimit);
}

// The signing algorithm picks the hash. No result means that the algorithm is unknown or hashing
// failed.
std::optional<Bytes> digest_of(std::string_view corvane_algorithm, ByteView data) {
    auto hasher = credentials::new_digest(corvane_algorithm);
    if (!hasher) return std::nullopt;
    credentials::digest_update(*hasher, data);
    auto digest = credentials::digest_finish(std::move(*hasher));
    if (!digest) return std::nullopt;
    return std::move(*digest);
}

// Wraps a signature the way SSH sends it: the algorithm's name, then the signature as a string. An
// ECDSA signature arrives as DER and goes out as two mpints inside that string, so it has a length
// around the pair and one for each number. Other signatures go in as they are.
std::expected<Bytes, std::string> ssh_signature_blob(std::string_view ssh_name, ByteView signature) {
    Bytes blob = ssh_string(ssh_name);
    if (ssh_name == "ecdsa-sha2-nistp256" || ssh_name == "ecdsa-sha2-nistp384") {
        auto pair = credentials::der_ecdsa_to_ssh(signature);
        if (!pair) return std::unexpected(pair.error());
        Bytes inner = mpint(pair->r);
        const Bytes s = mpint(pair->s);
        inner.insert(inner.end(), s.begin(), s.end());
        put_string(blob, inner);
        return blob;
    }
    put_string(blob, signature);
    return blob;
}

// ---- host keys ---------------------------------------------------------------------------------

Result<void> check_known_host_key(const AgentState& state, std::string_view target, ByteView host_key) {
    const auto entries = TRY(known_hosts_lookup(state.known_hosts, target));
    bool any_plain = false;
    bool plain_holds = false;
    // A pass of its own over all entries, so that a revoked key is refused even when a plain line
    // with the same key stands before it.
    for (const KnownHostEntry& entry : entries) {
        if (entry.marker == "@revoked" && bytes_equal(entry.key_blob, host_key))
            return std::unexpected(failure_with_message(
                texts::host_key_revoked, fmt::format(fmt::runtime(texts::host_key_revoked_message), target)));
    }
    for (const KnownHostEntry& entry : entries) {
        // Entries with a marker, such as a certificate authority, say nothing about this plain key
        // and do not make the host count as known.
        if (entry.marker) continue;
        any_plain = true;
        if (bytes_equal(entry.key_blob, host_key)) plain_holds = true;
    }
    // One match is enough, since a host may have several lines, one for each key type. Without a
    // match any_plain tells a host known by other keys (mismatch) from one not known at all.
    if (plain_holds) return {};
    if (any_plain)
        return std::unexpected(failure_with_message(
            texts::host_key_mismatch, fmt::format(fmt::runtime(texts::host_key_mismatch_known), target)));
    return std::unexpected(failure_with_message(
        texts::host_key_unknown, fmt::format(fmt::runtime(texts::host_key_unknown_message), target,
                                             key_fingerprint(host_key), texts::only_person_trusts)));
}

// A pinned fingerprint goes before known_hosts: a key that differs from it is refused even if
// known_hosts has it.
Result<void> check_hostbound_key(const AgentState& state, std::string_view target, ByteView host_key) {
    if (!state.pinned_fingerprint) return check_known_host_key(state, target, host_key);
    const std::string presented = key_fingerprint(host_key);
    if (presented != *state.pinned_fingerprint)
        return std::unexpected(
            failure_with_message(texts::host_key_mismatch,
                                 fmt::format(fmt::runtime(texts::host_key_mismatch_pinned), target, presented,
                                             *state.pinned_fingerprint, texts::only_person_trusts)));
    // Of known_hosts only a revocation still counts once the pin has matched. A host that is
    // missing there, or listed with another key, does not overrule the pin.
    auto known = check_known_host_key(state, target, host_key);
    if (!known && known.error().code == texts::host_key_revoked) return known;
    return {};
}

// ---- refusal reports ---------------------------------------------------------------------------

void start_refusal_report(AgentState& state, std::string_view code,
                          const std::optional<std::string>& key_item) {
    if (!state.server_item || state.mode == AgentMode::interactive || !state.client) return;
    {
        std::lock_guard lock(state.reported_mutex);
        // insert tells whether the code was new, so each code is reported at most once per state,
        // even when ssh tries again or two connections are refused together.
        if (!state.reported_codes.insert(std::string(code)).second) return;
    }
    // Sent from a thread of its own so that ssh gets its refusal without waiting for Corvane.
    auto thread = start_thread(
        "tavlin-refusal-report", 0,
        [client = state.client, server = *state.server_item, code = std::string(code), key_item]() {
            auto reported = client->report_sign_in_refused(server, code, key_item);
            if (!reported) {
                note_agent_event("refusal_report_not_recorded");
                app_base::write_diag_line(fmt::format(fmt::runtime(texts::report_not_recorded), code,
                                                      failure_text(reported.error())));
            }
        });
    if (!thread) {
        note_agent_event("refusal_report_not_recorded");
        return;
    }
    // Kept so that the state's destructor can join it; otherwise the run could end before the
    // report is out.
    std::lock_guard lock(state.report_threads_mutex);
    state.report_threads.push_back(std::move(*thread));
}

// ---- sign requests -----------------------------------------------------------------------------

namespace {

// Passes a login's signature request on to the agent that holds the key. The data is read first,
// so that the key signs only a login request that names this same key and, where the server's key
// is part of it, a server that passes check_hostbound_key.
Bytes sign_with_login_key(AgentState& state, ByteView key_blob, ByteView data, std::uint32_t flags) {
    if (!state.declared_target)
        return refuse_login(state, failure(texts::login_not_declared, texts::login_key_own_server));
    if (data.size() > 5 && text_view(data.subspan(0, 6)) == "SSHSIG")
        return refuse_signature(state, failure(texts::key_login_only, texts::key_login_only_message));
    auto userauth = read_userauth_request(data);
    if (!userauth) return malformed(userauth.error());
    if (!bytes_equal(userauth->key_blob, key_blob)) return malformed(texts::userauth_other_key);
    if (userauth->host_key) {
        if (auto checked = check_hostbound_key(state, *state.declared_target, *userauth->host_key); !checked)
            return refuse_login(state, checked.error());
    }
    Bytes request{kAgentSignRequest};
    put_string(request, key_blob);
    put_string(request, data);
    put_u32(request, flags);
    auto reply = key_agent_request(*state.key_agent, request);
    // The reply goes to ssh unchanged, so it must already be a signature answer; a failure or an
    // empty reply becomes a refusal the person can read.
    if (!reply || reply->empty() || (*reply)[0] != kAgentSignResponse)
        return refuse_login(state, failure(texts::key_refused, texts::key_refused_message));
    // A run without a client has no sign-in to confirm and goes straight on.
    if (auto confirmed = state.client ? state.client->confirm_sign_in() : Result<void>(); !confirmed)
        return refuse_signature(state, confirmed.error());
    return std::move(*reply);
}

Bytes sign_with_certificate(AgentState& state, ByteView key_blob, ByteView data) {
    if (!state.declared_target) return malformed(texts::certificate_needs_host);
    auto userauth = read_userauth_request(data);
    if (!userauth) return malformed(userauth.error());
    // The blob in the signed data has to be the certificate itself and the algorithm the
    // certificate's type, or the server would reject the signature.
    if (!bytes_equal(userauth->key_blob, key_blob) || userauth->algorithm != texts::certificate_type)
        return malformed(texts::userauth_other_key_or_algorithm);
    if (userauth->host_key) {
        if (auto checked = check_hostbound_key(state, *state.declared_target, *userauth->host_key); !checked)
            return refuse_login(state, checked.error());
    }
    auto signature = sign_with_one_time_key(state.certificate->key, data);
    if (!signature) return refuse_signature(state, signature.error());
    // Confirmed after the signature is made but before it is handed out, so a failure here means
    // ssh gets none.
    if (auto confirmed = state.client ? state.client->confirm_sign_in() : Result<void>(); !confirmed)
        return refuse_signature(state, confirmed.error());
    // The signature comes from the plain key behind the certificate, so it carries the name
    // "ssh-ed25519" and not the certificate's type.
    auto blob = ssh_signature_blob("ssh-ed25519", *signature);
    if (!blob) return malformed(blob.error());
    return sign_response(*blob);
}

}  // namespace

// Decides who signs: first a login key of the other agent, then the certificate, then a vault key.
// For a vault key the grants are read and checked before sign_with_vault_key, so a request they
// rule out does not reach the person as a question.
Bytes answer_sign_request(AgentState& state, ByteView request) {
    WireReader reader(request);
    auto key_blob = reader.string();
    if (!key_blob) return malformed(texts::truncated_string);
    auto data = reader.string();
    if (!data) return malformed(texts::truncated_string);
    auto flags = reader.u32();
    if (!flags) return malformed(texts::truncated_number);
    if (!reader.at_end()) return malformed(texts::malformed_sign_request);

    if (state.key_agent) {
        const auto& login_keys = state.key_agent->identities;
        const bool login_key = std::any_of(
            login_keys.begin(), login_keys.end(),
            [&](const KeyAgentIdentity& identity) { return bytes_equal(identity.key_blob, *key_blob); });
        if (login_key) return sign_with_login_key(state, *key_blob, *data, *flags);
        if (state.key_agent->login_key_only.load())
            return refuse_signature(state, failure(texts::key_item_only, texts::key_item_only_message));
    }

    if (state.mode == AgentMode::login_only && !state.certificate) {
        note_agent_event(texts::vault_identity_not_offered);
        start_refusal_report(state, texts::vault_identity_not_offered, std::nullopt);
        return refuse_signature(
            state, failure(texts::vault_identity_not_offered, texts::vault_identity_not_offered_message));
    }

    // Listed again for each signature, so that a key is signed with only if this agent would offer
    // it now. A blob that ssh has from elsewhere is turned away.
    auto listed = list_agent_identities(state);
    if (!listed) return refuse_signature(state, listed.error());
    const AgentIdentity* found = find_agent_identity(*listed, *key_blob);
    if (found == nullptr) return malformed(texts::key_not_offered);
    const AgentIdentity identity = *found;

    if (state.certificate) return sign_with_certificate(state, *key_blob, *data);

    const auto algorithm = agent_signature_algorithm(identity.algorithm, *flags);
    if (!algorithm)
        return refuse_signature(state,
                                failure(texts::algorithm_not_allowed, texts::algorithm_not_allowed_message));

    std::string label;
    // The two kinds cannot be confused: a login request begins with the four length bytes of its
    // session id, and these letters read as a length would be more than a billion.
    const bool sshsig = data->size() >= 6 && text_view(data->subspan(0, 6)) == "SSHSIG";
    if (!sshsig) {
        if (!state.declared_target)
            return refuse_login(state, failure(texts::login_not_declared, texts::sshsig_only_message));
        auto userauth = read_userauth_request(*data);
        if (!userauth) return malformed(userauth.error());
        // The server goes by the algorithm named inside the signed data. It must match the one
        // chosen from the flags, or the signature would be made with another hash than the server
        // checks.
        if (!bytes_equal(userauth->key_blob, *key_blob) || userauth->algorithm != algorithm->ssh_name)
            return malformed(texts::userauth_other_key_or_algorithm);
        if (userauth->host_key) {
            if (auto checked = check_hostbound_key(state, *state.declared_target, *userauth->host_key);
                !checked)
                return refuse_login(state, checked.error());
        }
        std::optional<std::string> granted_server_target;
        // Asked anew and not taken from granted_server_target_of, so that the signature goes by
        // the grant as it is now. Unlike in a listing, a failure here ends the request.
        if (state.server_item) {
            auto server =
                state.client->call_tool("describe_credential", Json{{"item_id", *state.server_item}});
            if (!server) return refuse_signature(state, server.error());
            auto target = granted_ssh_host(*server);
            if (!target) return refuse_login(state, target.error());
            granted_server_target = *target;
        }
        auto described = state.client->call_tool("describe_credential", Json{{"item_id", identity.item_id}});
        if (!described) return refuse_signature(state, described.error());
        if (auto granted = check_login_host_grant(*described, *state.declared_target, granted_server_target);
            !granted)
            return refuse_login(state, granted.error());
        // The check above says whether the login is allowed; this one says whether it would bring
        // up a question in a mode that must not ask.
        if (auto asks =
                refuse_sign_would_ask(state, *described, state.declared_target, granted_server_target);
            !asks)
            return refuse_login(state, asks.error());
        label = login_sign_label(userauth->user, *state.declared_target);
    } else {
        auto parsed = parse_sshsig_request(*data);
        if (!parsed) {
            // A well-formed request for a namespace this agent does not sign gets a refusal with
            // its reason; other parse failures count as malformed.
            if (parsed.error() == texts::namespace_not_signed)
                return refuse_signature(state, failure(texts::sshsig_namespace_not_allowed,
                                                       texts::sshsig_namespace_not_allowed_message));
            return malformed(parsed.error());
        }
        auto described = state.client->call_tool("describe_credential", Json{{"item_id", identity.item_id}});
        if (!described) return refuse_signature(state, described.error());
        if (auto granted = check_sshsig_grant(*described); !granted)
            return refuse_signature(state, granted.error());
        if (auto asks = refuse_sign_would_ask(state, *described, std::nullopt, std::nullopt); !asks)
            return refuse_signature(state, asks.error());
        label = sshsig_sign_label(*parsed);
    }

    // The hash covers the whole data, not the message hash inside it. An SSHSIG request holding a
    // 64-byte sha512 hash, signed with ECDSA_SHA_256, still sends a 32-byte digest.
    auto digest = digest_of(algorithm->corvane_name, *data);
    if (!digest) return malformed(texts::no_digest);

    // Starts as an error only because it must be declared outside the block that holds the lock.
    Result<std::vector<Bytes>> signed_digests = std::unexpected(Failure{});
    {
        // One signature at a time for the whole state, so the person gets approval questions one
        // after another.
        std::lock_guard lock(state.sign_lock);
        const NoteSink sink = state.note_sink;
        signed_digests = state.client->sign_with_vault_key(
            identity.item_id, algorithm->corvane_name, {*digest}, label,
            [sink](std::string_view line) {
                if (sink && *sink) (*sink)(line);
            },
            state.mode >= AgentMode::interactive);
    }
    if (!signed_digests) {
        // Corvane can still answer that it would ask, for instance when a grant changed after the
        // checks above. This is reported like the local refusal, and the set of reported codes
        // keeps it from going out twice.
        if (signed_digests.error().code == texts::sign_would_ask)
            start_refusal_report(state, texts::sign_would_ask, identity.item_id);
        return refuse_signature(state, signed_digests.error());
    }
    if (signed_digests->empty())
        return refuse_signature(state, failure(texts::unexpected_answer, "Corvane signed nothing"));
    if (auto confirmed = state.client->confirm_sign_in(); !confirmed)
        return refuse_signature(state, confirmed.error());
    auto blob = ssh_signature_blob(algorithm->ssh_name, signed_digests->front());
    if (!blob) return malformed(blob.error());
    return sign_response(*blob);
}

// ---- the agent's socket ------------------------------------------------------------------------

namespace {

// Reads framed requests until the peer goes, a length is out of range or 600 s pass in silence.
void serve_frames(AgentState& state, int fd) {
    (void)sys::set_receive_timeout(fd, std::chrono::seconds(kConnectionReadSeconds));
    for (;;) {
        auto request = read_frame(fd);
        if (!request) return;
        Bytes answer;
        // A listing is the type byte alone. Other types, and a listing with bytes after it, get
        // the failure answer, and the connection stays open for the next request.
        if (request->size() == 1 && (*request)[0] == kAgentRequestIdentities)
            answer = identities_answer(state);
        else if ((*request)[0] == kAgentSignRequest)
            answer = answer_sign_request(state, ByteView(*request).subspan(1));
        else
            answer = agent_failure_payload();
        if (!write_frame(fd, answer)) return;
    }
}

}  // namespace

// Every connection is listed while it is served; the stop shuts each one down, which ends its
// thread's wait for the next request and fails any answer still to come. A descriptor leaves the
// list before it is closed, so the stop never touches a number that another file took since.
struct LiveConnections {
    std::mutex mutex;
    // Set under the same mutex that add takes, so a connection that comes in during the stop is
    // either shut down by stop_all or turned away by add.
    bool stopped = false;
    // Connections are known by a number that is not used again, as the system gives a closed
    // descriptor's number to the next file.
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, int> open;
    // Shared by both kinds of refused peer, so one run gives a single note however many strangers
    // connect.
    std::atomic<bool> refusal_noted{false};

    std::optional<std::uint64_t> add(int fd) {
        std::lock_guard lock(mutex);
        if (stopped) return std::nullopt;
        open.emplace(next_id, fd);
        return next_id++;
    }
    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex);
        open.erase(id);
    }
    void stop_all() {
        std::lock_guard lock(mutex);
        stopped = true;
        // Shut down and not closed: the descriptor belongs to its serving thread, which wakes from
        // its read and closes it.
        for (const auto& [id, fd] : open) ::shutdown(fd, SHUT_RDWR);
    }
};

namespace {

// A connection of the run's own processes gets a thread of its own; any other is closed unread.
void take_agent_connection(const std::shared_ptr<AgentState>& state,
                           const std::shared_ptr<LiveConnections>& live, const platform::RunPeerCheck& peers,
                           sys::Fd connection) {
    const platform::RunPeerSeen peer = peers(connection.get());
    // Decided before a byte is read. A verdict other than the two named below closes the
    // connection without a note.
    if (peer.verdict != platform::RunPeer::in_run) {
        if (peer.verdict == platform::RunPeer::outside_run && !live->refusal_noted.exchange(true))
            state->note(fmt::format(fmt::runtime(texts::agent_peer_refused), peer.pid.value_or(0)));
        if (peer.verdict == platform::RunPeer::traced && !live->refusal_noted.exchange(true))
            state->note(fmt::format(fmt::runtime(texts::agent_peer_traced), peer.pid.value_or(0)));
        return;
    }
    // Listed before its thread starts, so that a stop in between still finds it. No id means the
    // stop has already run, and the connection closes on return.
    const auto id = live->add(connection.get());
    if (!id) return;
    auto served = start_thread("tavlin-ssh-agent-conn", 0,
                               [state, live, id = *id, connection = std::move(connection)]() mutable {
                                   serve_frames(*state, connection.get());
                                   live->remove(id);
                               });
    if (!served) {
        live->remove(*id);
        return;
    }
    // Not joined: a request may wait on Corvane (the person's approval) after the run has ended,
    // and the run must not wait for it; its connection is shut down by then, so it answers nobody.
    served->detach();
}

// The identities answer would ask Corvane for the vault's signing keys, and no listing is kept yet.
bool lists_on_start(AgentState& state) {
    if (!state.list_on_start || state.certificate || state.mode == AgentMode::login_only || !state.client)
        return false;
    // The same condition as login_alone in identities_answer: a listing begun here would not be
    // used.
    if (state.key_agent && state.key_agent->login_key_only.load() && !state.key_agent->identities.empty())
        return false;
    std::lock_guard lock(state.first_listing_mutex);
    return !state.first_listing && !state.first_listing_running;
}

}  // namespace

std::shared_ptr<std::atomic<bool>> new_stop_flag() {
    return std::make_shared<std::atomic<bool>>(false);
}

VaultAgent::~VaultAgent() {
    stop();
}

// The order matters. The flag goes up first so that the woken accept loop sees it, and that thread
// ends before the open connections are shut down. The listener closes only when nobody accepts on
// it, and the socket goes before the folder that holds it. An agent that start_vault_agent gave up
// halfway also comes through here, hence the tests for parts that were not made.
void VaultAgent::stop() {
    if (stop_) stop_->store(true);
    if (thread_.joinable()) {
        wake_accept_loop(socket_path_);
        thread_.join();
    }
    if (connections_) connections_->stop_all();
    // This can wait for a call to Corvane that is still running.
    if (listing_thread_.joinable()) listing_thread_.join();
    (void)listener_.close();
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
    remove_private_dir(dir_);
}

// Builds the agent step by step. On an early return the half-built agent is destroyed, and its
// stop removes what was made up to then. A flag given by the caller is shared, so the caller can
// end the accept loop too.
sys::IoResult<std::unique_ptr<VaultAgent>> start_vault_agent(std::shared_ptr<AgentState> state,
                                                             std::shared_ptr<std::atomic<bool>> stop,
                                                             platform::RunPeerCheck peers) {
    std::unique_ptr<VaultAgent> agent(new VaultAgent());
    agent->connections_ = std::make_shared<LiveConnections>();
    agent->stop_ = stop ? std::move(stop) : new_stop_flag();
    auto dir = make_private_dir_of_kind("ssh");
    if (!dir) return std::unexpected(io_error_from_errno(EIO));
    agent->dir_ = std::move(*dir);
    agent->socket_path_ = agent->dir_.path() / "agent.sock";
    auto listener = listen_private_socket(agent->socket_path_);
    if (!listener) return std::unexpected(listener.error());
    agent->listener_ = std::move(*listener);
    // The default check is made only here because it needs the socket's path, which did not exist
    // before.
    if (!peers) {
        peers = [tree = platform::RunTree{agent->socket_path_.string(), std::nullopt}](int fd) {
            return platform::check_run_peer(fd, tree);
        };
    }
    // The thread gets the bare number. It stays valid because stop joins the thread before it
    // closes the listener.
    const int listener_fd = agent->listener_.get();
    auto thread = start_thread(
        "tavlin-ssh-agent", 0,
        [listener_fd, flag = agent->stop_, state, live = agent->connections_, peers = std::move(peers)]() {
            accept_until_stopped(listener_fd, *flag, kAcceptPause, [&](sys::Fd connection) {
                take_agent_connection(state, live, peers, std::move(connection));
            });
        });
    if (!thread) return std::unexpected(io_error_from_errno(EAGAIN));
    agent->thread_ = std::move(*thread);
    if (lists_on_start(*state)) {
        {
            // Set before the thread starts, so that a request arriving in between waits for this
            // listing and does not ask Corvane a second time.
            std::lock_guard lock(state->first_listing_mutex);
            state->first_listing_running = true;
        }
        auto listing = start_thread("tavlin-ssh-list", 0, [state]() {
            // Done without the lock, since the call may take long; only storing the result needs
            // it. An error is stored as well and goes to the first request, and the one after
            // lists anew.
            Result<std::vector<AgentIdentity>> listed = list_agent_identities(*state);
            std::lock_guard lock(state->first_listing_mutex);
            state->first_listing = std::move(listed);
            state->first_listing_running = false;
            state->first_listing_done.notify_all();
        });
        if (listing) {
            agent->listing_thread_ = std::move(*listing);
        } else {
            // ssh's first request lists for itself.
            std::lock_guard lock(state->first_listing_mutex);
            state->first_listing_running = false;
        }
    }
    return agent;
}

Failure vault_agent_start_failure() {
    return failure(texts::socket_unavailable, texts::agent_socket_not_opened);
}

// Changes a prepared state just before its agent starts. The count must be 1: with no other holder
// no thread can be reading the fields, so they are set without a lock.
Result<std::shared_ptr<AgentState>> take_agent_state(std::shared_ptr<AgentState> state, LoginKeyOrder order,
                                                     std::shared_ptr<KeyAgent> key_agent, AgentMode mode,
                                                     bool run_approved) {
    if (!state || state.use_count() != 1)
        return std::unexpected(failure(texts::socket_unavailable, texts::agent_not_prepared));
    // With as_planned the state keeps its own key agent and order, and the key_agent given here is
    // not used.
    if (order != LoginKeyOrder::as_planned) {
        state->login_key_first = order == LoginKeyOrder::first;
        state->key_agent = std::move(key_agent);
    }
    state->run_approved = run_approved;
    state->mode = mode;
    return state;
}

}  // namespace tavlin::ssh
