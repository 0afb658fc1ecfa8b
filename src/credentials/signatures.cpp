/*
 * Gets one digest signed by a vault key and prepares what goes in and comes out. A caller can hash
 * with new_digest, digest_update and digest_finish, in that order, and pass the result to
 * sign_with_vault_key, which checks its length, sends it, sits through an approval if one is asked
 * for, and accepts only an answer for that same digest. An ECDSA result can then go through
 * der_ecdsa_to_ssh to be split into its two integers. The state shared across calls is the event
 * sink, which is guarded by its own mutex.
 */
#include "credentials/signatures.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "app_base/diag.hpp"
#include "core/encoding.hpp"
#include "core/libcrypto.hpp"
#include "credentials/answers.hpp"
#include "credentials/doors.hpp"
#include "credentials/run_budget.hpp"

namespace tavlin::credentials {
namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

std::unexpected<Failure> unexpected(std::string_view message) {
    return std::unexpected(failure(texts::unexpected_answer_code, message));
}

std::mutex& sink_mutex() {
    // Allocated once and never freed, like the sink below, so an event noted while the process is
    // shutting down still finds both alive.
    static auto* m = new std::mutex();
    return *m;
}
std::function<void(std::string_view)>& sink() {
    static auto* s = new std::function<void(std::string_view)>(
        [](std::string_view name) { app_base::write_diag_line("agent ssh: " + std::string(name)); });
    return *s;
}

// Holds the client's approval-wait counter above zero while the signing waits for the person.
struct WaitingForPerson {
    std::shared_ptr<std::atomic<std::size_t>> waits;
    explicit WaitingForPerson(std::shared_ptr<std::atomic<std::size_t>> w) : waits(std::move(w)) {
        // A null counter is allowed and simply counts nothing; that happens when the ask came
        // without an approval id.
        if (waits) ++*waits;
    }
    ~WaitingForPerson() {
        if (waits) --*waits;
    }
};

}  // namespace

const std::vector<std::string_view>& signing_algorithms() {
    static const std::vector<std::string_view> names = {"ECDSA_SHA_256",
                                                        "ECDSA_SHA_384",
                                                        "RSASSA_PKCS1_V1_5_SHA_256",
                                                        "RSASSA_PSS_SHA_256",
                                                        "RSASSA_PKCS1_V1_5_SHA_512",
                                                        "RSASSA_PSS_SHA_512"};
    return names;
}

DigestLen digest_len(std::string_view algorithm) {
    DigestLen out;
    // The length is worked out even for an unknown name: "X_SHA_256" gives known false with length
    // 32. Callers therefore have to test known before they use length.
    out.known = std::ranges::find(signing_algorithms(), algorithm) != signing_algorithms().end();
    if (algorithm.ends_with("_SHA_256"))
        out.length = 32;
    else if (algorithm.ends_with("_SHA_384"))
        out.length = 48;
    else
        out.length = 64;
    return out;
}

// ---- hashing -----------------------------------------------------------------------------------

Hasher::~Hasher() {
    // A moved-from hasher holds null, so the context is freed exactly once, by whichever object
    // holds it last.
    if (ctx_) libcrypto().EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

Hasher::Hasher(Hasher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

std::optional<Hasher> new_digest(std::string_view algorithm) {
    const DigestLen len = digest_len(algorithm);
    if (!len.known) return std::nullopt;
    const EVP_MD* md = len.length == 32   ? libcrypto().EVP_sha256()
                       : len.length == 48 ? libcrypto().EVP_sha384()
                                          : libcrypto().EVP_sha512();
    EVP_MD_CTX* ctx = libcrypto().EVP_MD_CTX_new();
    if (!ctx) return std::nullopt;
    // The context has no owner until the Hasher below takes it, so a failure here has to free it
    // by hand.
    if (libcrypto().EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        libcrypto().EVP_MD_CTX_free(ctx);
        return std::nullopt;
    }
    return Hasher(ctx);
}

void digest_update(Hasher& hasher, ByteView bytes) {
    if (hasher.ctx_ && !bytes.empty())
        (void)libcrypto().EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(hasher.ctx_), bytes.data(), bytes.size());
}

// Taking the hasher by value ends its life here: the context is freed on return, on failure too. A
// caller moves its hasher in, and finishing that emptied one again gives "crypto_failed" because
// its context is null.
Result<Bytes> digest_finish(Hasher hasher) {
    // Starts with room for the longest digest OpenSSL makes and is then cut to the bytes written,
    // for example 32 for SHA-256.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (!hasher.ctx_ ||
        libcrypto().EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(hasher.ctx_), out.data(), &n) != 1)
        return std::unexpected(failure("crypto_failed", "the digest could not be made"));
    out.resize(n);
    return out;
}

