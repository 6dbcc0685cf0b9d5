/*
 * Takes http and https URLs apart, builds strings from the parts, and escapes text for use inside
 * them. http_parse_url cuts the text from left to right (scheme, authority, then path with query)
 * and fills an http_url_s; HostHeader and ResolveUrl turn such a struct back into strings.
 * ResolveUrl does not validate what it returns, so the result has to go through http_parse_url
 * before its parts can be used. No state is kept between calls.
 */
#include "common/net/http_url.h"

#include <algorithm>
#include <cctype>

namespace orrin::net {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale. The sizes are compared
// first because std::equal is given no end for b and would read past a shorter one.
bool EqualsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

bool IsUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Works on bytes, not characters: a two-byte UTF-8 letter becomes two %XX groups. "a b&" gives
// "a%20b%26", or "a+b%26" with blank_as_plus; a literal '+' is escaped either way, so it cannot be
// mistaken for a blank.
std::string Encode(std::string_view text, bool blank_as_plus)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (IsUnreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ' && blank_as_plus) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

uint16_t DefaultPort(const http_url_s& url) { return url.https ? 443 : 80; }

// The host as it stands in a URL: an IPv6 literal in brackets.
std::string UrlHost(const http_url_s& url)
{
    return url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
}

}  // namespace

std::string HostHeader(const http_url_s& url)
{
    std::string value = UrlHost(url);
    if (url.port != DefaultPort(url)) {
        value += ":" + std::to_string(url.port);
    }
    return value;
}

// The struct is reset and then filled as the scan goes on, so after -1 it may hold some parts and
// must not be used. User and password are stored as written, without percent-decoding.
int http_parse_url(http_url_s* url, const char* text)
{
    if (url == nullptr || text == nullptr) {
        return -1;
    }
    *url = http_url_s{};
    const std::string_view all(text);
    // A blank or control character would end up inside the request line and split it.
    if (std::any_of(all.begin(), all.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u <= 0x20 || u == 0x7F;
        })) {
        return -1;
    }

    const size_t colon = all.find(':');
    if (colon == std::string_view::npos || all.substr(colon + 1, 2) != "//") {
        return -1;  // without a scheme neither the port nor TLS is known
    }
    url->scheme = std::string(all.substr(0, colon));
    if (EqualsNoCase(url->scheme, "https")) {
        url->https = true;
    } else if (!EqualsNoCase(url->scheme, "http")) {
        return -1;
    }
    std::string_view rest = all.substr(colon + 3);

    // The authority ends at the path, the query or the fragment, whichever comes first.
    const size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    rest.remove_prefix(authority_end);

    // The last '@' ends the userinfo: "u:p@q@h" gives user "u", password "p@q" and host "h".
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const size_t pw = userinfo.find(':');
        url->user = std::string(userinfo.substr(0, pw));
        if (pw != std::string_view::npos) {
            url->password = std::string(userinfo.substr(pw + 1));
        }
        authority.remove_prefix(at + 1);
    }

    // An IPv6 literal stands in brackets, its colons being no port separator.
    std::string_view host = authority;
    std::string_view after_host;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return -1;
        }
        host = authority.substr(1, close - 1);
        after_host = authority.substr(close + 1);
        // The colon is required so that a bracketed name is refused; dots are let through for
        // literals with a dotted IPv4 tail.
        const bool literal = host.find(':') != std::string_view::npos &&
                             std::all_of(host.begin(), host.end(), [](char c) {
                                 return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
                             });
        if (!literal || (!after_host.empty() && after_host.front() != ':')) {
            return -1;
        }
    } else {
        const size_t port_sep = authority.find(':');
        host = authority.substr(0, port_sep);
        after_host = authority.substr(host.size());
    }
    url->host = std::string(host);
    if (url->host.empty()) {
        return -1;
    }
    if (!after_host.empty()) {
        const std::string_view digits = after_host.substr(1);
        // Five digits keep the sum at 99999 or less, so it cannot overflow before the range check.
        // A colon with nothing behind it is refused.
        if (digits.empty() || digits.size() > 5) {
            return -1;
        }
        uint32_t port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') {
                return -1;
            }
            port = port * 10 + static_cast<uint32_t>(c - '0');
        }
        if (port == 0 || port > 65535) {
            return -1;
        }
        url->port = static_cast<uint16_t>(port);
    } else {
        url->port = DefaultPort(*url);
    }

    // The fragment belongs to the client and is never sent.
    rest = rest.substr(0, rest.find('#'));
    if (!rest.empty() && rest.front() == '?') {
        url->path = "/" + std::string(rest);
    } else {
        // With nothing after the authority the path stays empty; ResolveUrl treats that as "/".
        url->path = std::string(rest);
    }
    return 0;
}

std::string ResolveUrl(const http_url_s& base, const std::string& reference)
{
    // A scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
    const size_t colon = reference.find(':');
    // A colon behind the first '/', '?' or '#' is part of the path or query: "/a?t=1:2" has its
    // delimiter at 0 and its colon at 6, so it is not taken for an absolute URL.
    const size_t first_delimiter = reference.find_first_of("/?#");
    if (colon != std::string::npos && colon > 0 && colon < first_delimiter &&
        std::isalpha(static_cast<unsigned char>(reference[0])) != 0 &&
        std::all_of(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
        })) {
        return reference;
    }
    const std::string scheme = base.https ? "https" : "http";
    // Must come before the test for a single '/', which would take the host in "//host/x" for a
    // path.
    if (reference.rfind("//", 0) == 0) {
        return scheme + ":" + reference;
    }
    // The port is written out even when it is the default, and user and password of base are not
    // carried over.
    const std::string origin = scheme + "://" + UrlHost(base) + ":" + std::to_string(base.port);
    const std::string base_path = base.path.empty() ? "/" : base.path.substr(0, base.path.find('?'));
    if (reference.empty()) {
        return origin + (base.path.empty() ? "/" : base.path);
    }
    if (reference[0] == '/') {
        return origin + reference;
    }
    if (reference[0] == '?') {
        return origin + base_path + reference;
    }
    // Replaces what follows the last '/': base path "/a/b?x=1" and reference "c" give "/a/c".
    return origin + base_path.substr(0, base_path.rfind('/') + 1) + reference;
}

std::string UrlEncode(std::string_view text) { return Encode(text, false); }

std::string FormEncode(std::string_view text) { return Encode(text, true); }

}  // namespace orrin::net
