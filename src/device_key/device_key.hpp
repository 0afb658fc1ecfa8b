// The device key: the P-256 key pair with which this computer proves itself to the server. Its
// private half never leaves the device key store; the key is found again by its tag, which
// state.json keeps as `pending_key` while a pairing is under way and as `active_key` once the
// pairing is committed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_base/diag.hpp"
#include "app_base/state.hpp"
#include "core/bytes.hpp"
#include "core/failure.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "platform/device_keys.hpp"

namespace tavlin::device_key {

namespace texts {
inline constexpr std::string_view missing = "the device key is missing from the keyring";
inline constexpr std::string_view no_public_half = "no public half";
inline constexpr std::string_view not_a_point = "not an uncompressed P-256 point";
inline constexpr std::string_view not_connected = "this computer is not connected";
inline constexpr std::string_view no_randomness = "no randomness";
// What the person reads when the key store would not make or hand back a new key, by the kind
// of trouble; the store's own account goes to the diagnostic log after not_made_note.
inline constexpr std::string_view not_made_unreachable =
    "No keyring answered on this computer, so Tavlin Zuzid can’t keep this computer’s key. Start your "
    "keyring (GNOME Keyring or KWallet; it usually starts when you sign in to the desktop), then press "
    "Try again.";
inline constexpr std::string_view not_made_locked =
    "Your keyring is locked, so Tavlin Zuzid can’t keep this computer’s key in it. Press Try again, "
    "then unlock the keyring when it asks for its password.";
inline constexpr std::string_view not_made_no_answer =
    "Your keyring didn’t answer in time. If it shows a window asking for its password, answer it there; "
    "otherwise start or unlock your keyring. Then press Try again.";
inline constexpr std::string_view not_made_refused =
    "Your keyring couldn’t keep this computer’s key. Check that your keyring is running and unlocked, "
    "then press Try again.";
inline constexpr std::string_view not_made_note = "device key not made: ";
}  // namespace texts

// "ai.tavlin.vault.device." and 24 lowercase hex digits of 12 random bytes.
CommandResult<std::string> new_key_tag();

// This computer's device key store, made on first use and shared by the whole process.
std::shared_ptr<platform::DeviceKeys> this_computer_keys();

// The key store operations. Every failure is `KeyStore`: the store's own text, or "the device key
// is missing from the keyring" when no private key carries the tag.
CommandResult<void> find_device_key(platform::DeviceKeys& keys, std::string_view tag);
// Removes the private key and the public halves that carry the tag; a key that cannot be found
// fails as find_device_key.
CommandResult<void> delete_device_key(platform::DeviceKeys& keys, std::string_view tag);
// ECDSA P-256 over SHA-256 of the message, as X9.62 DER.
CommandResult<Bytes> sign_with_device_key(platform::DeviceKeys& keys, std::string_view tag, ByteView message);

// What other parts of the program sign their requests to the server with. It holds copies of
// its texts and does not follow later changes of state.json; it signs only with the committed
// key, never with one whose pairing is under way.
struct DeviceSigner {
    std::string device_id;
    std::string api_origin;
    std::string key_tag;
    std::function<CommandResult<Bytes>(std::string_view key_tag, ByteView message)> sign_with;
    std::function<std::uint64_t()> clock;
};

// None when there is no device, its device_id is empty, or active_key is absent or empty. The
// key itself is not looked up here.
std::optional<DeviceSigner> device_signer(const app_base::Stored& stored,
                                          std::function<std::uint64_t()> clock,
                                          std::shared_ptr<platform::DeviceKeys> keys = this_computer_keys());

// What the device-key and pairing commands work on. The page commands use this computer's.
struct DeviceKeyEnv {
    std::shared_ptr<platform::DeviceKeys> keys;
    // Resolved when the command reaches the file; its failure is the command's failure.
    std::function<CommandResult<std::filesystem::path>()> state_file;
    FileOps* ops = &RealFileOps::shared();
    // Where a failure's detail goes that the person is not shown: the diagnostic log.
    std::function<void(std::string_view)> note = app_base::write_diag_line;
};
DeviceKeyEnv this_computer();

// The road of every change this module makes to state.json: under lock_settings(), read the file
// with its status (an unreadable file fails with the settings-unreadable text and is not
// touched), note the agent-tools identity, let `change` change the record, follow the identity
// change and replace the file. A failure of `change` stops before anything is written.
using StateChange =
    std::function<CommandResult<void>(app_base::Stored& stored, app_base::StoredStatus status)>;
CommandResult<app_base::Saved> change_state(const std::filesystem::path& path, FileOps& ops,
                                            const StateChange& change);

// The commands over explicit dependencies. Making a key answers {"public_key", "key_storage"}:
// the base64 of the key's 91-byte SubjectPublicKeyInfo and the word of the place it was made in.
// A store that does not make the key, or does not hand back its public half, fails it with
// one of the not_made sentences (a `Text`), the store's own text noted.
CommandResult<OrderedJson> create_device_key(const DeviceKeyEnv& env);
CommandResult<void> forget_device_key(const DeviceKeyEnv& env);
// Signs with the pending key during a pairing, else with the active key; base64 of the DER.
CommandResult<std::string> sign_for_page(const DeviceKeyEnv& env, std::string_view message);

// Page commands: make the key, forget the key of an unfinished pairing, and sign a message.
CommandResult<OrderedJson> device_key_create();
CommandResult<void> device_key_forget();
CommandResult<std::string> device_key_sign(std::string message);

}  // namespace tavlin::device_key