// ---- signing -----------------------------------------------------------------------------------

void set_agent_event_sink(std::function<void(std::string_view)> s) {
    std::lock_guard lock(sink_mutex());
    sink() = std::move(s);
}

void note_signing_event(std::string_view name) {
    std::function<void(std::string_view)> s;
    {
        // The sink is copied under the lock and called after it is released, so a sink may note an
        // event or install another sink without deadlocking. A sink replaced in between can still
        // receive this one event.
        std::lock_guard lock(sink_mutex());
        s = sink();
    }
    if (s) s(name);
}

void withdraw_approval_quietly(ToolCalls& client, std::string_view approval_id, std::string_view reason) {
    // Without an id there is no ask to name, so nothing is sent and no failure is noted.
    if (approval_id.empty()) return;
    auto withdrawn = client.call_tool("withdraw_approval", Json{{"approval_id", std::string(approval_id)},
                                                                {"reason", std::string(reason)}});
    if (withdrawn) return;
    note_signing_event("withdraw_failed");
    app_base::write_diag_line(
        fmt::format(fmt::runtime(texts::withdraw_failed_note), reason, failure_text(withdrawn.error())));
}

// One bad entry discards the whole result. An empty array succeeds with an empty vector, so a
// caller that needs a signature has to check the count itself.
Result<std::vector<Bytes>> read_signatures(const Json& entries) {
    std::vector<Bytes> out;
    if (!entries.is_array()) return unexpected(texts::no_signature);
    for (const Json& entry : entries) {
        const Json* signature = member(entry, "signature");
        if (!signature || !signature->is_string()) return unexpected(texts::no_signature);
        auto bytes = base64_decode(signature->get_ref<const std::string&>());
        if (!bytes || bytes->empty()) return unexpected(texts::no_signature);
        out.push_back(std::move(*bytes));
    }
    return out;
}

Result<Bytes> sign_with_vault_key(CredentialClient& client, std::string_view item_id,
                                  std::string_view algorithm, ByteView digest, std::string_view label,
                                  const std::function<void(std::string_view)>& notify, bool never_wait) {
    const DigestLen len = digest_len(algorithm);
    if (!len.known) {
        std::string names;
        for (std::string_view n : signing_algorithms()) names += (names.empty() ? "" : ", ") + std::string(n);
        return std::unexpected(failure_with_message(
            texts::algorithm_not_allowed, fmt::format(fmt::runtime(texts::algorithm_is_one_of), names)));
    }
    // Refused before anything is sent: ECDSA_SHA_384 with a 32-byte digest stops here because it
    // needs 48.
    if (digest.size() != len.length)
        return std::unexpected(failure_with_message(
            texts::digest_invalid, fmt::format(fmt::runtime(texts::signs_a_digest), algorithm, len.length)));

    // The hex text is what gets sent, what the answer is matched against at the end, and, by its
    // first 8 characters, what names the digest in the notice.
    const std::string hex = hex_encode(digest);
    const Digests digests = {hex};
    Json answer = TRY(client.sign_digests(item_id, algorithm, digests, label, std::nullopt));

    if (is_true(answer, "approval_required")) {
        const Json* id = member(answer, "approval_id");
        // A missing or non-text id becomes empty, which turns off the pending text, the wait
        // counter and any withdraw further down.
        const std::string approval_id = id && id->is_string() ? id->get<std::string>() : std::string();
        if (never_wait) {
            // The withdraw comes before the return so that the person is not left with an ask
            // whose signature nobody will collect.
            withdraw_approval_quietly(client, approval_id, "cancelled");
            note_signing_event(texts::sign_would_ask);
            return std::unexpected(failure(texts::sign_would_ask, texts::sign_would_ask_message));
        }
        const Json* show = member(answer, "show");
        const std::string notice =
            fmt::format(fmt::runtime(texts::sign_notice),
                        show && show->is_string() ? show->get<std::string>() : std::string(texts::approve_it),
                        label, hex.substr(0, 8));
        if (notify) notify(notice);

        const ClientHooks hooks = client.hooks();
        std::shared_ptr<std::atomic<std::size_t>> waits;
        if (!approval_id.empty()) {
            set_pending_approval_text(hooks, notice);
            note_approval_ask(hooks, approval_id);
            waits = approval_waits_of(hooks);
        }
        // Lives until the end of this block, so the counter drops again on each return below as
        // well as on success. It has to be raised before the call that waits.
        const WaitingForPerson waiting(std::move(waits));

        const auto done = current_done_flag(hooks);
        const RunWatch call_ended = [done] { return done && !done->load(); };
        auto approved =
            client.sign_digests_approved(item_id, algorithm, digests, label, approval_id, call_ended);
        if (!approved) {
            // Once the run has ended nobody will use the signature, so its ask is withdrawn; other
            // failures are passed on without a withdraw.
            if (approved.error().code == texts::run_ended)
                withdraw_approval_quietly(client, approval_id, "agent_ended");
            return std::unexpected(approved.error());
        }
        // A second ask ends the signing with an error instead of starting another wait.
        if (is_true(*approved, "approval_required") || is_true(*approved, "approval_pending"))
            return unexpected(texts::asked_again);
        answer = std::move(*approved);
    }

    const Json* signatures = member(answer, "signatures");
    // Answers with and without approval meet here. One digest was sent, so exactly one entry must
    // come back; this also makes the index 0 and front() below valid.
    if (!signatures || !signatures->is_array() || signatures->size() != 1)
        return unexpected(texts::other_digests);
    const Json* got = member((*signatures)[0], "digest");
    // Ties the signature to the digest that was sent, so one made for other data is not handed
    // back. Case is ignored because "AB" and "ab" are the same hex byte.
    if (!got || !got->is_string() || !equal_ignoring_ascii_case(got->get_ref<const std::string&>(), hex))
        return unexpected(texts::other_digests);
    auto decoded = TRY(read_signatures(*signatures));
    return std::move(decoded.front());
}

