#include "browser/page_driver.hpp"

#include <array>
#include <utility>

#include "app_base/state.hpp"
#include "browser/cdp.hpp"
#include "browser/devtools_pipe.hpp"
#include "browser/page_scripts.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/url.hpp"

namespace tavlin::browser {

namespace texts = page_driver_texts;

namespace {

Failure not_confirmed() {
    return failure(texts::code_not_confirmed, texts::not_confirmed);
}
Failure page_changed() {
    return failure(texts::code_script_failed, texts::changed);
}

bool absent_or_null(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null();
}

std::optional<std::string> non_empty_string(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    std::string text = it->get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
}

bool has_exception(const Json& answer) {
    return !absent_or_null(answer, "exceptionDetails");
}

// The first `count` code points of a valid UTF-8 text.
std::string first_code_points(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) {
            if (seen == count) return std::string(text.substr(0, i));
            ++seen;
        }
    }
    return std::string(text);
}

Json origin_value(const std::optional<std::string>& origin) {
    return origin ? Json(*origin) : Json(nullptr);
}

// The keys a step answer may carry.
constexpr std::array<std::string_view, 16> answer_keys = {
    "factor",          "own",      "held",    "ready",        "username", "username_editable",
    "username_strong", "password", "otp",     "otp_editable", "focused",  "type",
    "moved",           "clicked",  "cleared", "set"};

bool allowed_value(const Json& value) {
    if (value.is_boolean() || value.is_string() || value.is_number_unsigned()) return true;
    return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

bool is_true(const OrderedJson& answer, std::string_view key) {
    const auto it = answer.find(key);
    return it != answer.end() && it->is_boolean() && it->get<bool>();
}

Json key_event(std::string_view type) {
    return Json{{"type", type},
                {"key", "Enter"},
                {"code", "Enter"},
                {"windowsVirtualKeyCode", 13},
                {"nativeVirtualKeyCode", 13}};
}

}  // namespace

Failure step_refused(std::string_view step) {
    return failure_with_message(texts::code_script_failed,
                                "the page refused the desktop's " + std::string(step) + " step");
}

Failure step_answered_nothing(std::string_view step) {
    return failure_with_message(texts::code_script_failed,
                                "the page answered nothing to the desktop's " + std::string(step) + " step");
}

bool same_page(const PageAt& a, const PageAt& b) {
    return a.frame == b.frame && a.loader == b.loader && a.url == b.url && a.origin == b.origin;
}

bool same_document(const PageAt& a, const PageAt& b) {
    return a.frame == b.frame && a.loader == b.loader && a.origin == b.origin;
}

Result<PageAt> page_at_from_frame_tree(const Json& result) {
    if (!result.is_object()) return std::unexpected(not_confirmed());
    const auto tree = result.find("frameTree");
    if (tree == result.end() || !tree->is_object()) return std::unexpected(not_confirmed());
    const auto frame_it = tree->find("frame");
    if (frame_it == tree->end() || !frame_it->is_object()) return std::unexpected(not_confirmed());
    const Json& frame = *frame_it;
    if (!absent_or_null(frame, "parentId")) return std::unexpected(not_confirmed());
    const auto security = frame.find("securityOrigin");
    if (security == frame.end() || !security->is_string()) return std::unexpected(not_confirmed());

    auto url = non_empty_string(frame, "url");
    if (!url) return std::unexpected(not_confirmed());
    std::optional<std::string> origin;
    if (auto web = parse_url(*url)) {
        if ((web->scheme == "http" || web->scheme == "https") && absent_or_null(frame, "unreachableUrl")) {
            std::string written = web->scheme + "://" + web->host;
            if (web->port) written += ":" + std::to_string(*web->port);
            if (written == security->get<std::string>()) origin = std::move(written);
        }
    } else if (web.error().code != kUrlSchemeNotRead || !parse_non_web_url(*url)) {
        return std::unexpected(not_confirmed());
    }

    auto id = non_empty_string(frame, "id");
    auto loader = non_empty_string(frame, "loaderId");
    if (!id || !loader) return std::unexpected(not_confirmed());
    return PageAt{std::move(*id), std::move(*loader), std::move(*url), std::move(origin)};
}

