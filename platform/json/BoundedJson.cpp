/*
 * Screens text with a flat scan of its brackets before nlohmann's parser sees it, and turns each
 * failure into a discarded value with a short reason. The stream overload collects the text and
 * takes the same path, so both forms apply the same depth limit.
 */
#include "BoundedJson.h"

#include <iterator>

// Only counts and does not validate. With a limit of 2, "[[1]]" passes, while "[[[" fails at its
// third bracket.
bool BoundedJson::depthWithin(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            // An escaped quote does not end the string, so in "a\"[" the bracket is still text.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Skipped at zero, where the unsigned depth would wrap; stray closers are left to the
            // parser.
            --depth;
        }
    }
    return true;
}

std::string BoundedJson::depthError()
{
    return "nested deeper than " + std::to_string(kMaxDepth) + " levels";
}

nlohmann::json BoundedJson::parse(std::string_view text, std::string* error)
{
    if (!depthWithin(text)) {
        if (error) {
            *error = depthError();
        }
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    // Both handlers fall through to the discarded value at the end.
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        // The parser's own message quotes the text near the fault, which may be a secret: only
        // the position goes out.
        if (error) {
            *error = "not JSON (byte " + std::to_string(e.byte) + ")";
        }
    } catch (const nlohmann::json::exception&) {
        // A number beyond the range of a double, for one.
        if (error) {
            *error = "not JSON that can be read";
        }
    }
    return nlohmann::json(nlohmann::json::value_t::discarded);
}

nlohmann::json BoundedJson::parse(std::istream& in, std::string* error)
{
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse(text, error);
}
