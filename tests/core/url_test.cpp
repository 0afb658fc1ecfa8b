#include "core/url.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace tavlin {
namespace {

struct Case {
    std::string in;
    std::optional<std::string> href;  // none: refused
};

// Addresses and what a browser makes of them. Every accepted one is also checked against Node's
// URL below, so the expectations here cannot drift from the standard.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        // scheme and host case, default ports, the path that is never empty
        {"HTTPS://Tavlin.AI:443", "https://tavlin.ai/"},
        {"https://tavlin.ai:0443/a", "https://tavlin.ai/a"},
        {"https://tavlin.ai:8443/oauth?x=1#y", "https://tavlin.ai:8443/oauth?x=1#y"},
        {"https://tavlin.ai:/x", "https://tavlin.ai/x"},
        {"http://a.com:80/", "http://a.com/"},
        {"wss://a.com:443", "wss://a.com/"},
        {"https://a.com:65535", "https://a.com:65535/"},
        {"https://a.com:65536", std::nullopt},
        {"https://a.com:99999999999999999999", std::nullopt},
        {"https://a.com:8x", std::nullopt},
        {"https://a.com:80:90", std::nullopt},
        // slashes and what is stripped
        {"https:example.com", "https://example.com/"},
        {"https:///a.com", "https://a.com/"},
        {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
        {"  https://a.com/\t\nx  ", "https://a.com/x"},
        {"\x01https://a.com\x1f", "https://a.com/"},
        {"https://a.com\\@b.com", "https://a.com/@b.com"},
        // user info
        {"https://u:p@a.com", "https://u:p@a.com/"},
        {"https://us er:p;a@ss@a.com/", "https://us%20er:p%3Ba%40ss@a.com/"},
        {"https://a:x@b:y@c.com", "https://a:x%40b%3Ay@c.com/"},
        {"https://@a.com", "https://a.com/"},
        {"https://a:@a.com", "https://a@a.com/"},
        {"https://:b@a.com", "https://:b@a.com/"},
        {"https://user@", std::nullopt},
        {"https://user@/path", std::nullopt},
        // no address at all
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"tavlin.ai/oauth", std::nullopt},
        {"//tavlin.ai/", std::nullopt},
        {"1https://a.com", std::nullopt},
        {"https:", std::nullopt},
        {"https://", std::nullopt},
        {"https:///", std::nullopt},
        {"https://:443", std::nullopt},
        // IPv4 in all its number forms
        {"https://127.0.0.1", "https://127.0.0.1/"},
        {"https://127.1", "https://127.0.0.1/"},
        {"https://0x7f.1", "https://127.0.0.1/"},
        {"https://0177.0.0.1", "https://127.0.0.1/"},
        {"https://2130706433", "https://127.0.0.1/"},
        {"https://4294967295", "https://255.255.255.255/"},
        {"https://127.0.0.1.", "https://127.0.0.1/"},
        {"https://0x", "https://0.0.0.0/"},
        {"https://1.0x", "https://1.0.0.0/"},
        {"https://4294967296", std::nullopt},
        {"https://1.2.3.4.5", std::nullopt},
        {"https://1.2.3.08", std::nullopt},
        {"https://0.0.0.0x100", std::nullopt},
        {"https://256.0.0.1", std::nullopt},
        {"https://foo.123", std::nullopt},
        {"https://foo.0x", std::nullopt},
        {"https://foo.09", std::nullopt},
        {"https://09", std::nullopt},
        {"https://foo.0xg", "https://foo.0xg/"},
        {"https://1.2.3.4a", "https://1.2.3.4a/"},
        // IPv6
        {"https://[::1]", "https://[::1]/"},
        {"https://[0:0:0:0:0:0:0:1]:8443/", "https://[::1]:8443/"},
        {"https://[::ffff:127.0.0.1]", "https://[::ffff:7f00:1]/"},
        {"https://[1:2:3:4:5:6:7:8]", "https://[1:2:3:4:5:6:7:8]/"},
        {"https://[1:0:0:2:0:0:0:3]", "https://[1:0:0:2::3]/"},
        {"https://[1:0:0:2:0:0:3:4]", "https://[1::2:0:0:3:4]/"},
        {"https://[1:0:2:3:4:5:6:7]", "https://[1:0:2:3:4:5:6:7]/"},
        {"https://[ABCD::]", "https://[abcd::]/"},
        {"https://[::]", "https://[::]/"},
        {"https://[::1", std::nullopt},
        {"https://[::1]x", std::nullopt},
        {"https://[1:2:3:4:5:6:7:8:9]", std::nullopt},
        {"https://[1::2::3]", std::nullopt},
        {"https://[:1]", std::nullopt},
        {"https://[1:2:3:4:5:6:7]", std::nullopt},
        {"https://[::1.2.3]", std::nullopt},
        {"https://[::01.2.3.4]", std::nullopt},
        {"https://[1:2:3:4:5:6:7:1.2.3.4]", std::nullopt},
        {"https://[12345::]", std::nullopt},
        // domains: trailing dots kept, empty labels allowed, percent escapes decoded
        {"https://example.com.", "https://example.com./"},
        {"https://example.local..", "https://example.local../"},
        {"https://a..b", "https://a..b/"},
        {"https://.", "https://./"},
        {"https://a_b-c.com", "https://a_b-c.com/"},
        {"https://exa%6Dple.com", "https://example.com/"},
        {"https://exa%41mple.com", "https://exaample.com/"},
        {"https://a%2ecom", "https://a.com/"},
        {"https://ex%2Fample.com", std::nullopt},
        {"https://a.com%40b.com", std::nullopt},
        {"https://a%zz.com", std::nullopt},
        {"https://a b.com", std::nullopt},
        {"https://a<b.com", std::nullopt},
        {"https://a%00b.com", std::nullopt},
        {"https://a%ffb.com", std::nullopt},
        // international names
        {"https://b\xC3\xBC"
         "cher.de",
         "https://xn--bcher-kva.de/"},
        {"https://B\xC3\x9C"
         "CHER.de",
         "https://xn--bcher-kva.de/"},
        {"https://xn--bcher-kva.de", "https://xn--bcher-kva.de/"},
        {"https://XN--BCHER-KVA.de", "https://xn--bcher-kva.de/"},
        {"https://\xC3\x9F.de", "https://xn--zca.de/"},
        {"https://\xD1\x80\xD1\x84.\xD1\x80\xD1\x84", "https://xn--p1ai.xn--p1ai/"},
        {"https://\xD0\xA0\xD0\xA4.\xD1\x80\xD1\x84", "https://xn--p1ai.xn--p1ai/"},
        {"https://"
         "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80."
         "\xD0\xB8\xD1\x81\xD0\xBF\xD1\x8B\xD1\x82\xD0\xB0\xD0\xBD\xD0\xB8\xD0\xB5",
         "https://xn--e1afmkfd.xn--80akhbyknj4f/"},
        {"https://caf%C3%A9.fr", "https://xn--caf-dma.fr/"},
        {"https://xn--a.com", std::nullopt},
        {"https://xn--.com", std::nullopt},
        {"https://a\xC3\xA9%ff.com", std::nullopt},
        // path, query and fragment
        {"https://a.com/./b/../c/%2e/d/%2E%2e/e", "https://a.com/c/e"},
        {"https://a.com/..", "https://a.com/"},
        {"https://a.com/a/..", "https://a.com/"},
        {"https://a.com/a/.", "https://a.com/a/"},
        {"https://a.com/a/..%2f", "https://a.com/a/..%2f"},
        {"https://a.com/a%2fb", "https://a.com/a%2fb"},
        {"https://a.com/%zz/%", "https://a.com/%zz/%"},
        {"https://a.com/a b", "https://a.com/a%20b"},
        {"https://a.com/\xC3\xBC?\xC3\xBC#\xC3\xBC", "https://a.com/%C3%BC?%C3%BC#%C3%BC"},
        {"https://a.com/a^b|c`d{e}f\"g<h>i j'k?q^'`{}\"<> |#f^'`{}\"<> |",
         "https://a.com/a^b|c%60d%7Be%7Df%22g%3Ch%3Ei%20j'k?q^%27`{}%22%3C%3E%20|#f^'%60{}%22%3C%3E%20|"},
        {"https://a.com?", "https://a.com/?"},
        {"https://a.com#", "https://a.com/#"},
        {"https://a.com?a#b?c#d", "https://a.com/?a#b?c#d"},
        {"https://a.com/\x7f", "https://a.com/%7F"},
        // input that is not UTF-8
        {"https://a.com/\xff", std::nullopt},
    };
    return table;
}

