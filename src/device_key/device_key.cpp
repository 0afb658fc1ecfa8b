#include "device_key/device_key.hpp"

#include <array>
#include <mutex>
#include <utility>

#include "app_base/agent_tools.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace tavlin::device_key {
namespace {

CommandError key_store_error(std::string_view text) {
    return CommandError(CommandError::KeyStore{std::string(text)});
}

// The SubjectPublicKeyInfo of an exported point, only when the point is an uncompressed point of
// P-256 (which also proves it lies on the curve).
std::optional<Bytes> public_key_info(ByteView point) {
    auto key = p256_public_from_point(point);
    if (!key) return std::nullopt;
    auto spki = p256_public_spki(*key);
    if (!spki) return std::nullopt;
    return std::move(*spki);
}

// A new key the store would not make or hand back: the sentence for its kind of trouble, with
// the store's own text noted (it names D-Bus calls and services, which tell the person nothing).
CommandError not_made(const DeviceKeyEnv& env, const platform::KeyStoreError& error) {
    if (env.note) env.note(std::string(texts::not_made_note) + error.text);
    switch (error.trouble) {
        case platform::KeyStoreTrouble::unreachable:
            return text_error(texts::not_made_unreachable);
        case platform::KeyStoreTrouble::locked:
            return text_error(texts::not_made_locked);
        case platform::KeyStoreTrouble::no_answer:
            return text_error(texts::not_made_no_answer);
        case platform::KeyStoreTrouble::refused:
            break;
    }
    return text_error(texts::not_made_refused);
}

// The first place that makes the key, and the word it reports; the last refusal when none does.
// The refusals of the better places are not reported: falling back is the normal case.
CommandResult<std::string> make_key(const DeviceKeyEnv& env, std::string_view tag) {
    platform::KeyStoreError refusal{"no place to make a key in"};
    for (const platform::KeyPlace& place : env.keys->places()) {
        auto made = env.keys->create(place, tag);
        if (made) return place.key_storage;
        refusal = std::move(made.error());
    }
    return std::unexpected(not_made(env, refusal));
}

// The answer of a new key: its public point checked and wrapped.
CommandResult<OrderedJson> public_answer(const DeviceKeyEnv& env, std::string_view tag,
                                         std::string_view storage) {
    auto point = env.keys->public_point(tag);
    if (!point) return std::unexpected(not_made(env, point.error()));
    if (!*point) return std::unexpected(not_made(env, {std::string(texts::no_public_half)}));
    auto spki = public_key_info(**point);
    if (!spki) return std::unexpected(not_made(env, {std::string(texts::not_a_point)}));
    OrderedJson answer = OrderedJson::object();
    answer["public_key"] = base64_encode(*spki);
    answer["key_storage"] = std::string(storage);
    return answer;
}

}  // namespace

CommandResult<std::string> new_key_tag() {
    std::array<std::uint8_t, 12> random{};
    if (!random_fill(random)) return std::unexpected(text_error(texts::no_randomness));
    return std::string(app_base::device_key_label_prefix) + hex_encode(random);
}

std::shared_ptr<platform::DeviceKeys> this_computer_keys() {
    // Never destroyed: a command may still be signing on a worker while the process exits.
    static const auto* keys = new std::shared_ptr<platform::DeviceKeys>(platform::make_default_device_keys());
    return *keys;
}

CommandResult<void> find_device_key(platform::DeviceKeys& keys, std::string_view tag) {
    auto found = keys.find(tag);
    if (!found) return std::unexpected(key_store_error(found.error().text));
    if (!*found) return std::unexpected(key_store_error(texts::missing));
    return {};
}

CommandResult<void> delete_device_key(platform::DeviceKeys& keys, std::string_view tag) {
    TRY(find_device_key(keys, tag));
    auto removed = keys.remove(tag);
    if (!removed) return std::unexpected(key_store_error(removed.error().text));
    return {};
}

CommandResult<Bytes> sign_with_device_key(platform::DeviceKeys& keys, std::string_view tag,
                                          ByteView message) {
    auto signature = keys.sign(tag, message);
    if (!signature) return std::unexpected(key_store_error(signature.error().text));
    if (!*signature) return std::unexpected(key_store_error(texts::missing));
    return std::move(**signature);
}