OrderedJson filter_step_answer(const Json& value) {
    OrderedJson out = OrderedJson::object();
    if (!value.is_object()) return out;
    for (const auto& [key, member] : value.items()) {
        if (std::ranges::find(answer_keys, key) == answer_keys.end() || !allowed_value(member)) continue;
        out[key] = OrderedJson(member);
    }
    return out;
}

void stamp_answer(OrderedJson& answer, const PageAt& at, const std::optional<std::string>& origin) {
    answer["url"] = at.url;
    OrderedJson where = OrderedJson::object();
    where["frame"] = at.frame;
    where["loader"] = at.loader;
    where["url"] = at.url;
    where["origin"] = origin ? OrderedJson(*origin) : OrderedJson(nullptr);
    answer["at"] = std::move(where);
}

OrderedJson moved_answer(const PageAt& at) {
    OrderedJson answer = OrderedJson::object();
    answer["moved"] = true;
    stamp_answer(answer, at, at.origin);
    return answer;
}

std::optional<Failure> navigation_failure(const Json& result) {
    if (!result.is_object()) return std::nullopt;
    const auto error = non_empty_string(result, "errorText");
    if (!error) return std::nullopt;
    return failure_with_message(texts::code_navigation_failed,
                                "the browser could not open the page (" +
                                    first_code_points(*error, texts::navigation_error_max) + ")");
}

// ---- CdpPage --------------------------------------------------------------------------------

CdpPage::CdpPage(std::unique_ptr<TabCommands> commands, std::string world_name, std::string marker)
    : commands_(std::move(commands)), world_name_(std::move(world_name)), marker_(std::move(marker)) {}

CdpPage::~CdpPage() = default;

Result<PageAt> CdpPage::read_page_at() {
    const Json result = TRY(commands_->call("Page.getFrameTree", Json::object()));
    return page_at_from_frame_tree(result);
}

Result<CdpPage::WorldDocument> CdpPage::ensure_page_world() {
    PageAt at = TRY(read_page_at());
    if (world_ && same_document(world_->at, at)) {
        world_->at = at;
        return WorldDocument{world_->document, std::move(at)};
    }
    world_.reset();

    const Json made = TRY(commands_->call(
        "Page.createIsolatedWorld",
        Json{{"frameId", at.frame}, {"worldName", world_name_}, {"grantUniveralAccess", false}}));
    const auto context = made.find("executionContextId");
    if (context == made.end() || !context->is_number_integer() || context->is_number_float() ||
        !(context->is_number_unsigned() ? context->get<std::uint64_t>() > 0
                                        : context->get<std::int64_t>() > 0))
        return std::unexpected(not_confirmed());

    const Json handle = TRY(commands_->call(
        "Runtime.evaluate", Json{{"expression", page_script_texts::document_handle_expression},
                                 {"contextId", *context},
                                 {"returnByValue", false}}));
    if (has_exception(handle)) return std::unexpected(step_refused("document"));
    const auto remote = handle.find("result");
    std::optional<std::string> document;
    if (remote != handle.end() && remote->is_object()) document = non_empty_string(*remote, "objectId");
    if (!document) return std::unexpected(page_changed());

    const Json described = TRY(commands_->call("DOM.describeNode", Json{{"objectId", *document}}));
    const auto node = described.find("node");
    if (node == described.end() || !node->is_object()) return std::unexpected(not_confirmed());
    const auto name = node->find("nodeName");
    const auto address = node->find("documentURL");
    if (name == node->end() || *name != "#document" || address == node->end() || !address->is_string())
        return std::unexpected(page_changed());
    const auto& written = address->get_ref<const std::string&>();
    if (written.substr(0, written.find('#')) != at.url) return std::unexpected(page_changed());

    const PageAt again = TRY(read_page_at());
    if (!same_page(at, again)) return std::unexpected(page_changed());
    world_ = PageWorld{at, *document, {}};
    return WorldDocument{std::move(*document), std::move(at)};
}