const std::optional<std::string> refused = std::nullopt;

// A host name of `bytes` bytes: labels of 50 letters between dots.
std::string long_name(std::size_t bytes) {
    std::string name;
    while (name.size() < bytes) name += name.size() % 51 == 50 ? '.' : 'a';
    return name;
}

// Host names: what Node's URL makes of them (new URL("https://" + in + "/").host, taken from
// Node 20 once and kept here) and what this reader makes of them. The two differ only where this
// reader refuses a name Node reads; it never reads one otherwise.
struct HostCase {
    std::string in;
    std::optional<std::string> node;
    std::optional<std::string> ours;
    UrlHostKind kind = UrlHostKind::domain;
};

const std::vector<HostCase>& host_cases() {
    static const std::vector<HostCase> table = {
        // Greek, in either case, and its punycode form passing as itself
        {"\u03b5\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac.gr", "xn--hxargifdar.gr", "xn--hxargifdar.gr"},
        {"\u0395\u039b\u039b\u0397\u039d\u0399\u039a\u0386.gr", "xn--hxargifdar.gr", "xn--hxargifdar.gr"},
        {"xn--hxargifdar.gr", "xn--hxargifdar.gr", "xn--hxargifdar.gr"},
        {"XN--HXARGIFDAR.GR", "xn--hxargifdar.gr", "xn--hxargifdar.gr"},
        {"\u03b1\u03b2.gr", "xn--mxac.gr", "xn--mxac.gr"},
        // non-transitional: final sigma and sharp s stay themselves; the capitals map
        {"\u03b1\u03b2\u03c2.gr", "xn--mxac2c.gr", "xn--mxac2c.gr"},
        {"\u0391\u0392\u03a3.gr", "xn--mxac5c.gr", "xn--mxac5c.gr"},
        {"\u00df.de", "xn--zca.de", "xn--zca.de"},
        {"\u1e9e.de", "ss.de", "ss.de"},
        // CJK, and the ideographic and full-width full stops
        {"\u4e2d\u56fd.cn", "xn--fiqs8s.cn", "xn--fiqs8s.cn"},
        {"\u4f8b\u3048.\u30c6\u30b9\u30c8", "xn--r8jz45g.xn--zckzah", "xn--r8jz45g.xn--zckzah"},
        {"a\u3002b.com", "a.b.com", "a.b.com"},
        {"b\u3002c\uff0ed\uff61e", "b.c.d.e", "b.c.d.e"},
        // full-width and other compatibility letters map to plain ASCII
        {"\uff54\uff41\uff56\uff4c\uff49\uff4e.ai", "tavlin.ai", "tavlin.ai"},
        {"\uff25\uff58\uff41\uff4d\uff50\uff4c\uff45\uff0e\uff23\uff2f\uff2d", "example.com", "example.com"},
        {"\uff21.com", "a.com", "a.com"},
        {"\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54", "localhost", "localhost"},
        {"\u2177.com", "viii.com", "viii.com"},
        // mixed scripts: read as they are (a browser shows the punycode), except where the
        // bidirectional rule forbids them
        {"p\u0430ypal.com", "xn--pypal-4ve.com", "xn--pypal-4ve.com"},
        {"b\u00fccher.\u4e2d\u56fd", "xn--bcher-kva.xn--fiqs8s", "xn--bcher-kva.xn--fiqs8s"},
        {"a_b.xn--tda.de", "a_b.xn--tda.de", "a_b.xn--tda.de"},
        {"\u05e9\u05dc\u05d5\u05dd.com", "xn--9dbne9b.com", "xn--9dbne9b.com"},
        {"\u05e9\u05dc\u05d5\u05dda.com", refused, refused},
        {"a\u200cb.com", refused, refused},  // a joiner where none may stand
        {"a\u2488com", refused, refused},
        // punycode: valid passes as itself, bad is refused
        {"xn--80ak6aa92e.com", "xn--80ak6aa92e.com", "xn--80ak6aa92e.com"},
        {"xn--9dbne9b.com", "xn--9dbne9b.com", "xn--9dbne9b.com"},
        {"XN--TDA.com", "xn--tda.com", "xn--tda.com"},
        {"xn--a.com", refused, refused},
        {"xn--.com", refused, refused},
        {"xn--ab--c.com", refused, refused},
        {"xn--bcher-kv\u00e1.de", refused, refused},
        {"xn--zca-.de", "xn--zca-.de", refused},    // decodes to ASCII alone
        {"xn--e28h.com", "xn--e28h.com", refused},  // an emoji
        // trailing dots and empty labels stay
        {"\u03b5\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac.gr.", "xn--hxargifdar.gr.", "xn--hxargifdar.gr."},
        {"example.com.", "example.com.", "example.com."},
        {"\u00fc..de", "xn--tda..de", "xn--tda..de"},
        // upper case
        {"EXAMPLE.COM", "example.com", "example.com"},
        {"B\u00dcCHER.DE", "xn--bcher-kva.de", "xn--bcher-kva.de"},
        // IP addresses, also when written in full-width digits and stops
        {"\uff11\uff12\uff17.0.0.1", "127.0.0.1", "127.0.0.1", UrlHostKind::ipv4},
        {"127\uff0e0\uff0e0\uff0e1", "127.0.0.1", "127.0.0.1", UrlHostKind::ipv4},
        {"\uff10\uff58\uff17\uff46.1", "127.0.0.1", "127.0.0.1", UrlHostKind::ipv4},
        {"[::1]", "[::1]", "[::1]", UrlHostKind::ipv6},
        // percent escapes are undone before the mapping
        {"\u00fc%2Ecom", "xn--tda.com", "xn--tda.com"},
        // refused here on purpose, read by Node
        {"\U0001F600.com", "xn--e28h.com", refused},  // symbols are no IDNA2008 letters
        {"-b\u00fccher.de", "xn---bcher-4ya.de", refused},
        {"b\u00fc--cher.de", "xn--b--cher-n2a.de", refused},
        {"a!b.com", "a!b.com", refused},
        {"a$b.com", "a$b.com", refused},
        // lengths, counted as written: 63 bytes a label and 253 a host at most
        {std::string(63, 'a') + ".com", std::string(63, 'a') + ".com", std::string(63, 'a') + ".com"},
        {std::string(64, 'a') + ".com", std::string(64, 'a') + ".com", refused},
        {[] {
             std::string s;
             for (int i = 0; i < 22; ++i) s += "%61";
             return s + ".com";
         }(),
         std::string(22, 'a') + ".com", refused},
        {"\u00fc" + std::string(61, 'a') + ".de", "xn--" + std::string(61, 'a') + "-xjg.de", refused},
        {long_name(253), long_name(253), long_name(253)},
        {long_name(253) + ".", long_name(253) + ".", long_name(253) + "."},
        {long_name(254), long_name(254), refused},
    };
    return table;
}

