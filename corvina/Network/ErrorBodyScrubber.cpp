/*
 * Masks signing data in a storage service's error text in three passes over one working copy.
 * Exact secret values go first, wherever they stand, then the contents of the listed XML elements,
 * then the values of the listed name=value and name: value pairs. The two name-based passes search
 * a lower-cased twin of the text and edit both strings alike, so a position found in one is valid
 * in the other.
 */
#include "ErrorBodyScrubber.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace {

constexpr std::string_view kMask = "***";

constexpr std::array<std::string_view, 9> kElements = {
    "SignatureProvided", "StringToSign",   "StringToSignBytes", "CanonicalRequest", "CanonicalRequestBytes",
    "AWSAccessKeyId",    "SecurityToken", "Token",             "Signature"};

constexpr std::array<std::string_view, 9> kParameters = {
    "X-Amz-Signature", "X-Amz-Security-Token", "X-Amz-Credential", "x-obs-security-token", "Signature",
    "Authorization",   "AccessKeyId",          "SecurityToken",    "Token"};

// Changes byte for byte, so the result has the same length as the input; the callers use its
// offsets in the original text.
std::string Lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Characters that can continue a parameter name. One of them just before a match means that the
// match is only the tail of a longer name.
bool NameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// <Name>...</Name> (the closing tag found in any case; none: to the end of the text).
void ScrubElements(std::string& text)
{
    for (const auto element : kElements) {
        const std::string open = "<" + Lower(element) + ">";
        const std::string close = "</" + Lower(element) + ">";
        std::string lower = Lower(text);
        size_t from = 0;
        while (true) {
            const size_t at = lower.find(open, from);
            if (at == std::string::npos) {
                break;
            }
            const size_t start = at + open.size();
            size_t end = lower.find(close, start);
            if (end == std::string::npos) {
                end = text.size();
            }
            // Both strings get the same replacement; editing only one would shift every later
            // offset.
            text.replace(start, end - start, kMask);
            lower.replace(start, end - start, kMask);
            from = start + kMask.size();
        }
    }
}

// name=value and name: value, the name standing alone (not the tail of a longer name); the value
// runs to '&', a blank, a quote, '<' or the end of the line.
void ScrubParameters(std::string& text)
{
    for (const auto parameter : kParameters) {
        const std::string name = Lower(parameter);
        std::string lower = Lower(text);
        size_t from = 0;
        while (true) {
            const size_t at = lower.find(name, from);
            if (at == std::string::npos) {
                break;
            }
            size_t cursor = at + name.size();
            // Moves on before the checks below, so a rejected match is not found again without
            // end.
            from = cursor;
            // In "X-Amz-Signature=abc" the entry Signature is preceded by '-' and skipped here;
            // the entry X-Amz-Signature turns the text into "X-Amz-Signature=***".
            if ((at > 0 && NameChar(text[at - 1])) || cursor >= text.size() || (text[cursor] != '=' && text[cursor] != ':')) {
                continue;
            }
            ++cursor;
            while (cursor < text.size() && text[cursor] == ' ') {
                ++cursor;
            }
            size_t end = cursor;
            // "Authorization: AWS4-HMAC-SHA256 Credential=..., Signature=..." keeps the whole line.
            const bool wholeLine = name == "authorization";
            while (end < text.size() && text[end] != '\r' && text[end] != '\n' && text[end] != '<' &&
                   (wholeLine || (text[end] != '&' && text[end] != ' ' && text[end] != '"' && text[end] != '\''))) {
                ++end;
            }
            if (end > cursor) {
                text.replace(cursor, end - cursor, kMask);
                lower.replace(cursor, end - cursor, kMask);
            }
            from = cursor + kMask.size();
        }
    }
}

}  // namespace

std::string ErrorBodyScrubber::scrub(std::string_view body, const std::vector<std::string>& secrets)
{
    std::string text(body);
    for (const auto& secret : secrets) {
        // find() matches an empty string at every position, so an empty secret, such as an absent
        // token, has to be skipped.
        if (secret.empty()) {
            continue;
        }
        // Resumes behind the mask, so a secret that itself consists of asterisks cannot match its
        // own replacement forever.
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size())) {
            text.replace(at, secret.size(), kMask);
        }
    }
    ScrubElements(text);
    ScrubParameters(text);
    return text;
}
