/*
 * Follows a device key through its life: it is made and recorded as pending, signs for the page or
 * through a device signer, and is forgotten or deleted. The commands take env() and act on two
 * things at once, the key store in memory and the settings file, so many tests check both: a
 * recorded key must exist and a key that is not recorded must not stay behind. Failures come from
 * the key store, as refused places, odd exports or failing removals, and from `ops_` for file
 * operations. Loops that need a clean start replace the store and remove the state before each
 * case.
 */
#include "device_key/device_key.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <regex>
#include <set>

#include "app_base/agent_tools.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "device_key/fixture.hpp"
#include "support/guarded_remove.hpp"

namespace tavlin::device_key::testing {
namespace {

using DeviceKey = DeviceKeyTest;

// Checks an ECDSA P-256 signature over the SHA-256 of the message. The hash is made here because
// p256_verify_digest takes the digest and not the text.
bool verifies(const P256PublicKey& key, std::string_view message, ByteView signature) {
    return p256_verify_digest(key, sha256(byte_view(message)).value(), signature);
}

TEST_F(DeviceKey, CreateAnswersTheSpkiOfAKeyRecordedAsPending) {
    std::set<std::string> prefixes;
    // The second round starts with the pending key of the first still recorded, and so covers the
    // replacement.
    for (int round = 0; round < 2; ++round) {
        auto answer = create_device_key(env());
        ASSERT_TRUE(answer) << error_text(answer.error());
        ASSERT_EQ(answer->size(), 2u);
        EXPECT_EQ(answer->begin().key(), "public_key") << "members in this order";
        EXPECT_EQ((*answer)["key_storage"], "secure_enclave");

        const std::string public_key = (*answer)["public_key"];
        // A P-256 SPKI has 91 bytes. Base64 turns each started group of 3 into 4 characters: 31
        // groups, 124 characters.
        ASSERT_EQ(public_key.size(), 124u);
        // 36 characters carry exactly 27 bytes: the 26 of the header and the 0x04 that opens an
        // uncompressed point. As 27 is a multiple of 3, no byte of the key itself reaches into
        // them.
        prefixes.insert(public_key.substr(0, 36));
        const Bytes spki = base64_decode(public_key).value();
        ASSERT_EQ(spki.size(), kP256SpkiSize);
        auto key = p256_public_from_spki(spki);
        ASSERT_TRUE(key);

        const auto tag = stored().pending_key;
        ASSERT_TRUE(tag);
        EXPECT_TRUE(std::regex_match(*tag, std::regex("ai\\.tavlin\\.vault\\.device\\.[0-9a-f]{24}")));
        EXPECT_EQ(keys_->kept().size(), 1u) << "creating again deletes the key it replaces";
        EXPECT_TRUE(kept(*tag));
        // The answered key is the recorded one: what the page signs with it verifies.
        const auto signature = sign_for_page(env(), "hello");
        ASSERT_TRUE(signature);
        EXPECT_TRUE(verifies(*key, "hello", base64_decode(*signature).value()));
    }
    EXPECT_EQ(prefixes.size(), 1u) << "the first 36 characters encode the fixed prefix and 0x04";
}

TEST_F(DeviceKey, CreateFallsBackThroughThePlacesInOrder) {
    // Places are tried in order until one makes the key. The answer names the kind of storage and
    // not the place, so data_protection and default_keychain both read as "keychain".
    struct Case {
        const char* what;
        std::vector<std::string> refused;
        std::string made_in;  // "" when no place makes it
        std::string answer;   // key_storage, or the failure text
    };
    const Case cases[] = {
        {"every place works", {}, "secure_enclave", "secure_enclave"},
        {"no secure element", {"secure_enclave"}, "data_protection", "keychain"},
        {"only the plain keychain", {"secure_enclave", "data_protection"}, "default_keychain", "keychain"},
        {"every place refuses",
         {"secure_enclave", "data_protection", "default_keychain"},
         "",
         std::string(texts::not_made_refused)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new store and no state, so that a key from the case before is not counted below.
        keys_ = std::make_shared<platform::MemoryDeviceKeys>(three_places());
        ASSERT_TRUE(test_support::remove_tree(state_));
        notes_.clear();
        for (const auto& place : c.refused) keys_->refuse_place(place, "refused by " + place);

        auto answer = create_device_key(env());
        if (c.made_in.empty()) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(error_text(answer.error()), c.answer);
            // The last place's own words are kept for the diagnostic log.
            EXPECT_EQ(notes_, (std::vector<std::string>{"device key not made: refused by default_keychain"}));
            EXPECT_TRUE(keys_->kept().empty());
            EXPECT_FALSE(fs::exists(state_)) << "nothing is recorded when no key was made";
            continue;
        }
        ASSERT_TRUE(answer) << error_text(answer.error());
        EXPECT_EQ((*answer)["key_storage"], c.answer);
        ASSERT_EQ(keys_->kept().size(), 1u);
        EXPECT_EQ(keys_->kept().begin()->second, c.made_in);
    }
}

// A store that cannot be reached, is locked or stops answering is worded for the person with
// what to do about it; what the store itself said (D-Bus names and calls) goes to the log only.
TEST_F(DeviceKey, CreateThatTheKeyringStopsSaysWhatToDo) {
    using platform::KeyStoreTrouble;
    // The same text goes with every trouble, even with locked. That shows that the sentence for
    // the person is chosen by the trouble and not by searching the store's words.
    const std::string unreachable =
        "the Secret Service is not available: Error calling StartServiceByName for org.freedesktop.secrets: "
        "Timeout was reached";
    const struct {
        KeyStoreTrouble trouble;
        std::string_view said;
    } cases[] = {
        {KeyStoreTrouble::unreachable, texts::not_made_unreachable},
        {KeyStoreTrouble::locked, texts::not_made_locked},
        {KeyStoreTrouble::no_answer, texts::not_made_no_answer},
        {KeyStoreTrouble::refused, texts::not_made_refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.said));
        // With a single place its refusal is final, and no later place can hide it.
        keys_ = std::make_shared<platform::MemoryDeviceKeys>(
            std::vector<platform::KeyPlace>{{"secret_service", "secret_service"}});
        keys_->refuse_place("secret_service", platform::KeyStoreError{unreachable, c.trouble});
        notes_.clear();
        auto answer = create_device_key(env());
        ASSERT_FALSE(answer);
        const std::string said = error_text(answer.error());
        EXPECT_EQ(said, c.said);
        // The text is shown as it stands, so it has to begin like a sentence. The cast is needed
        // because isupper is undefined for a negative char.
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(said.front()))) << said;
        EXPECT_EQ(said.find("Secret Service"), std::string::npos) << said;
        EXPECT_EQ(notes_, (std::vector<std::string>{"device key not made: " + unreachable}));
    }
}