TEST(Url, HostNamesMapAsBrowsersMapThem) {
    for (const HostCase& c : host_cases()) {
        SCOPED_TRACE(c.in);
        // This reader may refuse what Node reads, but never read a name otherwise.
        if (c.ours) {
            EXPECT_EQ(c.ours, c.node);
        }
        auto url = parse_url("https://" + c.in + "/");
        if (!c.ours) {
            EXPECT_FALSE(url) << "read as " << url->host;
            if (!url) {
                EXPECT_EQ(url.error().code, kInvalidUrl);
            }
            continue;
        }
        ASSERT_TRUE(url) << url.error().message;
        EXPECT_EQ(url->host, *c.ours);
        EXPECT_EQ(url->host_kind, c.kind);
        EXPECT_EQ(url->href, "https://" + *c.ours + "/");
    }
}

TEST(Url, ReadsAddressesAsABrowserDoes) {
    for (const Case& c : cases()) {
        auto url = parse_url(c.in);
        if (!c.href) {
            EXPECT_FALSE(url) << c.in << " gave " << (url ? url->href : "");
            if (!url) {
                EXPECT_EQ(url.error().code, kInvalidUrl) << c.in;
                EXPECT_EQ(url.error().message, "not a URL");
            }
            continue;
        }
        ASSERT_TRUE(url) << c.in;
        EXPECT_EQ(url->href, *c.href) << c.in;
    }
}

