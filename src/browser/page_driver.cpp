/*
 * Drives one browser tab through a sign-in with DevTools commands: it reads where the page is,
 * runs small scripts in an isolated world of that page, and looks for, fills, submits and clears
 * the username, password and one-time code fields. The world and the handles of the fields found
 * in it are kept in world_ and dropped once the document changes. A detect with tag set has to run
 * before any step on a field, since only it records those handles. Answers carry a stamp of the
 * page they were taken on; callers hand it back as `expected`, and a field step on another page
 * answers "moved" instead of acting. open_devtools_session picks the transport, and the rest works
 * through TabCommands without knowing which one it is.
 */
#include "browser/page_driver.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <utility>
#include <vector>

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

// Used where the browser's answer lacks the shape needed to tell which page the tab shows;
// page_changed is for an answer that was read but belongs to another document or to none.
Failure not_confirmed() {
    return failure(texts::code_not_confirmed, texts::not_confirmed);
}
Failure page_changed() {
    return failure(texts::code_script_failed, texts::changed);
}

// A member that is missing and one that is written as null mean the same here, so either form of
// "no parent" or "no exception" is accepted.
bool absent_or_null(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null();
}

// A missing member, another type and an empty string give none alike, so ids and addresses taken
// through here are never empty.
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
    // Counts the bytes that begin a code point; continuation bytes (10xxxxxx) are skipped, so a
    // cut never splits a character. With count 1 and "éa" (C3 A9 61), C3 makes seen 1, A9 is
    // skipped, and at 61 seen equals count, so the first two bytes are returned.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) {
            if (seen == count) return std::string(text.substr(0, i));
            ++seen;
        }
    }
    // The text has `count` code points or fewer, so it is returned whole.
    return std::string(text);
}

// The page scripts are handed null when the page has no origin that could be established.
Json origin_value(const std::optional<std::string>& origin) {
    return origin ? Json(*origin) : Json(nullptr);
}

// The keys a step answer may carry.
constexpr std::array<std::string_view, 16> answer_keys = {
    "factor",          "own",      "held",    "ready",        "username", "username_editable",
    "username_strong", "password", "otp",     "otp_editable", "focused",  "type",
    "moved",           "clicked",  "cleared", "set"};

// Null, arrays, objects, fractions and negative numbers are refused. The second test is needed
// because a non-negative number may also be stored as a signed integer, which is_number_unsigned
// does not report.
bool allowed_value(const Json& value) {
    if (value.is_boolean() || value.is_string() || value.is_number_unsigned()) return true;
    return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

// A missing key or a value of another type counts as false, so text such as "true" in a page's
// answer does not pass.
bool is_true(const OrderedJson& answer, std::string_view key) {
    const auto it = answer.find(key);
    return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// The functions the driver calls on a marked field, in the isolated world, to ask the browser what
// is drawn over it. Like the page scripts, they read everything through this world's own
// prototypes.
//
// The field's spots in the viewport (its centre, then halfway from it to each side, as the fill
// script places them) and the page's scroll offset: the browser's hit test takes places in the
// document.
constexpr std::string_view spots_function = R"js(/*tavlin-bridge:spots*/function(){
var r=Element.prototype.getBoundingClientRect.call(this);
var at=[[0.5,0.5],[0.25,0.5],[0.75,0.5],[0.5,0.25],[0.5,0.75]],spots=[];
for(var i=0;i<at.length;i++)spots.push([r.left+r.width*at[i][0],r.top+r.height*at[i][1]]);
return {spots:spots,x:scrollX,y:scrollY};})js";

