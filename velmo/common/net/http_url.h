#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orrin::net {

// A URL taken apart for the HTTP client. path keeps the query ("/a?x=1"), never the fragment;
// host is an IPv6 literal without its brackets.
struct http_url_s {
    bool https = false;
    std::string scheme;
    std::string user;
    std::string password;
    std::string host;
    uint16_t port = 0;
    std::string path;
};

// Fills url from text and returns 0, or -1 when the text is not an http or https URL with a host
// (either argument missing, another or no scheme, a port outside 1..65535, brackets around
// anything but an IPv6 literal, blanks or control characters anywhere). The scheme is compared without regard to case; the default ports are 80
// and 443.
int http_parse_url(http_url_s* url, const char* text);

// The value of the Host header for url: the host, an IPv6 literal in brackets, then ":port"
// unless the port is the scheme's default.
std::string HostHeader(const http_url_s& url);

// The absolute URL that reference (a redirect's Location: absolute, "//host/...", "/path",
// "?query" or a relative path) names when read against base. No dot segments are removed.
std::string ResolveUrl(const http_url_s& base, const std::string& reference);

// Percent-encodes every byte outside RFC 3986's unreserved set (letters, digits, "-._~"), so that
// a value can carry '&', '=', '+', '#', blanks or UTF-8 without changing the query around it.
std::string UrlEncode(std::string_view text);

// The application/x-www-form-urlencoded form of UrlEncode: blanks become '+'.
std::string FormEncode(std::string_view text);

}  // namespace orrin::net