TEST(Url, GivesTheParts) {
    auto url = parse_url("HTTPS://Us%65r:p%40ss@WWW.Tavlin.AI.:8443/a/b?c=d#e");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->username, "Us%65r");
    EXPECT_EQ(url->password, "p%40ss");
    EXPECT_EQ(url->host, "www.tavlin.ai.");
    EXPECT_EQ(url->host_kind, UrlHostKind::domain);
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, "/a/b");
    EXPECT_EQ(url->query, "c=d");
    EXPECT_EQ(url->fragment, "e");

    struct KindCase {
        std::string in;
        UrlHostKind kind;
        std::string host;
    };
    for (const KindCase& c : {KindCase{"https://0x7f.1/", UrlHostKind::ipv4, "127.0.0.1"},
                              KindCase{"https://[::1]/", UrlHostKind::ipv6, "[::1]"},
                              KindCase{"https://localhost/", UrlHostKind::domain, "localhost"}}) {
        auto parsed = parse_url(c.in);
        ASSERT_TRUE(parsed) << c.in;
        EXPECT_EQ(parsed->host_kind, c.kind) << c.in;
        EXPECT_EQ(parsed->host, c.host) << c.in;
        EXPECT_EQ(parsed->port, std::nullopt);
        EXPECT_EQ(parsed->query, std::nullopt);
        EXPECT_EQ(parsed->fragment, std::nullopt);
    }
}

