// The page's commands over terminal tabs: opening SSH tabs and local shells, attaching the page
// to a session's output, typing, resizing and ending, and the shell a Palavine session may open.
#pragma once

#include <cstdint>
#include <string>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "platform/shell.hpp"

namespace tavlin::terminal {

CommandResult<OrderedJson> terminal_open(platform::App& app, std::string session, std::string item_id,
                                         std::string login, std::uint16_t cols, std::uint16_t rows,
                                         platform::EventChannel on_event);
CommandResult<OrderedJson> terminal_open_local(platform::App& app, std::string session, std::uint16_t cols,
                                               std::uint16_t rows, platform::EventChannel on_event);
CommandResult<OrderedJson> terminal_attach(platform::App& app, std::string session_id,
                                           platform::EventChannel on_event);
CommandResult<OrderedJson> terminal_detach(platform::App& app, std::string session_id);
CommandResult<OrderedJson> terminal_write(platform::App& app, std::string session_id, std::string data);
CommandResult<OrderedJson> terminal_resize(platform::App& app, std::string session_id, std::uint16_t cols,
                                           std::uint16_t rows);
CommandResult<OrderedJson> terminal_end(platform::App& app, std::string session_id);
CommandResult<OrderedJson> terminal_list(platform::App& app);
CommandResult<OrderedJson> terminal_status(platform::App& app);
CommandResult<OrderedJson> terminal_suggestion_run(platform::App& app, std::string session,
                                                   std::string session_id, std::string command);
CommandResult<OrderedJson> terminal_palavine_local(platform::App& app);
CommandResult<OrderedJson> terminal_palavine_local_end(platform::App& app);
CommandResult<OrderedJson> terminal_palavine_local_set(platform::App& app, std::string session, bool on);

}  // namespace tavlin::terminal