// Whether the spot (x, y) of the viewport shows the field, given `hit`, what the browser draws on
// top there, pointer-events none included. The field itself or its label shows it. Anything else
// lets it show through only when neither it nor any of its ancestors short of the field's own
// paints anything solid there (a background, an image, a picture, another control, each where its
// box reaches the spot), counting their opacity; then the element the page's hit test finds there
// must be the field. A frame
// drawn over a field and labelled by text over it lets the field show; an opaque banner that
// lets clicks through does not.
constexpr std::string_view shows_function = R"js(/*tavlin-bridge:shows*/function(hit,x,y){
"use strict";
var field=this;
function get(p,n){return Object.getOwnPropertyDescriptor(p,n).get;}
var parentOf=get(Node.prototype,"parentNode"),hostOf=get(ShadowRoot.prototype,"host"),
slotOf=get(Element.prototype,"assignedSlot"),closest=Element.prototype.closest,
control=get(HTMLLabelElement.prototype,"control"),rootOf=Node.prototype.getRootNode,
value=CSSStyleDeclaration.prototype.getPropertyValue,docAt=Document.prototype.elementFromPoint,
shadowAt=ShadowRoot.prototype.elementFromPoint,rectOf=Element.prototype.getBoundingClientRect;
function up(el){var s=slotOf.call(el);if(s)return s;var p=parentOf.call(el);
return p instanceof ShadowRoot?hostOf.call(p):p;}
function own(el){if(el===field)return true;if(!(el instanceof Element))return false;
var l=closest.call(el,"label");return !!l&&control.call(l)===field;}
function alpha(color){var c=String(color).trim();if(c==="transparent")return 0;var part=null;
var slash=c.lastIndexOf("/");if(slash>=0)part=c.slice(slash+1,c.lastIndexOf(")"));
else if(c.indexOf("rgba(")===0||c.indexOf("hsla(")===0){
var parts=c.slice(5,c.lastIndexOf(")")).split(",");if(parts.length===4)part=parts[3];}
if(part===null)return 1;var v=parseFloat(part);if(part.indexOf("%")>=0)v/=100;return isNaN(v)?1:v;}
function opacity(s){var o=parseFloat(value.call(s,"opacity"));if(isNaN(o))o=1;
var f=String(value.call(s,"filter")),re=/opacity\(\s*([-+0-9.eE]+)(%?)\s*\)/g;
for(var m=re.exec(f);m;m=re.exec(f)){var v=parseFloat(m[1]);if(m[2]==="%")v/=100;
if(!isNaN(v))o*=Math.min(1,Math.max(0,v));}return o;}
var SOLID=[HTMLImageElement,HTMLMediaElement,HTMLCanvasElement,HTMLIFrameElement,HTMLEmbedElement,
HTMLObjectElement,HTMLInputElement,HTMLTextAreaElement,HTMLSelectElement,HTMLButtonElement];
function at(el){var r=rectOf.call(el);return x>=r.left&&x<r.right&&y>=r.top&&y<r.bottom;}
function paint(el,s){if(value.call(s,"visibility")!=="visible")return 0;
if(el){for(var i=0;i<SOLID.length;i++)if(el instanceof SOLID[i])return 1;
if(el instanceof SVGElement&&!(el instanceof SVGSVGElement))return 1;}
if(value.call(s,"background-image")!=="none"||value.call(s,"backdrop-filter")!=="none")return 1;
return alpha(value.call(s,"background-color"));}
if(own(hit))return true;
var first=hit,pseudo=null;
if(typeof CSSPseudoElement!=="undefined"&&hit instanceof CSSPseudoElement){first=hit.element;pseudo=hit.type;}
if(!(first instanceof Element))return false;
var mine=[];for(var a=field;a instanceof Element;a=up(a))mine.push(a);
var chain=[];for(var e=first;e instanceof Element&&mine.indexOf(e)<0;e=up(e))chain.push(e);
var seen=1;
for(var i=chain.length-1;i>=0;i--){var s=getComputedStyle(chain[i]);seen*=opacity(s);
if(!(i===0&&pseudo)&&at(chain[i])&&paint(chain[i],s)*seen>=0.1)return false;}
if(pseudo){var ps=getComputedStyle(first,pseudo);if(paint(null,ps)*seen*opacity(ps)>=0.1)return false;}
var root=rootOf.call(field);
return own(root instanceof ShadowRoot?shadowAt.call(root,x,y):docAt.call(document,x,y));})js";

// Marks a field drawn over so that the detect the driver repeats passes over it.
constexpr std::string_view pass_over_function =
    R"js(/*tavlin-bridge:covered*/function(name){Element.prototype.setAttribute.call(this,name,"covered");return true;})js";