// Blanks and controls around an address are dropped in one pass, so a megabyte of them costs
// no more than reading the megabyte.
TEST(Url, LongRunsAroundTheAddressAreDroppedInOnePass) {
    const std::size_t run = std::size_t{1} << 20;
    struct RunCase {
        std::string before;
        std::string after;
        std::optional<std::string> href;
    };
    const RunCase cases[] = {
        {std::string(run, ' '), "", "https://a.com/"},
        {"", std::string(run, ' '), "https://a.com/"},
        {std::string(run, '\x01'), std::string(run, '\x1f'), "https://a.com/"},
        {std::string(run / 2, '\t') + std::string(run / 2, '\n'), "\r", "https://a.com/"},
        {std::string(run, ' ') + "\xff", "", std::nullopt},  // still not UTF-8 after the run
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.before.substr(0, 4)) + "... " +
                     std::to_string(c.before.size()) + " bytes before, " + std::to_string(c.after.size()) +
                     " after");
        const auto url = parse_url(c.before + "https://a.com" + c.after);
        if (c.href) {
            ASSERT_TRUE(url) << url.error().message;
            EXPECT_EQ(url->href, *c.href);
        } else {
            ASSERT_FALSE(url);
            EXPECT_EQ(url.error().code, kInvalidUrl);
        }
    }
}