Result<Json> CdpPage::call_function(std::string_view object_id, std::string_view function, const Json& arg,
                                    bool by_value, bool gesture, std::string_view step) {
    // The argument may carry a value for a field: the copy made here is wiped.
    Json params{{"objectId", object_id},
                {"functionDeclaration", function},
                {"arguments", Json::array({Json{{"value", arg}}})},
                {"returnByValue", by_value},
                {"awaitPromise", false},
                {"userGesture", gesture}};
    WipeAtExit<Json> wipe(params);
    const Json answer = TRY(commands_->call("Runtime.callFunctionOn", params));
    if (has_exception(answer)) return std::unexpected(step_refused(step));
    const auto remote = answer.find("result");
    return remote == answer.end() ? Json(nullptr) : *remote;
}

Result<OrderedJson> CdpPage::document_step_on(const std::string& document, const PageAt& at,
                                              std::string_view step, Json arg) {
    const std::string function = TRY(document_function(step, marker_));
    arg["origin"] = origin_value(at.origin);
    auto remote = call_function(document, function, arg, true, false, step);
    if (!remote) {
        world_.reset();
        return std::unexpected(std::move(remote).error());
    }
    const auto value = remote->is_object() ? remote->find("value") : remote->end();
    if (!remote->is_object() || value == remote->end() || !value->is_object())
        return std::unexpected(step_answered_nothing(step));
    return filter_step_answer(*value);
}

Result<OrderedJson> CdpPage::run_document_step(std::string_view step, Json arg) {
    if (step_kind(step) != StepKind::document) return std::unexpected(unknown_step(step));
    const WorldDocument world = TRY(ensure_page_world());
    const bool tag = step == "detect" && arg.is_object() && arg.contains("tag") && arg["tag"] == true;
    OrderedJson answer = TRY(document_step_on(world.document, world.at, step, std::move(arg)));
    const bool own = is_true(answer, "own");

    if (tag) {
        for (const std::string_view role : {"username", "password", "otp"}) {
            if (!is_true(answer, role)) continue;
            const Json found =
                TRY(call_function(world.document, page_script_texts::field_lookup_function,
                                  Json(marker_selector(marker_, role)), false, false, "field"));
            std::optional<std::string> object;
            if (found.is_object()) object = non_empty_string(found, "objectId");
            if (!object) return std::unexpected(page_changed());
            const Json described = TRY(commands_->call("DOM.describeNode", Json{{"objectId", *object}}));
            const auto node = described.find("node");
            if (node == described.end() || !node->is_object()) return std::unexpected(not_confirmed());
            const auto backend = node->find("backendNodeId");
            if (backend == node->end() || !backend->is_number_integer() ||
                (backend->is_number_unsigned() && backend->get<std::uint64_t>() > INT64_MAX))
                return std::unexpected(not_confirmed());
            const auto name = node->find("nodeName");
            if (name == node->end() || *name != "INPUT") answer[std::string(role)] = false;
            if (!world_) return std::unexpected(page_changed());
            world_->fields[std::string(role)] = *object;
        }
    }

    const PageAt after = TRY(read_page_at());
    if (!same_document(after, world.at)) {
        world_.reset();
        return std::unexpected(page_changed());
    }
    stamp_answer(answer, after, own ? after.origin : std::nullopt);
    return answer;
}

