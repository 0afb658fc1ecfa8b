/*
 * Reports this computer's agent sign-in to the page and ends it on request. Both page commands
 * take the session from application_session, which may be null, and pass it to a function that
 * works on whatever session it is given. The report reads the session under its lock, in separate
 * holds. Ending goes through decide, which uses the state file's condition to choose between
 * ending through the session and turning the agent tools off without one; run_agent_disconnect
 * then publishes an unsettled state after certain failures.
 */
#include "bridge/connection.hpp"

#include <algorithm>

#include "app_base/agent_tools.hpp"
#include "app_base/state.hpp"
#include "bridge/lend.hpp"
#include "bridge/settings.hpp"
#include "credentials/disconnect.hpp"
#include "credentials/tokens.hpp"

namespace tavlin::bridge {

namespace t = credentials::disconnect_texts;

std::shared_ptr<credentials::AgentSession> application_session(platform::App& app) {
    // The door's lending state keeps the one session of the saved origin, so the page's
    // commands and the bridges' asks share it.
    if (auto lent = app.state<Lent>()) return saved_origin_context(*lent);
    // Without the lending state there is no session: the report keeps its signed-out defaults, and
    // decide takes its paths for a null session.
    return nullptr;
}

namespace {

std::string_view apart_word(credentials::ApartResult::Status status) {
    switch (status) {
        case credentials::ApartResult::Status::anothers:
            return "anothers";
        case credentials::ApartResult::Status::unshown:
            return "unshown";
        case credentials::ApartResult::Status::none:
            break;
    }
    return "no";
}

}  // namespace

// A null session returns the defaults set first. With `live` false, `signed_in` and `waiting` stay
// false, but an apart sign-in is still looked up and shown.
OrderedJson agent_connection_of(const std::shared_ptr<credentials::AgentSession>& session, bool live) {
    OrderedJson answer = OrderedJson::object();
    answer["signed_in"] = false;
    answer["waiting"] = false;
    answer["apart"] = "no";
    answer["shown"] = nullptr;
    if (!session) return answer;

    if (live) {
        auto locked = session->lock();
        const auto peeked = credentials::peek_kept_sign_in(*session, locked.state());
        // A failed peek and an empty one both mean there is nothing to fetch for; a cached status
        // or an email claim makes the fetch unnecessary.
        const bool fetch = peeked && peeked->has_value() && !locked->cached && !locked->email_claim;
        // Released before access_token, which takes the session itself and not this hold. What was
        // peeked may be outdated afterwards, so the code below locks and peeks again.
        locked.unlock();
        // Brings the status up to date; what it gives is not needed.
        if (fetch) (void)credentials::access_token(*session);
    }
    {
        auto locked = session->lock();
        const auto apart = credentials::find_apart_sign_in(*session, locked.state());
        answer["apart"] = apart_word(apart.status);
        answer["shown"] = apart.fingerprint ? OrderedJson(*apart.fingerprint) : OrderedJson(nullptr);
    }
    if (live && credentials::is_signed_in(*session)) {
        answer["signed_in"] = true;
        auto locked = session->lock();
        const auto peeked = credentials::peek_kept_sign_in(*session, locked.state());
        if (peeked && peeked->has_value()) {
            const auto& device_person = session->settings().device_person;
            // With no mark and no device_person callback, `waiting` is true; a mark, or a callback
            // that yields a person, makes it false. The callback runs while the session lock is
            // held.
            answer["waiting"] = !(*peeked)->agent_tools_mark && !(device_person && device_person());
        }
    }
    return answer;
}

CommandResult<OrderedJson> agent_connection(platform::App& app) {
    const bool live = read_bridge_state().agent_tools_live;
    return agent_connection_of(application_session(app), live);
}

namespace {

// Success is false because the value becomes `newer_kept`: turning the tools off keeps no newer
// sign-in. Every state but settled is a failure with its own code.
Result<bool> from_turn_off(app_base::AgentToolsState state) {
    switch (state) {
        case app_base::AgentToolsState::settled:
            return false;
        case app_base::AgentToolsState::marker_open:
            return std::unexpected(credentials::disconnect_failure(t::disconnect_lost));
        case app_base::AgentToolsState::endings_left:
            return std::unexpected(credentials::disconnect_failure(t::disconnect_unconfirmed));
        case app_base::AgentToolsState::unsettled:
            break;
    }
    return std::unexpected(credentials::disconnect_failure(t::disconnect_unfinished));
}

// A given `shown` needs both a session and a loaded state file, and never falls back to merely
// turning the tools off.
Result<bool> decide(platform::App& app, const std::shared_ptr<credentials::AgentSession>& session,
                    const std::optional<std::string>& shown) {
    const auto path = app_base::state_file_path();
    if (!path) return std::unexpected(failure("state_path", path.error().text()));
    const app_base::StoredStatus status = app_base::stored_status(*path);
    if (shown) {
        if (!session || status != app_base::StoredStatus::loaded)
            return std::unexpected(credentials::disconnect_failure(t::sign_in_not_shown));
        return credentials::disconnect_agents(*session, shown);
    }
    switch (status) {
        case app_base::StoredStatus::missing:
        case app_base::StoredStatus::damaged: {
            // The file is written before the tools are turned off, so a failed save returns with
            // turn_agent_tools_off not yet called.
            const auto saved = app_base::switch_agent_tools(*path);
            if (!saved)
                return std::unexpected(failure_with_message(
                    t::disconnect_unsaved,
                    std::string(t::disconnect_unsaved_text) + " (" + saved.error().text() + ")"));
            const app_base::AgentToolsState state = turn_agent_tools_off(app);
            // Even a settled turn-off is reported as unsure when the save's directory was not
            // synced; other states keep their own failure.
            if (state == app_base::AgentToolsState::settled && !saved->directory_synced)
                return std::unexpected(credentials::disconnect_failure(t::disconnect_unsure));
            return from_turn_off(state);
        }
        case app_base::StoredStatus::unreadable:
            return std::unexpected(credentials::disconnect_failure(t::disconnect_unreadable));
        case app_base::StoredStatus::loaded:
            break;
    }
    if (session) return credentials::disconnect_agents(*session, std::nullopt);
    const app_base::Stored stored = app_base::stored_or_default(*path);
    const auto allowed = app_base::api_origin_allow_list();
    // The file names a server whose session could not be opened: nothing is said to be ended.
    if (stored.device && std::ranges::find(allowed, stored.device->api_origin) != allowed.end())
        return std::unexpected(credentials::disconnect_failure(t::disconnect_unreadable));
    // Reached when the file names no device, or one whose origin is not on the allow list.
    return from_turn_off(turn_agent_tools_off(app));
}

}  // namespace

Result<bool> run_agent_disconnect(platform::App& app,
                                  const std::shared_ptr<credentials::AgentSession>& session,
                                  const std::optional<std::string>& shown) {
    auto result = decide(app, session, shown);
    if (!result) {
        const std::string& code = result.error().code;
        // These codes can leave the sign-in's end open; after other failures the published state
        // is not touched.
        if (code == t::end_left || code == t::end_unsure || code == t::end_unconfirmed ||
            code == t::disconnect_unfinished) {
            bool left = true;
            if (session) {
                const auto read = credentials::read_kept_sign_in(*session);
                // A failed read counts as left over, as does a stale sign-in or having no session
                // at all. Any other kept state skips the publishing.
                left = !read || read->state == credentials::KeptState::stale;
            }
            if (left) publish_agent_tools(app, app_base::AgentToolsState::unsettled);
        }
    }
    return result;
}

CommandResult<OrderedJson> agent_disconnect(platform::App& app, std::optional<std::string> shown) {
    const auto result = run_agent_disconnect(app, application_session(app), shown);
    // The page gets the message alone; callers that need the code use run_agent_disconnect.
    if (!result) return std::unexpected(text_error(result.error().message));
    OrderedJson answer = OrderedJson::object();
    answer["newer_kept"] = *result;
    return answer;
}

}  // namespace tavlin::bridge
