/*
 * Drives the operations on device-only items from outside: saving JSON input, listing, opening,
 * revealing one secret and deleting. Tests mostly save through the fixture's helpers and then read
 * the stored items back, so the answer given and the state kept are checked apart. Refusals are
 * compared by their exact text, and several tests also compare the store's bytes before and after
 * to show that nothing was written. States that saving would reach slowly or not at all, such as a
 * full store or an item with sealed files, are put in place with put_store first.
 */
#include "local_vault/items.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "local_vault/device_file.hpp"
#include "local_vault/device_vault_fixture.hpp"
#include "support/guarded_remove.hpp"

namespace tavlin::local_vault {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Adds helpers that take an item as JSON text and read the result back from the store. The helpers
// that save parse the text first, so malformed JSON in a test throws there and never reaches
// local_item_save.
class LocalItems : public DeviceVaultTest {
protected:
    // Saves and gives the listing; fails the test when the save fails.
    OrderedJson save(const std::string& item_json) {
        auto saved = local_item_save(Json::parse(item_json));
        // This expectation does not stop the test: after a failed save the caller goes on with a
        // null listing, and the message carries both the error and the input that caused it.
        EXPECT_TRUE(saved) << error_text(saved) << " for " << item_json;
        return saved.value_or(OrderedJson());
    }
    std::string save_error(const std::string& item_json) {
        // Calls local_item_save directly rather than through save(), which would count the refusal
        // as a failure.
        return error_text(local_item_save(Json::parse(item_json)));
    }
    std::string new_login(const std::string& secrets = "{}") {
        return save(R"({"item_type":"login","title":"Mail","secrets":)" + secrets + "}")["id"]
            .get<std::string>();
    }
    LocalItem item(const std::string& id) {
        for (auto& i : stored().items)
            if (i.id == id) return i;
        // ADD_FAILURE is used because a fatal assertion returns without a value and so cannot
        // stand in a function that returns an item. The test goes on with a default item.
        ADD_FAILURE() << "no item " << id;
        return {};
    }
    // Gives empty text when there is no store yet, so a before-and-after comparison works in
    // either state.
    std::string store_bytes() const { return fs::exists(store_path()) ? read_bytes(store_path()) : ""; }
};

TEST_F(LocalItems, FirstSaveMakesTheKeyAndTheFile) {
    // Listing comes first because the test must show that reading alone leaves the device
    // untouched; after the save below, the key and the file exist and this could no longer be
    // seen.
    EXPECT_EQ(write_json(local_items_list().value()).value(), "[]");
    EXPECT_FALSE(data_key()) << "listing creates no key";
    EXPECT_FALSE(fs::exists(store_path()));

    const OrderedJson listing =
        save(R"({"item_type":"login","title":"Mail","fields":{"user":"me"},"secrets":{"password":"pw"}})");
    const std::string id = listing["id"];
    // A new id is "local-" followed by 32 lowercase hex digits. The whole text must match, so a
    // longer or shorter id fails.
    EXPECT_TRUE(std::regex_match(id, std::regex("local-[0-9a-f]{32}"))) << id;
    EXPECT_EQ(listing["created_at"], listing["updated_at"]);
    // The comparison is made on the written text, so it also fixes the order of the members. The
    // id and the times differ from run to run and are taken from the listing itself. The password
    // appears only by name in secret_fields_set, not by value.
    EXPECT_EQ(
        write_json(listing).value(),
        R"({"id":")" + id +
            R"(","item_type":"login","title":"Mail","fields":{"user":"me"},"secret_fields_set":["password"],"files":[],"created_at":)" +
            listing["created_at"].dump() + R"(,"updated_at":)" + listing["updated_at"].dump() + "}");
    EXPECT_EQ(data_key()->size(), 32u);
    EXPECT_EQ(mode_of(store_path()), 0600u);
    // The list holds the same text that the save answered, so a caller can use either one.
    EXPECT_EQ(write_json(local_items_list().value()).value(), "[" + write_json(listing).value() + "]");
}