Result<OrderedJson> CdpPage::run_field_step(std::string_view step, std::string_view role, Json arg,
                                            const PageAt& expected, bool gesture) {
    // A set_value argument carries the value itself.
    WipeAtExit<Json> wipe(arg);
    if (step_kind(step) != StepKind::field) return std::unexpected(unknown_step(step));
    const PageAt now = TRY(read_page_at());
    if (!world_ || !same_page(now, expected) || !same_document(world_->at, expected))
        return moved_answer(now);
    const auto field = world_->fields.find(std::string(role));
    if (field == world_->fields.end()) return moved_answer(now);
    const std::string object = field->second;

    arg["role"] = role;
    arg["origin"] = origin_value(expected.origin);
    const std::string function = TRY(field_function(step, marker_));
    auto remote = call_function(object, function, arg, true, gesture, step);
    if (!remote) {
        const PageAt again = TRY(read_page_at());
        if (same_page(again, expected)) return std::unexpected(std::move(remote).error());
        return moved_answer(again);
    }
    const auto value = remote->is_object() ? remote->find("value") : remote->end();
    if (!remote->is_object() || value == remote->end() || !value->is_object())
        return std::unexpected(step_answered_nothing(step));
    OrderedJson answer = filter_step_answer(*value);
    stamp_answer(answer, expected, expected.origin);
    return answer;
}

Result<PageAt> CdpPage::frame_tree() {
    return read_page_at();
}

Result<bool> CdpPage::origin(const PageAt& expected) {
    const WorldDocument world = TRY(ensure_page_world());
    if (!expected.origin || !world.at.origin || !same_page(world.at, expected)) return false;
    const OrderedJson answer = TRY(document_step_on(world.document, world.at, "origin", Json::object()));
    const bool own = is_true(answer, "own");
    const PageAt after = TRY(read_page_at());
    return own && after.origin && same_page(after, expected);
}

Result<OrderedJson> CdpPage::location() {
    return run_document_step("location", Json::object());
}

Result<void> CdpPage::navigate(std::string_view url) {
    world_.reset();
    const Json result = TRY(commands_->call("Page.navigate", Json{{"url", url}}));
    if (auto failed = navigation_failure(result)) return std::unexpected(std::move(*failed));
    return {};
}

Result<OrderedJson> CdpPage::detect(bool tag) {
    return run_document_step("detect", Json{{"tag", tag}});
}

Result<OrderedJson> CdpPage::probe() {
    return run_document_step("probe", Json::object());
}

Result<OrderedJson> CdpPage::focus(std::string_view role, bool clear, const PageAt& expected) {
    return run_field_step("focus", role, Json{{"clear", clear}}, expected, false);
}

Result<OrderedJson> CdpPage::look(std::string_view role, const PageAt& expected) {
    OrderedJson answer = TRY(run_field_step("look", role, Json::object(), expected, false));
    const PageAt now = TRY(read_page_at());
    if (same_page(now, expected)) return answer;
    return moved_answer(now);
}

Result<OrderedJson> CdpPage::insert_text(std::string_view role, std::string_view text,
                                         const PageAt& expected) {
    return run_field_step("set_value", role, Json{{"value", text}}, expected, false);
}

Result<OrderedJson> CdpPage::held(std::string_view role, const PageAt& expected) {
    return run_field_step("held", role, Json::object(), expected, false);
}

Result<OrderedJson> CdpPage::submit(std::string_view role, const PageAt& expected) {
    return run_field_step("submit", role, Json::object(), expected, true);
}

Result<void> CdpPage::press_enter(const PageAt& expected) {
    Json down = key_event("keyDown");
    down["text"] = "\r";
    TRY(commands_->call("Input.dispatchKeyEvent", down));
    const auto now = read_page_at();
    // A page that went elsewhere on the key's press gets no release.
    if (!now || !same_page(*now, expected)) return {};
    TRY(commands_->call("Input.dispatchKeyEvent", key_event("keyUp")));
    return {};
}