// A tagging detect is run again at most this many times, each passing over the fields found drawn
// over in the runs before.
constexpr int detect_rounds = 4;
// Out of the five spots of spots_function. drawn_on_top also insists on the centre, so a field
// passes with its centre and at least two of the four others.
constexpr int spots_needed = 3;

// A role found no longer counts, nor what was said of its field.
void drop_role(OrderedJson& answer, std::string_view role) {
    // The role is written even when the answer lacked it, while the detail keys are changed only
    // when present. For "username" both username_editable and username_strong go false; "password"
    // has no detail key.
    answer[std::string(role)] = false;
    for (const std::string_view key : {"username_editable", "username_strong", "otp_editable"})
        if (key.starts_with(role) && answer.contains(key)) answer[std::string(key)] = false;
}

// The browser's answer to a hit test of a place outside the viewport (its server error).
Failure nothing_located() {
    // drawn_on_top compares a whole failure with this one, so code, method name and number must
    // all match what the command reports; with any difference, a spot outside the viewport would
    // end the check as an error.
    return failure_with_message(cdp_texts::code_error, fmt::format(fmt::runtime(cdp_texts::call_refused),
                                                                   "DOM.getNodeForLocation", -32000));
}

// On a value that is not an object, find gives end(), so this may be called before the caller has
// checked the type.
std::optional<double> number_at(const Json& value, std::string_view key) {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// Press and release share these members; press_enter adds the text to the press alone.
Json key_event(std::string_view type) {
    return Json{{"type", type},
                {"key", "Enter"},
                {"code", "Enter"},
                {"windowsVirtualKeyCode", 13},
                {"nativeVirtualKeyCode", 13}};
}

}  // namespace

// For a script that ended in an exception. The step's name goes into the message, but nothing the
// page wrote does.
Failure step_refused(std::string_view step) {
    return failure_with_message(texts::code_script_failed,
                                "the page refused the desktop's " + std::string(step) + " step");
}

// For a call that went through but returned no usable value, as opposed to one that threw.
Failure step_answered_nothing(std::string_view step) {
    return failure_with_message(texts::code_script_failed,
                                "the page answered nothing to the desktop's " + std::string(step) + " step");
}

// The strict comparison, used before a field is acted on. An address that changes while the
// document stays loaded fails here and still passes same_document.
bool same_page(const PageAt& a, const PageAt& b) {
    return a.frame == b.frame && a.loader == b.loader && a.url == b.url && a.origin == b.origin;
}

// Leaves the address out, because handles into a document stay valid while its frame and loader
// are the same. Two pages without an origin compare equal on that member.
bool same_document(const PageAt& a, const PageAt& b) {
    return a.frame == b.frame && a.loader == b.loader && a.origin == b.origin;
}

// Builds the page's identity from Page.getFrameTree. A malformed answer is a failure, while a page
// whose origin cannot be established is a success with `origin` empty; callers that need an origin
// must test for it.
Result<PageAt> page_at_from_frame_tree(const Json& result) {
    if (!result.is_object()) return std::unexpected(not_confirmed());
    const auto tree = result.find("frameTree");
    if (tree == result.end() || !tree->is_object()) return std::unexpected(not_confirmed());
    const auto frame_it = tree->find("frame");
    if (frame_it == tree->end() || !frame_it->is_object()) return std::unexpected(not_confirmed());
    const Json& frame = *frame_it;
    // Only the tab's top frame is accepted; a frame with a parent is an embedded one.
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
        // An address with another scheme is let through without an origin if parse_non_web_url can
        // read it; one that neither parser reads fails the whole reading.
        return std::unexpected(not_confirmed());
    }

    auto id = non_empty_string(frame, "id");
    auto loader = non_empty_string(frame, "loaderId");
    if (!id || !loader) return std::unexpected(not_confirmed());
    return PageAt{std::move(*id), std::move(*loader), std::move(*url), std::move(origin)};
}

// What a script returns is cut down to the listed keys with plain values. A value that is not an
// object becomes an empty answer, in which is_true finds nothing true.
OrderedJson filter_step_answer(const Json& value) {
    OrderedJson out = OrderedJson::object();
    if (!value.is_object()) return out;
    for (const auto& [key, member] : value.items()) {
        if (std::ranges::find(answer_keys, key) == answer_keys.end() || !allowed_value(member)) continue;
        out[key] = OrderedJson(member);
    }
    return out;
}