// A key that cannot be answered must not replace the pairing under way: the previous pending key
// stays recorded and kept, and the new key, recorded nowhere, is not left in the store.
TEST_F(DeviceKey, CreateThatFailsLeavesThePreviousPendingKeyAndNoStrayKey) {
    // Both points have the full length of an uncompressed point. off_curve also has the right
    // first byte, so only a check of the curve equation can refuse it; compressed fails by its
    // 0x02. The row with 64 bytes is one byte short.
    Bytes off_curve(kP256PointSize, 0x01);
    off_curve[0] = 0x04;
    Bytes compressed(kP256PointSize, 0x01);
    compressed[0] = 0x02;
    struct Case {
        const char* what;
        // Called only when the previous key and its settings are in place; any earlier, it would
        // break the setup instead of the command under test.
        std::function<void()> spoil;
        std::string failure;
    };
    const std::string not_a_point(texts::not_made_refused);
    const Case cases[] = {
        {"a point of 64 bytes", [this] { keys_->export_instead(Bytes(64, 0x04)); }, not_a_point},
        {"a compressed point", [&] { keys_->export_instead(compressed); }, not_a_point},
        {"a point off the curve", [&] { keys_->export_instead(off_curve); }, not_a_point},
        {"an unreadable settings file",
         [this] {
             // A folder in place of the file cannot be read as a file even by root, whom
             // permission bits would not stop.
             ASSERT_TRUE(test_support::remove_tree(state_));
             fs::create_directory(state_);
         },
         std::string(app_base::settings_unreadable_text)},
        {"a settings file that cannot be replaced", [this] { ops_.fail_at = "rename_file"; },
         io_error_text(io_error_from_errno(EIO))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        keys_ = std::make_shared<platform::MemoryDeviceKeys>(three_places());
        ops_.fail_at.reset();
        ASSERT_TRUE(test_support::remove_tree(state_));
        const std::string previous = make_key();
        app_base::Stored before;
        before.pending_key = previous;
        put_state(before);
        // Taken before the spoiling, so that the comparison at the end shows the file untouched
        // byte for byte.
        const std::string bytes = state_bytes();

        c.spoil();
        auto answer = create_device_key(env());
        ASSERT_FALSE(answer);
        EXPECT_EQ(error_text(answer.error()), c.failure);
        EXPECT_EQ(keys_->kept().size(), 1u);
        EXPECT_TRUE(kept(previous));
        // In the case with the folder there is no file left whose bytes could be compared.
        if (fs::is_regular_file(state_)) {
            EXPECT_EQ(state_bytes(), bytes);
        }
    }
}

TEST_F(DeviceKey, ASaveNotProvenStillRecordsTheKey) {
    // The folder is synced after the rename, when the new settings are already in place; only
    // their surviving a crash is in doubt. If this were treated as a failure and the key deleted,
    // the settings would name a key that no longer exists.
    ops_.fail_at = "sync_dir";
    auto answer = create_device_key(env());
    ASSERT_TRUE(answer) << error_text(answer.error());
    const auto tag = stored().pending_key;
    ASSERT_TRUE(tag);
    EXPECT_TRUE(kept(*tag));
}

TEST_F(DeviceKey, ForgetDropsThePendingKeyAndNothingElse) {
    const std::string pending = make_key();
    const std::string active = make_key();
    app_base::Stored before;
    before.device = device();
    before.active_key = active;
    before.pending_key = pending;
    put_state(before);

    ASSERT_TRUE(forget_device_key(env()));
    EXPECT_FALSE(stored().pending_key);
    EXPECT_EQ(stored().active_key, active);
    EXPECT_EQ(stored().device, device());
    EXPECT_FALSE(kept(pending));
    EXPECT_TRUE(kept(active));

    // With nothing pending it still rewrites the file, unchanged, and answers null.
    const std::string bytes = state_bytes();
    const int writes = ops_.writes;
    ASSERT_TRUE(forget_device_key(env()));
    // One write exactly: the file is replaced even though its content stays the same.
    EXPECT_EQ(ops_.writes, writes + 1);
    EXPECT_EQ(state_bytes(), bytes);

    // The key store failing to delete does not fail the command.
    app_base::Stored again = stored();
    again.pending_key = make_key();
    put_state(again);
    // The key may stay behind in the store, but the settings no longer name it, so signing cannot
    // pick it.
    keys_->fail_removes("the keyring is locked");
    EXPECT_TRUE(forget_device_key(env()));
    EXPECT_FALSE(stored().pending_key);
}

TEST_F(DeviceKey, ForgetRefusesAnUnreadableSettingsFile) {
    // A folder where the settings file belongs. Forgetting has to fail here; writing fresh
    // settings over something unreadable could lose the active key.
    fs::create_directory(state_);
    auto forgot = forget_device_key(env());
    ASSERT_FALSE(forgot);
    EXPECT_EQ(error_text(forgot.error()), app_base::settings_unreadable_text);
    EXPECT_EQ(error_text(forgot.error()).size(), 203u);
}

TEST_F(DeviceKey, SignUsesThePendingKeyThenTheActiveOne) {
    const std::string pending = make_key();
    const std::string active = make_key();
    // A well-formed tag under which no key was ever made, as if the key had been removed from the
    // store.
    const std::string gone = new_key_tag().value();
    struct Case {
        const char* what;
        std::optional<std::string> pending;
        std::optional<std::string> active;
        std::string signer;  // the tag whose key must verify, or "" when signing fails
        std::string failure;
    };
    const Case cases[] = {
        {"during pairing", pending, active, pending, ""},
        {"after the commit", std::nullopt, active, active, ""},
        {"pending only", pending, std::nullopt, pending, ""},
        {"neither", std::nullopt, std::nullopt, "", "this computer is not connected"},
        {"a key removed by hand", std::nullopt, gone, "",
         "the device key store refused: the device key is missing from the keyring"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the recorded tags change between cases; both keys stay in the store. A wrong choice
        // would therefore still produce a signature, and only verifying it with the public key of
        // the expected signer reveals the mistake.
        app_base::Stored s;
        s.pending_key = c.pending;
        s.active_key = c.active;
        put_state(s);
        auto signature = sign_for_page(env(), "GET /vault/desktop/x");
        if (c.signer.empty()) {
            ASSERT_FALSE(signature);
            EXPECT_EQ(error_text(signature.error()), c.failure);
            continue;
        }
        ASSERT_TRUE(signature) << error_text(signature.error());
        EXPECT_TRUE(verifies(keys_->public_key(c.signer).value(), "GET /vault/desktop/x",
                             base64_decode(*signature).value()));
    }

    // A file that cannot be read or makes no sense reads as a computer that is not connected.
    put_state("{ not json");
    auto damaged = sign_for_page(env(), "m");
    ASSERT_FALSE(damaged);
    EXPECT_EQ(error_text(damaged.error()), "this computer is not connected");
}

TEST_F(DeviceKey, SignerIsMadeOnlyForACommittedDevice) {
    const std::string active = make_key();
    struct Case {
        // A signer needs a device with an id and an active key. An empty string in either counts
        // as missing, so an incomplete pairing gives no signer rather than one that fails later.
        const char* what;
        std::optional<app_base::DeviceState> device;
        std::optional<std::string> active_key;
        bool made;
    };
    const Case cases[] = {
        {"paired", device(), active, true},
        {"no device", std::nullopt, active, false},
        {"an empty device id", device(""), active, false},
        {"no active key", device(), std::nullopt, false},
        {"an empty active key", device(), "", false},
        // The key is not looked up: a key removed by hand shows when signing.
        {"a key missing from the store", device(), new_key_tag().value(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        app_base::Stored s;
        s.device = c.device;
        s.active_key = c.active_key;
        s.pending_key = make_key();  // never used by a signer
        const auto signer = device_signer(
            s, [] { return std::uint64_t{1700000000}; }, keys_);
        ASSERT_EQ(signer.has_value(), c.made);
        // The cases without a signer end here. The lines below read the device and the active key
        // of the case, which are set wherever `made` is true.
        if (!signer) continue;
        EXPECT_EQ(signer->device_id, c.device->device_id);
        EXPECT_EQ(signer->api_origin, c.device->api_origin);
        EXPECT_EQ(signer->key_tag, *c.active_key);
        EXPECT_EQ(signer->clock(), 1700000000u);
    }

    app_base::Stored paired;
    paired.device = device();
    paired.active_key = active;
    const auto signer = device_signer(paired, unix_now_callback, keys_).value();
    paired.active_key = "changed later";
    EXPECT_EQ(signer.key_tag, active) << "the signer keeps its own copies";
    auto signature = signer.sign_with(signer.key_tag, byte_view("request"));
    ASSERT_TRUE(signature);
    EXPECT_TRUE(verifies(keys_->public_key(active).value(), "request", *signature));
}

TEST_F(DeviceKey, StoreOperationsReportAMissingKeyAndTheStoresOwnFailures) {
    const std::string tag = make_key();
    EXPECT_TRUE(find_device_key(*keys_, tag));
    keys_->fail_removes("the keyring is locked");
    auto refused = delete_device_key(*keys_, tag);
    ASSERT_FALSE(refused);
    // The store's own words are passed on unchanged inside the KeyStore error.
    EXPECT_EQ(refused.error(), CommandError(CommandError::KeyStore{"the keyring is locked"}));
    keys_->fail_removes(std::nullopt);
    // Succeeds only because the refused attempt left the key where it was.
    EXPECT_TRUE(delete_device_key(*keys_, tag));

    // The key is gone now. Both calls run before the loop starts, and looking for a missing key
    // must fail with the same error as deleting it.
    for (auto result : {find_device_key(*keys_, tag), delete_device_key(*keys_, tag)}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
                  CommandError(CommandError::KeyStore{"the device key is missing from the keyring"}));
    }
}

}  // namespace
}  // namespace tavlin::device_key::testing
