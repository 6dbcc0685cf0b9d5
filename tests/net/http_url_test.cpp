#include "common/net/http_url.h"

#include <gtest/gtest.h>

namespace orrin::net {
namespace {

struct ParseCase {
    const char* text;
    bool https;
    const char* host;
    uint16_t port;
    const char* path;
};

TEST(HttpParseUrl, AcceptedUrls)
{
    const ParseCase cases[] = {
        {"http://example.com", false, "example.com", 80, ""},
        {"https://example.com", true, "example.com", 443, ""},
        {"http://example.com:8080/a/b", false, "example.com", 8080, "/a/b"},
        {"https://10.0.0.1:65535/x?y=1&z=2", true, "10.0.0.1", 65535, "/x?y=1&z=2"},
        // the host ends at the query and the fragment, not only at '/' and ':'
        {"http://example.com?x=1", false, "example.com", 80, "/?x=1"},
        {"http://example.com#top", false, "example.com", 80, ""},
        {"http://example.com/p?q=1#frag", false, "example.com", 80, "/p?q=1"},
        {"http://example.com:81?x=1", false, "example.com", 81, "/?x=1"},
        // the scheme is compared without regard to case
        {"HTTPS://Example.com/", true, "Example.com", 443, "/"},
        {"Http://h:1/", false, "h", 1, "/"},
        {"http://user:secret@h.example/p", false, "h.example", 80, "/p"},
        // an IPv6 literal loses its brackets, and its colons are no port separator
        {"http://[::1]/", false, "::1", 80, "/"},
        {"https://[2001:db8::7]:8443/x", true, "2001:db8::7", 8443, "/x"},
        {"http://[::ffff:127.0.0.1]:81", false, "::ffff:127.0.0.1", 81, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        http_url_s url;
        ASSERT_EQ(http_parse_url(&url, c.text), 0);
        EXPECT_EQ(url.https, c.https);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.path, c.path);
    }
}

TEST(HttpParseUrl, UserInformationIsSplitOff)
{
    http_url_s url;
    ASSERT_EQ(http_parse_url(&url, "https://me:pw@host:9/x"), 0);
    EXPECT_EQ(url.user, "me");
    EXPECT_EQ(url.password, "pw");
    EXPECT_EQ(url.host, "host");
    EXPECT_EQ(url.scheme, "https");
}

TEST(HttpParseUrl, RejectedUrls)
{
    const char* cases[] = {
        "",
        "example.com/path",          // no scheme
        "example.com:8080/path",     // no scheme, a port is not a scheme
        "ftp://example.com/",        // unknown scheme
        "ws://example.com/",         // unknown scheme
        "://example.com/",           // empty scheme
        "http://",                   // no host
        "http:///path",              // no host
        "http://:80/",               // no host
        "http://h:0/",               // port 0
        "http://h:70000/",           // port out of range
        "http://h:123456/",          // too many digits
        "http://h:/",                // no digits
        "http://h:8a/",              // letters after the port
        "http://h/a b",              // blank would split the request line
        "http://h/a\r\nX-Injected: 1",  // line break would add a header
        "http://h/\x7f",
        "http://[::1/",              // bracket not closed
        "http://[]/",                // empty literal
        "http://[example.com]/",     // brackets hold only an IPv6 literal
        "http://[::1]x/",            // something other than a port after the literal
        "http://[::1]:/",            // no digits
        "http://[fe80::1%25eth0]/",  // zone identifiers are not taken
        "http://::1/",               // a literal without brackets
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        http_url_s url;
        EXPECT_EQ(http_parse_url(&url, text), -1);
    }
}

TEST(HttpParseUrl, MissingArguments)
{
    http_url_s url;
    EXPECT_EQ(http_parse_url(nullptr, "http://h/"), -1);
    EXPECT_EQ(http_parse_url(&url, nullptr), -1);
}

TEST(ResolveUrl, RedirectTargets)
{
    http_url_s base;
    ASSERT_EQ(http_parse_url(&base, "https://h.example:8443/a/b/c?x=1"), 0);
    struct Case {
        const char* location;
        const char* resolved;
    };
    const Case cases[] = {
        {"http://other/x", "http://other/x"},
        {"HTTPS://other:9/x", "HTTPS://other:9/x"},
        {"//cdn.example/p", "https://cdn.example/p"},
        {"/root?q=2", "https://h.example:8443/root?q=2"},
        {"?q=3", "https://h.example:8443/a/b/c?q=3"},
        {"d", "https://h.example:8443/a/b/d"},
        {"d/e?f=1", "https://h.example:8443/a/b/d/e?f=1"},
        {"../up", "https://h.example:8443/a/b/../up"},
        {"a:b/c", "a:b/c"},  // a scheme of its own; the client then refuses it as unknown
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        EXPECT_EQ(ResolveUrl(base, c.location), c.resolved);
    }
}

// RFC 9110 7.2: the port is sent unless it is the scheme's default.
TEST(HostHeader, PortOnlyWhenNotTheDefault)
{
    struct Case {
        const char* url;
        const char* host;
    };
    const Case cases[] = {
        {"http://example.com/", "example.com"},
        {"http://example.com:80/", "example.com"},
        {"https://example.com:443/", "example.com"},
        {"http://example.com:443/", "example.com:443"},
        {"https://example.com:80/", "example.com:80"},
        {"http://127.0.0.1:8080/", "127.0.0.1:8080"},
        {"https://Example.com:65535/", "Example.com:65535"},
        {"http://user:pw@h:1/", "h:1"},
        {"http://[::1]/", "[::1]"},
        {"https://[::1]:443/", "[::1]"},
        {"http://[2001:db8::7]:8080/", "[2001:db8::7]:8080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        http_url_s url;
        ASSERT_EQ(http_parse_url(&url, c.url), 0);
        EXPECT_EQ(HostHeader(url), c.host);
    }
}

TEST(ResolveUrl, IPv6LiteralKeepsItsBrackets)
{
    http_url_s base;
    ASSERT_EQ(http_parse_url(&base, "http://[::1]:8080/a"), 0);
    EXPECT_EQ(ResolveUrl(base, "/b"), "http://[::1]:8080/b");
}

TEST(UrlEncoding, QueryAndFormEncoding)
{
    struct Case {
        const char* in;
        const char* url;
        const char* form;
    };
    const Case cases[] = {
        {"abcXYZ019-._~", "abcXYZ019-._~", "abcXYZ019-._~"},
        {"a b", "a%20b", "a+b"},
        {"a&b=c", "a%26b%3Dc", "a%26b%3Dc"},
        {"1+1", "1%2B1", "1%2B1"},
        {"x#y?z/", "x%23y%3Fz%2F", "x%23y%3Fz%2F"},
        {"\xE4\xB8\xAD", "%E4%B8%AD", "%E4%B8%AD"},  // UTF-8 bytes
        {"%", "%25", "%25"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(UrlEncode(c.in), c.url);
        EXPECT_EQ(FormEncode(c.in), c.form);
    }
}

}  // namespace
}  // namespace orrin::net