// Written after the filter, so "url" and "at" come from the browser's frame tree and not from the
// page's script. The origin is a separate argument because a document step withholds it when the
// script did not confirm it.
void stamp_answer(OrderedJson& answer, const PageAt& at, const std::optional<std::string>& origin) {
    answer["url"] = at.url;
    OrderedJson where = OrderedJson::object();
    where["frame"] = at.frame;
    where["loader"] = at.loader;
    where["url"] = at.url;
    where["origin"] = origin ? OrderedJson(*origin) : OrderedJson(nullptr);
    answer["at"] = std::move(where);
}

// Not a failure: it tells the caller that nothing usable was done on the expected page, and where
// the tab is now.
OrderedJson moved_answer(const PageAt& at) {
    OrderedJson answer = OrderedJson::object();
    answer["moved"] = true;
    stamp_answer(answer, at, at.origin);
    return answer;
}

// Page.navigate can succeed as a command and still report in errorText that the page did not open.
// None means no such error was reported, which is also the reading of an answer that is not an
// object.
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

// Asks the browser anew on each call; the checks before and after a step rely on this not being
// cached.
Result<PageAt> CdpPage::read_page_at() {
    const Json result = TRY(commands_->call("Page.getFrameTree", Json::object()));
    return page_at_from_frame_tree(result);
}

// Returns a handle to the current document in the isolated world, reusing the kept one while the
// document is the same. A new world is stored only after the last check, so a failure on the way
// leaves world_ empty and the next call starts over. A new world knows no fields until a tagging
// detect has run.
Result<CdpPage::WorldDocument> CdpPage::ensure_page_world() {
    PageAt at = TRY(read_page_at());
    if (world_ && same_document(world_->at, at)) {
        // same_document ignores the address, so the stored one may be out of date and is refreshed
        // here.
        world_->at = at;
        return WorldDocument{world_->document, std::move(at)};
    }
    world_.reset();

    // "grantUniveralAccess" is the protocol's own spelling; a corrected name would be a parameter
    // the browser does not know.
    const Json made = TRY(commands_->call(
        "Page.createIsolatedWorld",
        Json{{"frameId", at.frame}, {"worldName", world_name_}, {"grantUniveralAccess", false}}));
    const auto context = made.find("executionContextId");
    // The id must be a whole number above zero. Signed and unsigned storage are read separately,
    // so a large unsigned value is not turned negative before the comparison.
    if (context == made.end() || !context->is_number_integer() || context->is_number_float() ||
        !(context->is_number_unsigned() ? context->get<std::uint64_t>() > 0
                                        : context->get<std::int64_t>() > 0))
        return std::unexpected(not_confirmed());

    // returnByValue is false because a handle (objectId) is wanted, on which later calls run their
    // functions; a copy of the document would be of no use.
    const Json handle = TRY(commands_->call(
        "Runtime.evaluate", Json{{"expression", page_script_texts::document_handle_expression},
                                 {"contextId", *context},
                                 {"returnByValue", false}}));
    if (has_exception(handle)) return std::unexpected(step_refused("document"));
    const auto remote = handle.find("result");
    std::optional<std::string> document;
    if (remote != handle.end() && remote->is_object()) document = non_empty_string(*remote, "objectId");
    if (!document) return std::unexpected(page_changed());

    // Confirms that the handle is a document and that its address is the one read from the frame
    // tree, in case the tab navigated between the two commands.
    const Json described = TRY(commands_->call("DOM.describeNode", Json{{"objectId", *document}}));
    const auto node = described.find("node");
    if (node == described.end() || !node->is_object()) return std::unexpected(not_confirmed());
    const auto name = node->find("nodeName");
    const auto address = node->find("documentURL");
    if (name == node->end() || *name != "#document" || address == node->end() || !address->is_string())
        return std::unexpected(page_changed());
    const auto& written = address->get_ref<const std::string&>();
    if (written.substr(0, written.find('#')) != at.url) return std::unexpected(page_changed());

    // The page may also have moved while the world was being made, so the strict comparison runs
    // once more before the world is kept.
    const PageAt again = TRY(read_page_at());
    if (!same_page(at, again)) return std::unexpected(page_changed());
    world_ = PageWorld{at, *document, {}, {}, context->get<std::int64_t>()};
    return WorldDocument{std::move(*document), std::move(at)};
}

