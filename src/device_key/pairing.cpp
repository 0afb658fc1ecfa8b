#include "device_key/pairing.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "app_base/argument_texts.hpp"
#include "app_base/state.hpp"

namespace tavlin::device_key {
namespace {

// The page's device record, read by the same strict reader as the device member of state.json
// (all five texts required, an array of them accepted), so the two can never disagree.
CommandResult<app_base::DeviceState> read_device(const Json& device) {
    const auto refused = [](std::string_view reason) {
        return std::unexpected(
            text_error(app_base::argument_failure_text("device_key_commit", "device", reason)));
    };
    // state.json may say null for "no device"; a commit has to name one.
    if (device.is_null()) return refused("expected a device record, found null");
    auto read = app_base::read_device_state(device);
    if (!read) return refused(read.error().message);
    return std::move(*read);
}

// A command's work, run to its end. Should it stop abnormally (an exception escaping a library),
// the page hears that it could not finish rather than nothing at all.
template <class T, class F>
CommandResult<T> finish(F&& work) {
    try {
        return std::forward<F>(work)();
    } catch (...) {
        return std::unexpected(text_error(texts::could_not_finish));
    }
}

DeviceChangeResult after_change(const PairingServices& services, const app_base::Saved& saved) {
    const bool unproven = !saved.directory_synced;
    services.store_save_unproven(unproven);
    return DeviceChangeResult{
        .save_unproven = unproven,
        .cleanup_unfinished = services.turn_agent_tools_off() != app_base::AgentToolsState::settled};
}

}  // namespace

OrderedJson device_change_json(const DeviceChangeResult& result) {
    OrderedJson answer = OrderedJson::object();
    answer["save_unproven"] = result.save_unproven;
    answer["cleanup_unfinished"] = result.cleanup_unfinished;
    return answer;
}

CommandResult<DeviceChangeResult> commit_device(const DeviceKeyEnv& env, const PairingServices& services,
                                                const Json& device) {
    const app_base::DeviceState paired = TRY(check_api_origin(TRY(read_device(device))));
    const auto path = TRY(env.state_file());
    std::optional<std::string> old_active;
    const app_base::Saved saved = TRY(change_state(
        path, *env.ops, [&](app_base::Stored& stored, app_base::StoredStatus) -> CommandResult<void> {
            if (!stored.pending_key) return std::unexpected(text_error(texts::nothing_pending));
            stored.device = paired;
            old_active = std::exchange(stored.active_key, std::exchange(stored.pending_key, std::nullopt));
            return {};
        }));
    // Until the new file is proven on disk, a crash could bring back the old one naming the old
    // key: keep that key until a later commit deletes it.
    if (old_active && saved.directory_synced) (void)delete_device_key(*env.keys, *old_active);
    return after_change(services, saved);
}

CommandResult<DeviceChangeResult> disconnect_device(const DeviceKeyEnv& env,
                                                    const PairingServices& services) {
    // The terminal side comes first, and whatever becomes of it the state part still runs.
    (void)finish<void>([&]() -> CommandResult<void> {
        services.end_terminal_side();
        return {};
    });

    const auto path = TRY(env.state_file());
    std::optional<std::string> active;
    std::optional<std::string> pending;
    const app_base::Saved saved = TRY(change_state(
        path, *env.ops, [&](app_base::Stored& stored, app_base::StoredStatus) -> CommandResult<void> {
            stored.device.reset();
            active = stored.active_key;
            pending = std::exchange(stored.pending_key, std::nullopt);
            return {};
        }));
    if (pending) (void)delete_device_key(*env.keys, *pending);

    // The active key stays recorded until it is really gone from the store, so a key that could
    // not be deleted is never left unnamed; a later commit deletes it as its old active key.
    if (active && saved.directory_synced && delete_device_key(*env.keys, *active)) {
        (void)change_state(path, *env.ops,
                           [&](app_base::Stored& stored, app_base::StoredStatus) -> CommandResult<void> {
                               if (!stored.device && stored.active_key == active) stored.active_key.reset();
                               return {};
                           });
    }
    return after_change(services, saved);
}

CommandResult<void> record_device_person(const DeviceKeyEnv& env, std::string_view id,
                                         std::string_view email) {
    const auto path = TRY(env.state_file());
    const auto refused = [] { return std::unexpected(text_error(texts::person_not_saved)); };
    // The digest for this device and person, only when the record is a loaded one paired as `id`.
    const auto digest_for = [&](const app_base::Stored& stored,
                                app_base::StoredStatus status) -> std::optional<std::string> {
        if (status != app_base::StoredStatus::loaded || !stored.device || stored.device->device_id != id)
            return std::nullopt;
        return device_person_digest(*stored.device, email);
    };

    // A first look without the lock, to leave the file alone when there is nothing to change.
    const auto read = app_base::read_stored_with_status(path);
    if (!read) return refused();
    const auto digest = digest_for(read->stored, read->status);
    if (!digest) return refused();
    if (read->stored.device_person == digest) return {};

    TRY(change_state(path, *env.ops,
                     [&](app_base::Stored& stored, app_base::StoredStatus status) -> CommandResult<void> {
                         auto fresh = digest_for(stored, status);
                         if (!fresh) return refused();
                         stored.device_person = std::move(*fresh);
                         return {};
                     }));
    return {};
}

CommandResult<OrderedJson> device_key_commit(const PairingServices& services, const Json& device) {
    return finish<OrderedJson>([&]() -> CommandResult<OrderedJson> {
        return device_change_json(TRY(commit_device(this_computer(), services, device)));
    });
}

CommandResult<OrderedJson> device_disconnect(const PairingServices& services) {
    return finish<OrderedJson>([&]() -> CommandResult<OrderedJson> {
        return device_change_json(TRY(disconnect_device(this_computer(), services)));
    });
}

CommandResult<void> device_person(platform::App&, std::string id, std::string email) {
    return finish<void>([&] { return record_device_person(this_computer(), id, email); });
}

}  // namespace tavlin::device_key