TEST_F(LocalItems, OpenRevealAndDelete) {
    // The secrets are given out of order, both at the top and inside "note". Opening writes them
    // back in ascending order, which the exact text below relies on.
    const std::string id = new_login(R"({"password":"pw","pin":[1,2],"note":{"b":1,"a":2},"off":false})");
    const LocalItem stored_item = item(id);
    EXPECT_EQ(
        write_json(local_item_open(id).value()).value(),
        R"({"id":")" + id + R"(","item_type":"login","title":"Mail","fields":{},)" +
            R"("secrets":{"note":{"a":2,"b":1},"off":false,"password":"pw","pin":[1,2]},"files":[],"created_at":)" +
            std::to_string(stored_item.created_at) + R"(,"updated_at":)" +
            std::to_string(stored_item.updated_at) + "}");

    EXPECT_EQ(local_item_reveal(id, "password").value(), "pw");
    EXPECT_EQ(local_item_reveal(id, "pin").value(), OrderedJson::parse("[1,2]"));
    EXPECT_EQ(local_item_reveal(id, "off").value(), false);
    // A name the item does not hold answers null, not an error. The next line shows that names are
    // matched with their case, so "Password" does not find "password".
    EXPECT_TRUE(local_item_reveal(id, "absent").value().is_null());
    EXPECT_TRUE(local_item_reveal(id, "Password").value().is_null());

    const std::string with_field =
        save(R"({"item_type":"server","title":"Box","fields":{"host":"h"}})")["id"];
    EXPECT_TRUE(local_item_reveal(with_field, "host").value().is_null()) << "fields are never revealed";

    // The second id is the real one with a space added: ids are compared as given, with no
    // trimming, by opening, revealing and deleting alike.
    for (const std::string& missing : std::vector<std::string>{"local-0", id + " "}) {
        EXPECT_EQ(error_text(local_item_open(missing)), "No such item.");
        EXPECT_EQ(error_text(local_item_reveal(missing, "password")), "No such item.");
        EXPECT_EQ(error_text(local_item_delete(missing)), "No such item.");
    }
    ASSERT_TRUE(local_item_delete(id));
    // Two items were stored, the login and the server. The one left must be the server, which
    // shows that the delete took out the right one.
    EXPECT_EQ(stored().items.size(), 1u);
    EXPECT_EQ(stored().items[0].id, with_field);
}

TEST_F(LocalItems, Titles) {
    std::string accents;
    // Each é takes two bytes in UTF-8, so this title is 200 characters but 400 bytes long. It
    // tells a limit counted in characters from one counted in bytes.
    for (int i = 0; i < 200; ++i) accents += "é";
    struct Case {
        std::string title;
        std::string stored_or_error;
    };
    // A leading "!" marks an expected error text; anything else is the title as stored. Runs of
    // white space become one space and the ends are trimmed, and that includes the no-break, em
    // and ideographic spaces. Length is tested on both sides of the limit: 200 characters pass and
    // 201 do not, for one-byte and two-byte characters alike.
    const std::vector<Case> cases = {
        {" \t My \t\t mail\n box  ", "My mail box"},
        {"\u00a0Mail\u2003box\u3000", "Mail box"},
        {std::string(200, 'x'), std::string(200, 'x')},
        {accents, accents},
        {std::string(201, 'x'), "!A name is at most 200 characters."},
        {accents + "é", "!A name is at most 200 characters."},
        {"  \t ", "!Give it a name."},
        {"", "!Give it a name."},
    };
    for (const auto& c : cases) {
        // The input is built as a JSON value, not spliced into text, because these titles hold
        // tabs and line breaks that would need escaping there.
        auto saved = local_item_save(Json{{"item_type", "secure_note"}, {"title", c.title}});
        if (c.stored_or_error.starts_with("!"))
            EXPECT_EQ(error_text(saved), c.stored_or_error.substr(1)) << c.title;
        else
            EXPECT_EQ(saved.value()["title"], c.stored_or_error) << c.title;
    }
}

TEST_F(LocalItems, KindsAndIds) {
    const std::string id = new_login();
    const std::string before = store_bytes();
    // The third case has a known id and an unknown kind, and gets the answer about the kind: that
    // check wins over the rule that an item keeps its kind. Kinds are matched with their case, so
    // "Login" is refused.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"item_type":"wifi","title":"W"})", "That kind of item is not kept on this device."},
        {R"({"item_type":"Login","title":"W"})", "That kind of item is not kept on this device."},
        {R"({"id":")" + id + R"(","item_type":"wifi","title":"W"})",
         "That kind of item is not kept on this device."},
        {R"({"id":")" + id + R"(","item_type":"server","title":"W"})", "An item keeps its kind."},
        {R"({"id":"local-nope","item_type":"login","title":"W"})", "No such item."},
    };
    for (const auto& [input, text] : cases) EXPECT_EQ(save_error(input), text) << input;
    EXPECT_EQ(store_bytes(), before);

    // Walks kItemTypes itself, so a kind added there is tried here too. A document is the one kind
    // given a field, since it cannot be saved without a category.
    for (const std::string_view kind : kItemTypes) {
        const std::string title = "a " + std::string(kind);
        auto fields = kind == "document" ? R"(,"fields":{"category":"legal"})" : "";
        save(R"({"item_type":")" + std::string(kind) + R"(","title":")" + title + "\"" + fields + "}");
    }
    // The 1 is the login saved at the top; the refused inputs added nothing.
    EXPECT_EQ(stored().items.size(), 1u + kItemTypes.size());
}

