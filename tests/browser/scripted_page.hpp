// A browser tab driven by a script, for the tests of what drives a PageDriver.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/page_driver.hpp"

namespace tavlin::browser::scripted {

inline constexpr std::string_view site = "http://127.0.0.1:8000";

// One document the scripted tab can show.
struct Page {
    std::string url;
    // The page-state booleans: password, otp, username, username_strong, username_editable, otp_editable.
    std::set<std::string> shows;
    bool confirmed = true;  // the browser confirms the document's origin
    std::string ready = "complete";
};

inline std::string origin_of(const std::string& url) {
    const auto scheme = url.find("://");
    const auto slash = url.find('/', scheme + 3);
    return url.substr(0, slash);
}

inline Page login_page(std::string path = "/login") {
    return {std::string(site) + path, {"username", "username_strong", "username_editable", "password"}};
}
inline Page password_page(std::string path) {
    return {std::string(site) + path, {"password"}};
}
inline Page code_page(std::string path) {
    return {std::string(site) + path, {"otp", "otp_editable"}};
}
inline Page user_first_page(std::string path) {
    return {std::string(site) + path, {"username", "username_strong", "username_editable"}};
}
inline Page plain_page(std::string url) {
    return {std::move(url), {}};
}

// A tab driven by a script: a list of documents, the tab on one of them. A click of the submit
// button moves the tab to the next document; so does Enter where there is no button.
class ScriptedPage final : public PageDriver {
public:
    std::vector<Page> pages;
    std::size_t at = 0;
    // Where navigate takes the tab.
    std::size_t navigate_to = 1;
    std::set<std::string> unfocusable, drops_input, no_button;
    // Roles whose field is no longer the one checked when the value comes: nothing is put in.
    std::set<std::string> refuses_value;
    // Once a value was typed into one of these, the page takes the focus from it.
    std::set<std::string> steals_after_typing;
    // Before the first focus of a value, the tab goes to this document.
    std::optional<std::size_t> jump_before_focus;
    // The first focus of a value sends the tab to this document. It lands on the second frame-tree
    // read after the focus; until then the old document shows, its fields gone.
    std::optional<std::size_t> moves_on_focus;
    // The factor script's answer.
    Result<OrderedJson> factor_answer = OrderedJson{{"factor", ""}};
    bool clear_fails = false;
    // The page sends itself on once a value is in: the submit finds the next document.
    bool moves_before_submit = false;
    // Called on each probe with its count: lets a test change the page while the engine waits.
    std::function<void(ScriptedPage&, int)> on_probe;
    // Called once a value went into the field of a role, and as a submit begins: lets a test
    // change the page during the fill.
    std::function<void(ScriptedPage&, const std::string& role)> on_insert;
    std::function<void(ScriptedPage&)> before_submit;
    // Roles whose checked field the page replaced with another on the same page: a step on it
    // answers moved, stamped with the page as it is.
    std::set<std::string> replaced;

    std::vector<std::string> calls;
    std::vector<std::pair<std::string, std::string>> typed;  // role, text
    std::vector<std::vector<std::string>> cleared;
    int probes = 0;

    PageAt identity() const {
        const Page& p = pages[at];
        return PageAt{"F1", "L" + std::to_string(at), p.url,
                      p.confirmed ? std::optional<std::string>(origin_of(p.url)) : std::nullopt};
    }
    OrderedJson state() const {
        OrderedJson s = OrderedJson::object();
        for (auto key :
             {"password", "otp", "username", "username_strong", "username_editable", "otp_editable"})
            s[key] = pages[at].shows.contains(key);
        s["ready"] = pages[at].ready;
        const PageAt id = identity();
        stamp_answer(s, id, id.origin);
        return s;
    }
    OrderedJson field_answer(std::string_view role, bool focused) const {
        OrderedJson a = OrderedJson::object();
        a["focused"] = focused;
        a["type"] = role == "password" ? "password" : "text";
        const PageAt id = identity();
        stamp_answer(a, id, id.origin);
        return a;
    }
    bool typed_into(std::string_view role) const {
        for (const auto& [r, text] : typed)
            if (r == role) return true;
        return false;
    }
    bool has_field(std::string_view role) const { return pages[at].shows.contains(std::string(role)); }