// Calls `function` on the object with one plain argument and returns the protocol's remote object,
// not the bare value: with by_value the caller reads its "value", without it its "objectId". A
// missing result comes back as null, which callers have to check.
Result<Json> CdpPage::call_function(std::string_view object_id, std::string_view function, const Json& arg,
                                    bool by_value, bool gesture, std::string_view step) {
    // The argument may carry a value for a field: the copy made here is wiped.
    Json params{{"objectId", object_id},
                {"functionDeclaration", function},
                {"arguments", Json::array({Json{{"value", arg}}})},
                {"returnByValue", by_value},
                {"awaitPromise", false},
                {"userGesture", gesture}};
    // Set up before the command is sent, so the early returns below wipe the copy too.
    WipeAtExit<Json> wipe(params);
    const Json answer = TRY(commands_->call("Runtime.callFunctionOn", params));
    if (has_exception(answer)) return std::unexpected(step_refused(step));
    const auto remote = answer.find("result");
    return remote == answer.end() ? Json(nullptr) : *remote;
}

// Unlike call_function, this takes the argument list as the protocol writes it, so handles can be
// passed beside values, and it unwraps the answer: a missing value is a failure here.
Result<Json> CdpPage::call_with(std::string_view object_id, std::string_view function, Json arguments,
                                std::string_view step) {
    const Json answer =
        TRY(commands_->call("Runtime.callFunctionOn", Json{{"objectId", object_id},
                                                           {"functionDeclaration", function},
                                                           {"arguments", std::move(arguments)},
                                                           {"returnByValue", true},
                                                           {"awaitPromise", false},
                                                           {"userGesture", false}}));
    if (has_exception(answer)) return std::unexpected(step_refused(step));
    const auto remote = answer.find("result");
    // When there is no result object, `value` is only a placeholder. The next test looks at
    // `remote` first, so `value` is compared with remote->end() only when it came from that
    // object.
    const auto value = remote != answer.end() && remote->is_object() ? remote->find("value") : answer.end();
    if (remote == answer.end() || !remote->is_object() || value == remote->end())
        return std::unexpected(step_answered_nothing(step));
    return *value;
}

