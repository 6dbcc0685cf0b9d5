#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

class RememberedSecrets;

// A copy of page data fit for a log line. Secrets are the texts under "token", "auth_params",
// "password" and "content", and every text under "frontend-new-login-info",
// "frontend-qorSdkLoginInfo" or "login-usertoken" (as a member, or as the "value" of a setting
// whose "key" names one). A token - a secret under a name holding "token" - keeps its first and
// last four characters (sixteen characters and more; shorter ones are masked whole); every other
// secret, a password above all, is masked whole, one '*' per character (a password also in a
// token's record). Non-text values there are masked by their JSON text; a secret text that holds
// a JSON object or array (a login record the page stores as text) is masked whole, and its
// members are masked as an object's would be. A text that holds a JSON object or array is read and shown with
// the same masks (32 levels deep and three texts within texts at most; beyond that it is masked
// whole). A secret the page gives as one - a text under a secret's name, a login record's members
// under such names, a bare token under "login-usertoken" - is remembered (a token of eight
// characters or more, another secret of six or more; RememberedSecrets bounds how many) and
// masked by value wherever it appears later, in any text; a login record's other members are
// masked in the record only. Any thread.
class LogRedactor {
public:
    enum class Kind { token, whole };
    // Whether a redaction remembers the secrets it masks. The page's messages to the program do;
    // a console line, which any script in any frame of the page can write, does not, or a frame
    // could push the page's secrets out of memory, or have the program mask what it likes.
    enum class Learning { remember, maskOnly };

    static nlohmann::json redactForLog(const nlohmann::json& data);
    // A secret masked whole: one '*' per character.
    static std::string maskText(const std::string& text);
    // A token: its first and last four characters kept from sixteen characters on.
    static std::string maskToken(const std::string& text);
    // One text as redactForLog shows it.
    static std::string redactText(const std::string& text);
    // One text as a log line of at most `limit` bytes: masked as redactText masks it, then
    // escaped and cut as LogText::outside does, the note telling the text's own length. The
    // remembered secrets are looked for only as far as the line shows (a secret the cut goes
    // through masked whole), so a plain text of megabytes costs little more than its line; a
    // JSON text is still read whole, as a secret's name may stand after the cut.
    static std::string redactLine(const std::string& text, size_t limit, Learning learning);
    // Masks `text`, as `kind` says, wherever it appears from now on.
    static void rememberSecret(const std::string& text, Kind kind = Kind::token);
    // The secrets remembered so far, the process's one store (a test clears it to start from none).
    static RememberedSecrets& rememberedSecrets();
};