TEST_F(LocalItems, MergeRules) {
    // Fields and secrets start with the same six names, so that one update can show where the two
    // merge differently.
    const std::string id = save(R"({"item_type":"login","title":"Mail",)"
                                R"("fields":{"a":"x","b":"x","c":"x","d":"x","e":"x","f":"x"},)"
                                R"("secrets":{"a":"s","b":"s","c":"s","d":"s","e":"s","f":"s"}})")["id"];
    const LocalItem first = item(id);

    // In the fields, "", null, [] and {} each remove the name, while 0 is a value and is kept. The
    // secrets differ in one case: "" leaves the old secret in place, so "a" stays "s", while null,
    // [] and {} remove it. In both, "f" is not mentioned and stays, and "g" is added.
    save(R"({"id":")" + id +
         R"(","item_type":"login","title":"Mail",)"
         R"("fields":{"a":"","b":null,"c":[],"d":{},"e":0,"g":{"k":1}},)"
         R"("secrets":{"a":"","b":null,"c":[],"d":{},"e":true,"g":[0]}})");
    LocalItem merged = item(id);
    EXPECT_EQ(merged.fields, Json::parse(R"({"e":0,"f":"x","g":{"k":1}})"));
    EXPECT_EQ(plain_json(merged.secrets), Json::parse(R"({"a":"s","e":true,"f":"s","g":[0]})"));
    // An update keeps the time of creation, although the rest of the item is merged anew.
    EXPECT_EQ(merged.created_at, first.created_at);

    // Leaving the objects out changes nothing but the title.
    save(R"({"id":")" + id + R"(","item_type":"login","title":"Renamed"})");
    const LocalItem renamed = item(id);
    EXPECT_EQ(renamed.title, "Renamed");
    EXPECT_EQ(renamed.fields, merged.fields);
    EXPECT_EQ(renamed.secrets, merged.secrets);
    // A save with an id changes that item in place, so after three saves there is still one.
    EXPECT_EQ(stored().items.size(), 1u);
}

TEST_F(LocalItems, Documents) {
    const auto doc = [](const std::string& fields, const std::string& secrets = "{}") {
        return R"({"item_type":"document","title":"Passport","fields":)" + fields + R"(,"secrets":)" +
               secrets + "}";
    };
    const std::string choose = "Choose a category: Identities, Marksheets or Legal.";
    const std::string date = "A date is written YYYY-MM-DD.";
    // Empty text means that the save passes. 2024-02-31 is accepted because the day is checked
    // against 1 to 31 whatever the month. Full-width digits and a bare number are refused with the
    // same text as a badly formed date, and a category that is not text is answered like one that
    // is missing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {doc(R"({"category":"legal"})"), ""},
        {doc(R"({"category":"identities","issued_on":"2024-02-31","expires_on":"2034-12-01"})",
             R"({"number":"X1","notes":"n"})"),
         ""},
        {doc(R"({"category":"Legal"})"), choose},
        {doc(R"({"category":1})"), choose},
        {doc("{}"), choose},
        {doc(R"({"category":"legal","issued_on":"2024-13-01"})"), date},
        {doc(R"({"category":"legal","issued_on":"2024-1-01"})"), date},
        {doc(R"({"category":"legal","issued_on":"24-01-01"})"), date},
        {doc(R"({"category":"legal","issued_on":"2024-00-10"})"), date},
        {doc(R"({"category":"legal","expires_on":"2024-01-32"})"), date},
        {doc(R"({"category":"legal","expires_on":"2024-01-01-01"})"), date},
        {doc(R"({"category":"legal","expires_on":"２０２４-01-01"})"), date},
        {doc(R"({"category":"legal","expires_on":20240101})"), date},
        // Names are checked before the category, in ascending order.
        {doc(R"({"zeta":1,"colour":"red"})"), "A document has no field colour."},
        {doc(R"({"category":"legal"})", R"({"pin":"1"})"), "A document has no field pin."},
        // An empty or null value deletes rather than adds, so it names no field.
        {doc(R"({"category":"legal","colour":""})", R"({"pin":null})"), ""},
    };
    for (const auto& [input, text] : cases) {
        auto saved = local_item_save(Json::parse(input));
        EXPECT_EQ(saved ? "" : saved.error().text(), text) << input;
    }
}