// Asks the browser what it draws at five spots of the field and counts those where the field
// shows. `object` must be a handle from the current world and `node` the same field's backend id.
// An answer of false means covered or out of view; an error means it could not be found out.
Result<bool> CdpPage::drawn_on_top(const std::string& object, std::int64_t node) {
    if (!world_) return std::unexpected(page_changed());
    const std::string frame = world_->at.frame;
    const std::int64_t context = world_->context;
    const Json placed = TRY(call_with(object, spots_function, Json::array(), "spots"));
    const auto spots = placed.is_object() ? placed.find("spots") : placed.end();
    const auto scroll_x = number_at(placed, "x");
    const auto scroll_y = number_at(placed, "y");
    if (!placed.is_object() || spots == placed.end() || !spots->is_array() || !scroll_x || !scroll_y)
        return std::unexpected(step_answered_nothing("spots"));
    int shown = 0;
    for (std::size_t i = 0; i < spots->size(); ++i) {
        const Json& spot = (*spots)[i];
        if (!spot.is_array() || spot.size() != 2 || !spot[0].is_number() || !spot[1].is_number())
            return std::unexpected(step_answered_nothing("spots"));
        const double x = spot[0].get<double>();
        const double y = spot[1].get<double>();
        // The spots are relative to the viewport, the hit test to the document, so the scroll
        // offset is added: a centre at y 50.4 on a page scrolled by 600 is asked at lround(650.4),
        // which is 650. Elements that let clicks through are included, since they can still hide
        // the field.
        auto located = commands_->call("DOM.getNodeForLocation", Json{{"x", std::lround(*scroll_x + x)},
                                                                      {"y", std::lround(*scroll_y + y)},
                                                                      {"includeUserAgentShadowDOM", false},
                                                                      {"ignorePointerEventsNone", true}});
        // A spot the page has meanwhile scrolled out of its viewport holds no node: nothing of the
        // field shows there.
        if (!located && located.error() != nothing_located())
            return std::unexpected(std::move(located).error());
        // A spot outside the viewport becomes an empty object, which has no node and so counts as
        // not shown.
        const Json hit = located ? std::move(*located) : Json::object();
        const auto hit_node = hit.find("backendNodeId");
        const auto hit_frame = hit.find("frameId");
        bool shows = false;
        // A node of another frame, such as an embedded page lying over the field, does not count
        // as showing it.
        if (hit_node != hit.end() && hit_node->is_number_integer() && hit_frame != hit.end() &&
            *hit_frame == frame) {
            // The field itself is on top, so no script needs to be asked.
            if (hit_node->get<std::int64_t>() == node) {
                shows = true;
            } else {
                // The hit is known only by its backend id. Resolving it in the isolated world's
                // context gives a handle that shows_function can take as an argument beside the
                // field.
                const Json resolved = TRY(commands_->call(
                    "DOM.resolveNode", Json{{"backendNodeId", *hit_node}, {"executionContextId", context}}));
                const auto remote = resolved.find("object");
                std::optional<std::string> other;
                if (remote != resolved.end() && remote->is_object())
                    other = non_empty_string(*remote, "objectId");
                if (!other) return std::unexpected(page_changed());
                const Json seen = TRY(call_with(
                    object, shows_function,
                    Json::array({Json{{"objectId", *other}}, Json{{"value", x}}, Json{{"value", y}}}),
                    "shows"));
                shows = seen.is_boolean() && seen.get<bool>();
            }
        }
        if (shows) {
            ++shown;
        } else if (i == 0) {
            return false;
        }
    }
    // An empty list of spots ends here with none shown, which is false.
    return shown >= spots_needed;
}

// Runs one document script in the given world and filters its answer. The caller has to have
// checked that `document` belongs to `at`, whose origin is handed to the script as the expected
// one.
Result<OrderedJson> CdpPage::document_step_on(const std::string& document, const PageAt& at,
                                              std::string_view step, Json arg) {
    const std::string function = TRY(document_function(step, marker_));
    arg["origin"] = origin_value(at.origin);
    auto remote = call_function(document, function, arg, true, false, step);
    if (!remote) {
        // A failed call may mean that the context is gone, so the world is dropped and the next
        // step makes a new one. An answer without a value leaves it in place.
        world_.reset();
        return std::unexpected(std::move(remote).error());
    }
    const auto value = remote->is_object() ? remote->find("value") : remote->end();
    if (!remote->is_object() || value == remote->end() || !value->is_object())
        return std::unexpected(step_answered_nothing(step));
    return filter_step_answer(*value);
}

