#include "terminal_safety/terminal_assist.hpp"

#include "app_base/not_available.hpp"

namespace tavlin::terminal_safety {

CommandResult<OrderedJson> terminal_assist_ask(platform::App&, std::string, Json) {
    return std::unexpected(app_base::not_available_yet("terminal_assist_ask"));
}

CommandResult<OrderedJson> terminal_assist_models(platform::App&, std::string) {
    return std::unexpected(app_base::not_available_yet("terminal_assist_models"));
}

CommandResult<OrderedJson> terminal_assist_window(platform::App&, std::string) {
    return std::unexpected(app_base::not_available_yet("terminal_assist_window"));
}

CommandResult<OrderedJson> terminal_ai_run(platform::App&, std::string, std::string, std::string,
                                           std::optional<std::string>, std::optional<std::vector<Json>>,
                                           std::optional<bool>) {
    return std::unexpected(app_base::not_available_yet("terminal_ai_run"));
}

CommandResult<OrderedJson> terminal_ai_runs_tap(platform::App&, std::string, std::string,
                                                std::optional<std::string>) {
    return std::unexpected(app_base::not_available_yet("terminal_ai_runs_tap"));
}

}  // namespace tavlin::terminal_safety