std::optional<DeviceSigner> device_signer(const app_base::Stored& stored,
                                          std::function<std::uint64_t()> clock,
                                          std::shared_ptr<platform::DeviceKeys> keys) {
    if (!stored.device || stored.device->device_id.empty() || !stored.active_key ||
        stored.active_key->empty())
        return std::nullopt;
    return DeviceSigner{
        .device_id = stored.device->device_id,
        .api_origin = stored.device->api_origin,
        .key_tag = *stored.active_key,
        .sign_with = [keys = std::move(keys)](
                         std::string_view tag,
                         ByteView message) { return sign_with_device_key(*keys, tag, message); },
        .clock = std::move(clock),
    };
}

DeviceKeyEnv this_computer() {
    return DeviceKeyEnv{.keys = this_computer_keys(),
                        .state_file = [] { return app_base::state_file_path(); }};
}

CommandResult<app_base::Saved> change_state(const std::filesystem::path& path, FileOps& ops,
                                            const StateChange& change) {
    const app_base::SettingsLock lock = TRY(app_base::lock_settings(path));
    auto read = app_base::read_stored_with_status(path);
    if (!read) return std::unexpected(text_error(app_base::settings_unreadable_text));
    app_base::Stored& stored = read->stored;
    const auto before = app_base::agent_tools_identity(stored);
    TRY(change(stored, read->status));
    app_base::follow_identity_change(stored, before);
    return app_base::save_stored(path, stored, ops);
}

CommandResult<OrderedJson> create_device_key(const DeviceKeyEnv& env) {
    platform::DeviceKeys& keys = *env.keys;
    const std::string tag = TRY(new_key_tag());
    const std::string storage = TRY(make_key(env, tag));

    // Everything up to the recording can still fail. The new key is then recorded nowhere, and a
    // key nobody can name would stay in the store for good: remove it. The point is checked
    // before the tag is recorded and before the previous pending key is deleted, so a key the
    // server could never accept neither replaces a usable one nor is left behind.
    // The answer, and the pending key tag the new one replaced.
    auto recorded = [&]() -> CommandResult<std::pair<OrderedJson, std::optional<std::string>>> {
        OrderedJson answer = TRY(public_answer(env, tag, storage));
        const auto path = TRY(env.state_file());
        std::optional<std::string> previous;
        TRY(change_state(path, *env.ops,
                         [&](app_base::Stored& stored, app_base::StoredStatus) -> CommandResult<void> {
                             previous = std::exchange(stored.pending_key, tag);
                             return {};
                         }));
        return std::pair{std::move(answer), std::move(previous)};
    }();
    if (!recorded) {
        (void)keys.remove(tag);
        return std::unexpected(std::move(recorded.error()));
    }

    // Whatever happens to the key it replaced, the new one is recorded: the command succeeded.
    if (const auto& previous = recorded->second; previous && *previous != tag)
        (void)delete_device_key(keys, *previous);
    return std::move(recorded->first);
}

CommandResult<void> forget_device_key(const DeviceKeyEnv& env) {
    const auto path = TRY(env.state_file());
    std::optional<std::string> pending;
    TRY(change_state(path, *env.ops,
                     [&](app_base::Stored& stored, app_base::StoredStatus) -> CommandResult<void> {
                         pending = std::exchange(stored.pending_key, std::nullopt);
                         return {};
                     }));
    if (pending) (void)delete_device_key(*env.keys, *pending);
    return {};
}

CommandResult<std::string> sign_for_page(const DeviceKeyEnv& env, std::string_view message) {
    auto path = env.state_file();
    const app_base::Stored stored = path ? app_base::stored_or_default(*path) : app_base::Stored{};
    const auto& tag = stored.pending_key ? stored.pending_key : stored.active_key;
    if (!tag) return std::unexpected(text_error(texts::not_connected));
    const Bytes signature = TRY(sign_with_device_key(*env.keys, *tag, byte_view(message)));
    return base64_encode(signature);
}

CommandResult<OrderedJson> device_key_create() {
    return create_device_key(this_computer());
}

CommandResult<void> device_key_forget() {
    return forget_device_key(this_computer());
}

CommandResult<std::string> device_key_sign(std::string message) {
    return sign_for_page(this_computer(), message);
}

}  // namespace tavlin::device_key