// Runs a step on the whole document and stamps the answer with the page as it is afterwards. For a
// detect with tag set it also fetches each role reported, stores its handle and backend id for the
// field steps, and asks whether the field is drawn on top.
Result<OrderedJson> CdpPage::run_document_step(std::string_view step, Json arg) {
    if (step_kind(step) != StepKind::document) return std::unexpected(unknown_step(step));
    const WorldDocument world = TRY(ensure_page_world());
    const bool tag = step == "detect" && arg.is_object() && arg.contains("tag") && arg["tag"] == true;
    // Prepared before `arg` is moved away by the first run; "again" tells the script that this is
    // a repeat.
    const Json again = tag ? Json{{"tag", true}, {"again", true}} : Json();
    OrderedJson answer = TRY(document_step_on(world.document, world.at, step, std::move(arg)));

    // Each field found is asked of the browser: one drawn over is passed over, and the detect runs
    // again for the next one in line.
    for (int round = 1; tag; ++round) {
        // Collects the roles covered in this round. Rounds 1 to 3 mark them and detect again;
        // round 4 gives up on those still covered.
        std::vector<std::string_view> covered;
        for (const std::string_view role : {"username", "password", "otp"}) {
            if (!is_true(answer, role)) continue;
            // The field is looked up through the marker the detect left on it, and returned as a
            // handle rather than by value.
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
            // The id is kept as a signed 64-bit number, so a larger unsigned one is refused
            // instead of wrapping round to a negative value.
            if (backend == node->end() || !backend->is_number_integer() ||
                (backend->is_number_unsigned() && backend->get<std::uint64_t>() > INT64_MAX))
                return std::unexpected(not_confirmed());
            const auto name = node->find("nodeName");
            // A marked element that is not an input is reported as not found, and the check of
            // what is drawn over it is skipped for that role.
            if (name == node->end() || *name != "INPUT") answer[std::string(role)] = false;
            if (!world_) return std::unexpected(page_changed());
            // run_field_step finds its target here by role, and insert_text needs the node id as
            // well to repeat the drawing check.
            world_->fields[std::string(role)] = *object;
            world_->nodes[std::string(role)] = backend->get<std::int64_t>();
            if (is_true(answer, role) && !TRY(drawn_on_top(*object, backend->get<std::int64_t>())))
                covered.push_back(role);
        }
        if (covered.empty()) break;
        if (round == detect_rounds) {
            for (const auto role : covered) drop_role(answer, role);
            break;
        }
        // The marker attribute is set to "covered", so the repeated detect leaves this field out
        // and can offer the next candidate for the role.
        for (const auto role : covered)
            TRY(call_with(world_->fields.at(std::string(role)), pass_over_function,
                          Json::array({Json{{"value", marker_}}}), "covered"));
        answer = TRY(document_step_on(world.document, world.at, step, again));
    }
    const bool own = is_true(answer, "own");

    // Field handles and answer are worthless if the document was replaced during the rounds. An
    // address that changed within the same document is accepted and is the one stamped.
    const PageAt after = TRY(read_page_at());
    if (!same_document(after, world.at)) {
        world_.reset();
        return std::unexpected(page_changed());
    }
    // The origin is given only when the script itself confirmed it through "own"; otherwise the
    // stamp carries null.
    stamp_answer(answer, after, own ? after.origin : std::nullopt);
    return answer;
}