TEST(DocumentDate, Form) {
    // The month runs from 01 to 12, the day from 01 to 31, and any four digits make a year. Some
    // bad forms, such as "20240-1-01" and "-2024-01-1", are ten characters long like a good date,
    // so checking the length alone would let them through; the dashes must stand in their places
    // too.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"2024-01-01", true},
        {"0000-12-31", true},
        {"2024-02-31", true},
        {"2024-13-01", false},
        {"2024-00-10", false},
        {"2024-01-00", false},
        {"2024-01-32", false},
        {"2024-1-01", false},
        {"24-01-01", false},
        {"2024/01/01", false},
        {"2024-01-0a", false},
        {"2024-01-01 ", false},
        {" 2024-01-01", false},
        {"2024--01-01", false},
        {"-2024-01-1", false},
        {"20240-1-01", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_document_date(text), valid) << text;
}

TEST_F(LocalItems, DocumentChecksTheMergedItem) {
    const std::string id = save(
        R"({"item_type":"document","title":"ID","fields":{"category":"legal"},"secrets":{"number":"1"}})")
        ["id"];
    // The input names no category, yet the save passes: the rules are applied to the item after
    // merging, and the stored category is still there.
    save(R"({"id":")" + id + R"(","item_type":"document","title":"ID"})");
    EXPECT_EQ(
        save_error(R"({"id":")" + id + R"(","item_type":"document","title":"ID","secrets":{"cvv":"1"}})"),
        "A document has no field cvv.");
    // The reverse case: null removes the stored category, so the merged document has none and is
    // refused.
    EXPECT_EQ(save_error(R"({"id":")" + id +
                         R"(","item_type":"document","title":"ID","fields":{"category":null}})"),
              "Choose a category: Identities, Marksheets or Legal.");
    // Both refused saves left the item alone, so the number from the first save is still the only
    // secret.
    EXPECT_EQ(plain_json(item(id).secrets), Json::parse(R"({"number":"1"})"));
}

TEST_F(LocalItems, ItemSizeLimitIsExact) {
    const std::string id = new_login(R"({"blob":"x"})");
    // Grow the one secret until the stored text is exactly at the limit.
    const std::size_t base = stored_item_json(item(id)).value().size();
    // The fill replaces the single "x" already counted in base, hence the + 1. With a base of 200
    // and a limit of 1000, the fill would be 801 long, and 199 + 801 makes 1000. This holds
    // because "x" needs no escaping and the times keep their number of digits.
    const std::string fill(kMaxItemJsonBytes - base + 1, 'x');
    save(R"({"id":")" + id + R"(","item_type":"login","title":"Mail","secrets":{"blob":")" + fill + "\"}}");
    EXPECT_EQ(stored_item_json(item(id)).value().size(), kMaxItemJsonBytes);

    const std::string before = store_bytes();
    EXPECT_EQ(save_error(R"({"id":")" + id + R"(","item_type":"login","title":"Mail","secrets":{"blob":")" +
                         fill + "y\"}}"),
              "This item is too large to keep on this device.");
    // A new item is tried as well. Its id has the same length as the first one's, so it too comes
    // out one byte over the limit.
    EXPECT_EQ(save_error(R"({"item_type":"login","title":"Mail","secrets":{"blob":")" + fill + "y\"}}"),
              "This item is too large to keep on this device.");
    EXPECT_EQ(store_bytes(), before);
    EXPECT_EQ(stored().items.size(), 1u) << "a refused new item is not kept";
}

TEST_F(LocalItems, NestingTheReaderWouldRefuseIsNotSaved) {
    Json deep = 1;
    // Wraps the number in kMaxValueDepth arrays. The fields object around them adds one more
    // level, which makes the value one level too deep to be read back. Saving it would leave a
    // store that could not be opened again, so it has to be refused beforehand.
    for (std::size_t i = 0; i < kMaxValueDepth; ++i) deep = Json::array({deep});
    Json input{{"item_type", "secure_note"}, {"title", "Deep"}, {"fields", {{"x", deep}}}};
    EXPECT_EQ(error_text(local_item_save(input)), "This item is too large to keep on this device.");
    EXPECT_EQ(write_json(local_items_list().value()).value(), "[]");
}