Result<std::uint64_t> CdpPage::clear(const std::vector<std::string>& roles, const PageAt& expected) {
    for (int attempt = 0;; ++attempt) {
        const PageAt now = TRY(read_page_at());
        if (!same_document(now, expected)) return 0;
        const WorldDocument world = TRY(ensure_page_world());
        if (!same_document(world.at, expected)) return 0;
        auto answer = run_document_step("clear", Json{{"roles", roles}});
        if (answer) {
            const auto cleared = answer->find("cleared");
            if (cleared != answer->end() && cleared->is_number_unsigned())
                return cleared->get<std::uint64_t>();
            if (cleared != answer->end() && cleared->is_number_integer() && cleared->get<std::int64_t>() >= 0)
                return static_cast<std::uint64_t>(cleared->get<std::int64_t>());
            return 0;
        }
        if (attempt > 0) return std::unexpected(std::move(answer).error());
    }
}

Result<void> CdpPage::cleanup() {
    const PageAt now = TRY(read_page_at());
    if (!world_ || !same_document(world_->at, now)) return {};
    const std::string document = world_->document;
    TRY(document_step_on(document, now, "cleanup", Json::object()));
    return {};
}

void CdpPage::close() {
    commands_->close();
}

Result<OrderedJson> CdpPage::factor() {
    return run_document_step("factor", Json::object());
}

Result<std::unique_ptr<CdpPage>> make_cdp_page(std::unique_ptr<TabCommands> commands) {
    const Bytes world = TRY(random_bytes(16));
    const Bytes marker = TRY(random_bytes(16));
    return std::make_unique<CdpPage>(std::move(commands), hex_encode(world), "data-" + hex_encode(marker));
}

namespace {

// A tab's session and its lock, owned by the driver: a WebSocket of a browser on a port
// (OpenedTab) or the own browser's relay (OpenedPipeTab).
template <class Opened, auto Call, auto Close>
class OpenedTabCommands final : public TabCommands {
public:
    explicit OpenedTabCommands(Opened tab) : tab_(std::move(tab)) {}
    ~OpenedTabCommands() override { unlock_tab(tab_.lock); }
    OpenedTabCommands(const OpenedTabCommands&) = delete;
    OpenedTabCommands& operator=(const OpenedTabCommands&) = delete;

    Result<Json> call(std::string_view method, const Json& params) override {
        return Call(tab_.session, method, params);
    }
    void close() override { Close(tab_.session); }

private:
    Opened tab_;
};
using CdpTabCommands = OpenedTabCommands<OpenedTab, &cdp_call, &close_cdp_session>;
using PipeTabCommands = OpenedTabCommands<OpenedPipeTab, &pipe_call, &close_pipe_session>;

}  // namespace

Result<std::unique_ptr<PageDriver>> open_devtools_session(std::string_view address,
                                                          std::string_view sign_in_url,
                                                          const std::optional<std::string>& approval_page,
                                                          credentials::ClientHooks call) {
    if (is_own_devtools_address(address)) {
        const auto data_dir = app_base::data_dir_from_home();
        if (!data_dir)
            return std::unexpected(failure(cdp_texts::code_tab_not_checked, cdp_texts::tab_not_checked));
        OpenedPipeTab tab = TRY(open_pipe_tab(own_devtools_socket(*data_dir), sign_in_url, approval_page,
                                              std::move(call), data_dir));
        std::unique_ptr<CdpPage> page = TRY(make_cdp_page(std::make_unique<PipeTabCommands>(std::move(tab))));
        return std::unique_ptr<PageDriver>(std::move(page));
    }
    OpenedTab tab = TRY(open_tab_session(address, sign_in_url, approval_page, std::move(call)));
    // A failure from here on drops the tab: its socket is closed and its lock released.
    std::unique_ptr<CdpPage> page = TRY(make_cdp_page(std::make_unique<CdpTabCommands>(std::move(tab))));
    return std::unique_ptr<PageDriver>(std::move(page));
}

}  // namespace tavlin::browser
