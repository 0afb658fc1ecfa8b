// One browser tab as the login-fill engine sees it. PageDriver's sixteen operations answer
// booleans, role names, small numbers and the page's address, never a field's value. CdpPage
// drives a tab over its DevTools session: it reads the page's identity from the browser, keeps
// one isolated world per document, runs the page scripts there and filters their answers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "credentials/client_hooks.hpp"

namespace tavlin::browser {

namespace page_driver_texts {
inline constexpr std::string_view code_not_confirmed = "page_not_confirmed";
inline constexpr std::string_view not_confirmed =
    "the browser didn't say clearly which page this is, so nothing more was released, typed or pressed. "
    "Check that the agent browser is an up-to-date Chrome, then look at the page before you try again.";
inline constexpr std::string_view code_script_failed = "page_script_failed";
inline constexpr std::string_view changed = "the page changed while it was looked at";
inline constexpr std::string_view code_navigation_failed = "navigation_failed";
// The browser's error text is cut to this many characters.
inline constexpr std::size_t navigation_error_max = 120;
}  // namespace page_driver_texts

// "the page refused the desktop's {step} step", "the page answered nothing to the desktop's {step} step".
Failure step_refused(std::string_view step);
Failure step_answered_nothing(std::string_view step);

// The identity of the tab's top frame as the browser reports it.
struct PageAt {
    std::string frame;
    std::string loader;
    std::string url;
    // Only when the browser confirms it (see page_at_from_frame).
    std::optional<std::string> origin;

    friend bool operator==(const PageAt&, const PageAt&) = default;
};

// Frame, loader and url equal, and the origins equal (both absent, or both present and equal).
bool same_page(const PageAt& a, const PageAt& b);
// As same_page without the url: an address change within one document keeps the document.
bool same_document(const PageAt& a, const PageAt& b);

// The identity from the result of Page.getFrameTree; page_not_confirmed when it is not as
// required. The origin is kept only for an http or https url whose origin, written out, is the
// frame's "securityOrigin", on a frame without "unreachableUrl".
Result<PageAt> page_at_from_frame_tree(const Json& result);

// A page's answer cut down to the keys of a step answer, each carrying a boolean, a text or an
// integer from 0 up; anything else is dropped.
OrderedJson filter_step_answer(const Json& value);
// Adds "url" and "at" {"frame", "loader", "url", "origin"}, the origin null unless `origin` holds one.
void stamp_answer(OrderedJson& answer, const PageAt& at, const std::optional<std::string>& origin);
// {"moved": true} stamped with `at` (and its origin).
OrderedJson moved_answer(const PageAt& at);

// The failure of navigate when the browser answered an errorText; none for no error.
std::optional<Failure> navigation_failure(const Json& result);

class PageDriver {
public:
    virtual ~PageDriver() = default;

    virtual Result<PageAt> frame_tree() = 0;
    virtual Result<bool> origin(const PageAt& expected) = 0;
    virtual Result<OrderedJson> location() = 0;
    virtual Result<void> navigate(std::string_view url) = 0;
    virtual Result<OrderedJson> detect(bool tag) = 0;
    virtual Result<OrderedJson> probe() = 0;
    virtual Result<OrderedJson> focus(std::string_view role, bool clear, const PageAt& expected) = 0;
    virtual Result<OrderedJson> look(std::string_view role, const PageAt& expected) = 0;
    // Puts the text into the field marked with `role` itself, never into whatever element has
    // the focus: {"set"} (false when the field is no longer the one checked), or moved.
    virtual Result<OrderedJson> insert_text(std::string_view role, std::string_view text,
                                            const PageAt& expected) = 0;
    virtual Result<OrderedJson> held(std::string_view role, const PageAt& expected) = 0;
    virtual Result<OrderedJson> submit(std::string_view role, const PageAt& expected) = 0;
    virtual Result<void> press_enter(const PageAt& expected) = 0;
    virtual Result<std::uint64_t> clear(const std::vector<std::string>& roles, const PageAt& expected) = 0;
    virtual Result<void> cleanup() = 0;
    // Cannot fail; a second close does nothing.
    virtual void close() = 0;
    virtual Result<OrderedJson> factor() = 0;
};

// The DevTools commands a CdpPage sends, and the close of their connection: the tab's session,
// or a scripted browser in tests.
class TabCommands {
public:
    virtual ~TabCommands() = default;
    // The answer's "result" object, or the session's failure.
    virtual Result<Json> call(std::string_view method, const Json& params) = 0;
    // A close frame unless broken, then the socket shut down; errors ignored.
    virtual void close() = 0;
};

// The isolated world kept for one document.
struct PageWorld {
    PageAt at;
    std::string document;
    std::map<std::string, std::string> fields;  // role → object id of the marked element
    std::map<std::string, std::int64_t> nodes;  // role → the browser's node id of that element
    std::int64_t context = 0;                   // the world's execution context
};

class CdpPage final : public PageDriver {
public:
    // `world_name` is 32 lowercase hex digits; `marker` is "data-" and 32 more.
    CdpPage(std::unique_ptr<TabCommands> commands, std::string world_name, std::string marker);
    ~CdpPage() override;