TEST_F(LocalItems, TwoThousandItems) {
    // The store is filled directly instead of by kMaxItems saves. The ids are not in the form that
    // saving gives, which does not matter because they are looked up by exact match.
    Store full;
    for (std::size_t i = 0; i < kMaxItems; ++i) {
        LocalItem it;
        it.id = "local-" + std::to_string(i);
        it.item_type = "secure_note";
        it.title = "n";
        full.items.push_back(std::move(it));
    }
    put_store(full);
    const std::string before = store_bytes();
    EXPECT_EQ(save_error(R"({"item_type":"secure_note","title":"one more"})"),
              "This device holds as many items as it can. Move some to Sync.");
    EXPECT_EQ(store_bytes(), before);
    // Changing an item in a full store is allowed, since the count stays the same; only a new item
    // is refused.
    save(R"({"id":"local-7","item_type":"secure_note","title":"changed"})");
    EXPECT_EQ(item("local-7").title, "changed");
}

TEST_F(LocalItems, InputIsReadStrictly) {
    const std::string prefix = "invalid argument `item` of command local_item_save: ";
    // Each reason names the member and, for a wrong type, both what was expected and what was
    // found. The prefix names the argument and the command.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::parse(R"({"title":"t"})"), "missing field `item_type`"},
        {Json::parse(R"({"item_type":"login"})"), "missing field `title`"},
        {Json::parse(R"({"item_type":"login","title":3})"), "`title`: expected a string, found an integer"},
        {Json::parse(R"({"item_type":"login","title":"t","fields":[]})"),
         "`fields`: expected an object, found an array"},
        {Json::parse(R"({"item_type":"login","title":"t","secrets":"s"})"),
         "`secrets`: expected an object, found a string"},
        {Json::parse(R"({"id":5,"item_type":"login","title":"t"})"),
         "`id`: expected a string, found an integer"},
    };
    for (const auto& [input, reason] : cases)
        EXPECT_EQ(error_text(local_item_save(input)), prefix + reason) << input;

    // The array form, with `fields` and `secrets` optional at its end; a null id is a new item.
    EXPECT_TRUE(local_item_save(Json::parse(R"([null,"login","Arr"])")));
    EXPECT_TRUE(local_item_save(Json::parse(R"([null,"login","Arr",{"u":"v"},{"p":"q"}])")));
    // The title has no default, so an array that ends before it is refused. The count below shows
    // that just the two fuller arrays were kept.
    EXPECT_FALSE(local_item_save(Json::parse(R"([null,"login"])")));
    EXPECT_EQ(stored().items.size(), 2u);
}

TEST_F(LocalItems, DeleteRemovesDeviceFilesOnlyAfterTheSave) {
    const std::string id = new_login();
    Store store = stored();
    for (const std::string file_id : {"file-1", "file-2"}) {
        // Two real sealed files are made and named by the item, so there is something on disk for
        // the delete to remove. The size of 5 is the length of "bytes".
        auto sealed = seal_device_file(data_dir(), {DeviceFileKind::kept, id, file_id}, to_bytes("bytes"));
        ASSERT_TRUE(sealed);
        store.items[0].files.push_back(LocalFile{file_id, file_id, 5, sealed->blob, sealed->key, 1});
    }
    put_store(store);
    ASSERT_EQ(device_files().size(), 2u);

    {
        testing::WriteLimit full(64);  // the new store cannot be written
        EXPECT_FALSE(local_item_delete(id));
    }
    EXPECT_EQ(stored().items.size(), 1u);
    // Both files survive the failed save. Had they been removed first, the store would still name
    // files that no longer exist.
    EXPECT_EQ(device_files().size(), 2u);

    ASSERT_TRUE(local_item_delete(id));
    EXPECT_TRUE(stored().items.empty());
    EXPECT_TRUE(device_files().empty());
}

TEST_F(LocalItems, StoreFailuresAreAnsweredUnchanged) {
    new_login();
    // Takes the key away while the store stays, so the items can no longer be opened. Listing and
    // saving must both say so.
    ASSERT_TRUE(keys_->remove(kDataKeyService, kDataKeyAccount));
    const std::string lost = "this device's key for its own items is missing, so they cannot be opened";
    EXPECT_EQ(error_text(local_items_list()), lost);
    EXPECT_EQ(save_error(R"({"item_type":"login","title":"x"})"), lost);
    EXPECT_FALSE(data_key()) << "a store without its key is never given a new one";

    // With the store gone as well, the next save starts afresh and has to make a key. The store
    // must go first, or the missing key would be answered again and the refused write never
    // reached.
    ASSERT_TRUE(test_support::remove_tree(store_path()));
    keys_->fail_writes("no room");
    EXPECT_EQ(save_error(R"({"item_type":"login","title":"x"})"), "the device key store refused: no room");
}

}  // namespace
}  // namespace tavlin::local_vault