// Runs a step on a field recorded by an earlier tagging detect. If the tab is not on `expected`,
// or the current world holds no such field, the answer is "moved" and no script runs.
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
    // Copied, so the handle does not depend on world_ staying in place during the call.
    const std::string object = field->second;

    arg["role"] = role;
    arg["origin"] = origin_value(expected.origin);
    const std::string function = TRY(field_function(step, marker_));
    auto remote = call_function(object, function, arg, true, gesture, step);
    if (!remote) {
        // A call often fails because the page went elsewhere while it ran, as after a submit. The
        // error is passed on only if the tab is still on the expected page; otherwise the answer
        // is "moved".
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

// True only if the tab is on `expected`, that page has an origin, the script confirms it, and the
// page is still the same afterwards. A mismatch is false; an error means that the browser could
// not be asked.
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

// The world goes before the command is sent, so even a failed navigation leaves no handles of the
// old page behind.
Result<void> CdpPage::navigate(std::string_view url) {
    world_.reset();
    const Json result = TRY(commands_->call("Page.navigate", Json{{"url", url}}));
    if (auto failed = navigation_failure(result)) return std::unexpected(std::move(*failed));
    return {};
}

// Without `tag` the fields are only reported: no handle is stored and no drawing check is made, so
// field steps cannot build on the result.
Result<OrderedJson> CdpPage::detect(bool tag) {
    return run_document_step("detect", Json{{"tag", tag}});
}

Result<OrderedJson> CdpPage::probe() {
    return run_document_step("probe", Json::object());
}

Result<OrderedJson> CdpPage::focus(std::string_view role, bool clear, const PageAt& expected) {
    return run_field_step("focus", role, Json{{"clear", clear}}, expected, false);
}

// Reads the page again after the step, because run_field_step stamps the expected page without
// checking it a second time.
Result<OrderedJson> CdpPage::look(std::string_view role, const PageAt& expected) {
    OrderedJson answer = TRY(run_field_step("look", role, Json::object(), expected, false));
    const PageAt now = TRY(read_page_at());
    if (same_page(now, expected)) return answer;
    return moved_answer(now);
}

Result<OrderedJson> CdpPage::insert_text(std::string_view role, std::string_view text,
                                         const PageAt& expected) {
    // The browser is asked once more, just before the value goes in, whether it still draws the
    // field on top: a field the page has covered since gets nothing.
    const PageAt now = TRY(read_page_at());
    // When the page or world does not match, this check is skipped and run_field_step below
    // answers "moved" by the same comparison. A field that is covered also answers "moved",
    // without the value having been sent.
    if (world_ && same_page(now, expected) && same_document(world_->at, expected)) {
        const auto field = world_->fields.find(std::string(role));
        const auto node = world_->nodes.find(std::string(role));
        if (field != world_->fields.end() && node != world_->nodes.end()) {
            const std::string object = field->second;
            if (!TRY(drawn_on_top(object, node->second))) return moved_answer(now);
        }
    }
    return run_field_step("set_value", role, Json{{"value", text}}, expected, false);
}

Result<OrderedJson> CdpPage::held(std::string_view role, const PageAt& expected) {
    return run_field_step("held", role, Json::object(), expected, false);
}

// The one field step run as a user gesture, so the browser treats what the script does as started
// by a person.
Result<OrderedJson> CdpPage::submit(std::string_view role, const PageAt& expected) {
    return run_field_step("submit", role, Json::object(), expected, true);
}

// Sends Enter to whatever has the focus. The page is not compared with `expected` before the
// press, so the caller focuses the field and checks the page first.
Result<void> CdpPage::press_enter(const PageAt& expected) {
    Json down = key_event("keyDown");
    // Makes the press produce a carriage return, as a real Enter key does; a key press without
    // text enters no character.
    down["text"] = "\r";
    TRY(commands_->call("Input.dispatchKeyEvent", down));
    // The press has already been delivered, so a page that cannot be read now counts as having
    // moved on and the method still succeeds.
    const auto now = read_page_at();
    // A page that went elsewhere on the key's press gets no release.
    if (!now || !same_page(*now, expected)) return {};
    TRY(commands_->call("Input.dispatchKeyEvent", key_event("keyUp")));
    return {};
}

// Empties the fields of the given roles and returns how many the page reports cleared. The answer
// is 0 when the document is no longer the expected one. A changed address alone does not stop the
// clearing, since the same document may still hold the values.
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
            // The script ran but gave no usable count.
            return 0;
        }
        // A first failure of the step is tried once more, normally in a new world because
        // document_step_on has dropped the old one; the second failure is returned. Errors of the
        // page readings above are returned at once.
        if (attempt > 0) return std::unexpected(std::move(answer).error());
    }
}

// Runs the cleanup script only in a world that still belongs to the current document. None is
// created for it: with the document gone, there is nothing of ours left in the page.
Result<void> CdpPage::cleanup() {
    const PageAt now = TRY(read_page_at());
    if (!world_ || !same_document(world_->at, now)) return {};
    // document_step_on takes the handle by reference and may reset world_, which would destroy the
    // string it refers to; hence the copy.
    const std::string document = world_->document;
    TRY(document_step_on(document, now, "cleanup", Json::object()));
    return {};
}

// Ends the session only. The tab's lock is released when the commands object is destroyed.
void CdpPage::close() {
    commands_->close();
}

Result<OrderedJson> CdpPage::factor() {
    return run_document_step("factor", Json::object());
}

// World name and marker are drawn anew for each page object, so a page cannot know them
// beforehand. 16 bytes give 32 hex digits, and the marker becomes a "data-" attribute name of 37
// characters. If no random bytes can be had, `commands` is destroyed on return and its tab let go.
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
    // Releasing the lock here covers every way out, including a failure before a page object
    // exists.
    ~OpenedTabCommands() override { unlock_tab(tab_.lock); }
    // A copy would release the same lock a second time.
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

// Opens the tab for the sign-in and wraps it in a page driver. The own browser's address is not
// dialled: it only selects the socket in the data directory, behind which the relay to that
// browser's pipe listens. Other addresses are opened over a WebSocket.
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