    Result<PageAt> frame_tree() override;
    Result<bool> origin(const PageAt& expected) override;
    Result<OrderedJson> location() override;
    Result<void> navigate(std::string_view url) override;
    Result<OrderedJson> detect(bool tag) override;
    Result<OrderedJson> probe() override;
    Result<OrderedJson> focus(std::string_view role, bool clear, const PageAt& expected) override;
    Result<OrderedJson> look(std::string_view role, const PageAt& expected) override;
    Result<OrderedJson> insert_text(std::string_view role, std::string_view text,
                                    const PageAt& expected) override;
    Result<OrderedJson> held(std::string_view role, const PageAt& expected) override;
    Result<OrderedJson> submit(std::string_view role, const PageAt& expected) override;
    Result<void> press_enter(const PageAt& expected) override;
    Result<std::uint64_t> clear(const std::vector<std::string>& roles, const PageAt& expected) override;
    Result<void> cleanup() override;
    void close() override;
    Result<OrderedJson> factor() override;

    // The runner's own operations.
    Result<PageAt> read_page_at();
    struct WorldDocument {
        std::string document;
        PageAt at;
    };
    Result<WorldDocument> ensure_page_world();
    Result<OrderedJson> run_document_step(std::string_view step, Json arg);
    Result<OrderedJson> run_field_step(std::string_view step, std::string_view role, Json arg,
                                       const PageAt& expected, bool gesture);

    const std::optional<PageWorld>& world() const { return world_; }
    const std::string& marker() const { return marker_; }
    const std::string& world_name() const { return world_name_; }

    // Whether the browser draws the field `object` (its node `node`) on top at its centre and at
    // three of its five spots at least (the fill script's spots), asking the browser what is drawn
    // there: the page's own hit test lets through what lets clicks through.
    Result<bool> drawn_on_top(const std::string& object, std::int64_t node);

private:
    Result<Json> call_function(std::string_view object_id, std::string_view function, const Json& arg,
                               bool by_value, bool gesture, std::string_view step);
    // A function called on `object_id` with these arguments (each {"value"} or {"objectId"}), its
    // answer by value.
    Result<Json> call_with(std::string_view object_id, std::string_view function, Json arguments,
                           std::string_view step);
    Result<OrderedJson> document_step_on(const std::string& document, const PageAt& at, std::string_view step,
                                         Json arg);

    std::unique_ptr<TabCommands> commands_;
    std::string world_name_;
    std::string marker_;
    std::optional<PageWorld> world_;
};

// A CdpPage with a fresh world name and marker attribute from the random source.
Result<std::unique_ptr<CdpPage>> make_cdp_page(std::unique_ptr<TabCommands> commands);

// Chooses the tab of the browser at `address` for `sign_in_url` (or the approval page's), takes
// its lock and opens its DevTools session; the driver holds both until it is dropped. The session
// keeps `call` for the call's time left.
Result<std::unique_ptr<PageDriver>> open_devtools_session(std::string_view address,
                                                          std::string_view sign_in_url,
                                                          const std::optional<std::string>& approval_page,
                                                          credentials::ClientHooks call);

}  // namespace tavlin::browser