    Result<PageAt> frame_tree() override {
        calls.push_back("frame_tree");
        if (leaving_ && ++reads_while_leaving_ == 2) at = *std::exchange(leaving_, std::nullopt);
        return identity();
    }
    Result<bool> origin(const PageAt& expected) override {
        return same_page(expected, identity()) && pages[at].confirmed;
    }
    Result<OrderedJson> location() override { return state(); }
    Result<void> navigate(std::string_view url) override {
        calls.push_back("navigate " + std::string(url));
        at = navigate_to;
        return {};
    }
    Result<OrderedJson> detect(bool) override { return state(); }
    Result<OrderedJson> probe() override {
        ++probes;
        if (on_probe) on_probe(*this, probes);
        return state();
    }
    Result<OrderedJson> focus(std::string_view role, bool clear, const PageAt& expected) override {
        calls.push_back("focus " + std::string(role) + (clear ? " clear" : ""));
        if (clear && jump_before_focus) at = *std::exchange(jump_before_focus, std::nullopt);
        if (!same_page(expected, identity()) || !has_field(role) || gone(role))
            return moved_answer(identity());
        if (clear && moves_on_focus) leaving_ = std::exchange(moves_on_focus, std::nullopt);
        return field_answer(role, !unfocusable.contains(std::string(role)));
    }
    Result<OrderedJson> look(std::string_view role, const PageAt& expected) override {
        calls.push_back("look " + std::string(role));
        if (!same_page(expected, identity()) || !has_field(role) || gone(role))
            return moved_answer(identity());
        return field_answer(role, !unfocusable.contains(std::string(role)) &&
                                      !(steals_after_typing.contains(std::string(role)) && typed_into(role)));
    }
    Result<OrderedJson> insert_text(std::string_view role, std::string_view text,
                                    const PageAt& expected) override {
        if (!same_page(expected, identity()) || !has_field(role) || gone(role))
            return moved_answer(identity());
        OrderedJson a = OrderedJson::object();
        a["set"] = !refuses_value.contains(std::string(role));
        if (!a["set"].get<bool>()) return a;
        typed.emplace_back(std::string(role), std::string(text));
        calls.push_back("insert " + std::string(role));
        if (on_insert) on_insert(*this, std::string(role));
        return a;
    }
    Result<OrderedJson> held(std::string_view role, const PageAt& expected) override {
        if (!same_page(expected, identity())) return moved_answer(identity());
        OrderedJson a = OrderedJson::object();
        a["held"] = !drops_input.contains(std::string(role));
        return a;
    }
    Result<OrderedJson> submit(std::string_view role, const PageAt& expected) override {
        calls.push_back("submit " + std::string(role));
        if (before_submit) before_submit(*this);
        if (moves_before_submit) at = std::min(at + 1, pages.size() - 1);
        if (!same_page(expected, identity()) || !has_field(role) || replaced.contains(std::string(role)))
            return moved_answer(identity());
        const bool button = !no_button.contains(std::string(role));
        if (button) at = std::min(at + 1, pages.size() - 1);
        OrderedJson a = OrderedJson::object();
        a["clicked"] = button;
        return a;
    }
    Result<void> press_enter(const PageAt&) override {
        calls.push_back("enter");
        at = std::min(at + 1, pages.size() - 1);
        return {};
    }
    Result<std::uint64_t> clear(const std::vector<std::string>& roles, const PageAt&) override {
        cleared.push_back(roles);
        if (clear_fails) return std::unexpected(failure("cdp_error", "the tab went away"));
        return roles.size();
    }
    Result<void> cleanup() override { return {}; }
    void close() override {}
    Result<OrderedJson> factor() override {
        calls.push_back("factor");
        return factor_answer;
    }

private:
    bool gone(std::string_view role) const { return leaving_ || replaced.contains(std::string(role)); }

    std::optional<std::size_t> leaving_;
    int reads_while_leaving_ = 0;
};

}  // namespace tavlin::browser::scripted