// ---- DER -----------------------------------------------------------------------------------------

namespace {

using DerError = std::unexpected<std::string>;

// A DER length at `pos`: one byte below 0x80, or 0x81/0x82 and one or two bytes.
std::expected<std::size_t, std::string> der_length(ByteView der, std::size_t& pos) {
    // Leaves pos on the first byte after the length. The bytes 81 90 give 144, and 82 01 0A give 1
    // * 256 + 10 = 266; a first byte of 80, or of 83 and above, is refused.
    if (pos >= der.size()) return std::unexpected(std::string(texts::not_der_ecdsa));
    const std::uint8_t first = der[pos++];
    if (first < 0x80) return first;
    if (first != 0x81 && first != 0x82) return std::unexpected(std::string(texts::der_length_too_long));
    const std::size_t n = first == 0x81 ? 1 : 2;
    if (pos + n > der.size()) return std::unexpected(std::string(texts::not_der_ecdsa));
    std::size_t length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | der[pos++];
    return length;
}

}  // namespace

std::expected<EcdsaSignature, std::string> der_ecdsa_to_ssh(ByteView der) {
    // Eight bytes is the smallest form, with one-byte integers: 30 06 02 01 05 02 01 07 has total
    // 6, which from position 2 ends exactly at 8, and gives r = 05 and s = 07.
    if (der.size() < 8 || der[0] != 0x30) return DerError(std::string(texts::not_der_ecdsa));
    std::size_t pos = 1;
    const auto total = der_length(der, pos);
    if (!total) return DerError(total.error());
    if (pos + *total != der.size()) return DerError(std::string(texts::der_trailing));

    Bytes numbers[2];
    for (Bytes& number : numbers) {
        if (pos >= der.size() || der[pos] != 0x02) return DerError(std::string(texts::not_der_integer));
        ++pos;
        if (pos >= der.size()) return DerError(std::string(texts::not_der_ecdsa));
        const auto length = der_length(der, pos);
        if (!length) return DerError(length.error());
        // Refusing a zero length here is what makes reading content[0] below valid.
        if (*length == 0 || pos + *length > der.size())
            return DerError(std::string(texts::der_integer_bounds));
        ByteView content = der.subspan(pos, *length);
        pos += *length;
        // A set top bit means a negative INTEGER. A positive number that starts with such a byte
        // carries a zero in front: 02 02 00 90 passes this test and is then stripped to 90.
        if (content[0] & 0x80) return DerError(std::string(texts::not_ecdsa));
        while (!content.empty() && content[0] == 0) content = content.subspan(1);
        // A value of zero is stripped to nothing and refused, since r and s of an ECDSA signature
        // are at least 1.
        if (content.empty()) return DerError(std::string(texts::not_ecdsa));
        number.assign(content.begin(), content.end());
    }
    // The outer length already matched the input, so bytes left over here lie inside the sequence,
    // after the second integer.
    if (pos != der.size()) return DerError(std::string(texts::not_ecdsa));
    return EcdsaSignature{std::move(numbers[0]), std::move(numbers[1])};
}

}  // namespace tavlin::credentials