// Host names that would cost the decoder time in proportion to the square of their length are
// refused on their length, before anything is decoded; the rest of an address is read in one
// pass, however long. Each at half a megabyte and at a megabyte.
TEST(Url, HostileHostsAreRefusedOnTheirLengthAndLongAddressesReadInOnePass) {
    for (const std::size_t n : {std::size_t{1} << 18, std::size_t{1} << 19}) {
        SCOPED_TRACE(std::to_string(n));
        std::string dotted;
        while (dotted.size() < 2 * n) dotted += "a.";
        std::string escaped;
        while (escaped.size() < 2 * n) escaped += "%62";
        std::string umlauts;
        while (umlauts.size() < 2 * n) umlauts += "\xC3\xBC";
        const std::string refused[] = {
            "https://xn--" + std::string(n, 'b') + "-" + std::string(n, 'a') + "/",
            "https://xn--" + std::string(n, 'b') + "-" + std::string(n, 'a') + ".com/",
            "https://" + dotted + "com/",
            "https://xn--" + escaped + "-" + std::string(n, 'a') + ".com/",
            "https://" + umlauts + ".de/",
        };
        for (const std::string& in : refused) {
            const auto url = parse_url(in);
            ASSERT_FALSE(url) << in.substr(0, 40) << "... read as " << url->host.substr(0, 40);
            EXPECT_EQ(url.error().code, kInvalidUrl);
        }

        std::string path;
        while (path.size() < 2 * n) path += "/a";
        const auto url = parse_url("https://xn--bcher-kva.de" + path + "?" + std::string(n, 'q'));
        ASSERT_TRUE(url) << url.error().message;
        EXPECT_EQ(url->path, path);
        EXPECT_EQ(url->query, std::string(n, 'q'));
    }
}

TEST(Url, OtherSchemesAreRecognisedButNotRead) {
    for (std::string in : {"mailto:someone@tavlin.ai", "file:///etc/passwd", "javascript:alert(1)",
                           "data:text/html,x", "Custom+1.x:whatever"}) {
        auto url = parse_url(in);
        ASSERT_FALSE(url) << in;
        EXPECT_EQ(url.error().code, kUrlSchemeNotRead) << in;
    }
}

// The table against Node's URL, the reference reader of the page's own runtime: whatever is
// accepted here must come out of Node the same, whatever Node refuses must be refused here, and
// what is refused here but read by Node must be a deliberate refusal of the host table.
TEST(Url, AgreesWithNode) {
    const char* node = "/usr/bin/node";
    if (::access(node, X_OK) != 0) GTEST_SKIP() << "node is not installed";

    std::vector<std::string> inputs;
    std::set<std::string> deliberate;
    // What the host table says Node answers, so its literals cannot drift from Node either.
    std::map<std::string, nlohmann::json> recorded;
    for (const Case& c : cases()) inputs.push_back(c.in);
    for (const HostCase& c : host_cases()) {
        inputs.push_back("https://" + c.in + "/");
        recorded[inputs.back()] =
            c.node ? nlohmann::json("https://" + *c.node + "/") : nlohmann::json(nullptr);
        if (!c.ours && c.node) deliberate.insert(inputs.back());
    }
    // Node reads strings, not bytes: invalid UTF-8 cannot be handed to it.
    std::erase_if(inputs, [](const std::string& s) { return s.find('\xff') != std::string::npos; });

    const test_support::TempDir temp("tavlin-url-");
    const std::filesystem::path& dir = temp.path();
    std::ofstream(dir / "inputs.json") << nlohmann::json(inputs).dump();
    std::ofstream(dir / "check.js") << R"(
const inputs = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const out = inputs.map((s) => { try { return new URL(s).href; } catch { return null; } });
process.stdout.write(JSON.stringify(out));
)";
    const std::string command =
        std::string(node) + " " + (dir / "check.js").string() + " " + (dir / "inputs.json").string();
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0);

    const auto answers = nlohmann::json::parse(output);
    ASSERT_EQ(answers.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto ours = parse_url(inputs[i]);
        const auto& theirs = answers[i];
        if (auto it = recorded.find(inputs[i]); it != recorded.end()) {
            EXPECT_EQ(theirs, it->second) << inputs[i];
        }
        if (ours) {
            ASSERT_TRUE(theirs.is_string()) << inputs[i] << ": Node refuses what we read as " << ours->href;
            EXPECT_EQ(ours->href, theirs.get<std::string>()) << inputs[i];
        } else if (ours.error().code == kInvalidUrl && theirs.is_string()) {
            EXPECT_TRUE(deliberate.contains(inputs[i]))
                << inputs[i] << ": Node reads it as " << theirs.get<std::string>();
        }
    }
}

}  // namespace
}  // namespace tavlin
