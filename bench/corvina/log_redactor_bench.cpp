// What masking remembered secrets costs a text of 1 to 16 MB of multi-byte characters: the whole
// text as a page message's member is masked, and one line of the page's console (cut after 1024
// bytes) or of its web log (cut after 64 KiB) as the program prints it. Two texts: U+2705 alone,
// where the remembered six U+2705 cover everything (every character is in a dozen occurrences),
// Chinese text with a remembered secret every thousand characters, and U+2705 as a member of a
// JSON text (read whole, wherever the line is cut). A size that took longer
// than kGiveUp is not followed by a larger one.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "LogRedactor.h"
#include "LogText.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kGiveUp = std::chrono::seconds(20);
constexpr size_t kMB = 1u << 20;

const std::string kCheck = "\u2705";

std::string Repeat(const std::string& unit, size_t count)
{
    std::string out;
    out.reserve(unit.size() * count);
    for (size_t i = 0; i < count; ++i) {
        out += unit;
    }
    return out;
}

// `bytes` of whole characters.
std::string AllChecks(size_t bytes) { return Repeat(kCheck, bytes / kCheck.size()); }

std::string ChineseWithSecrets(size_t bytes, const std::vector<std::string>& secrets)
{
    const std::string filler = Repeat("日志文本", 250);  // a thousand characters
    std::string out;
    out.reserve(bytes + 4096);
    for (size_t i = 0; out.size() < bytes; ++i) {
        out += filler;
        out += secrets[i % secrets.size()];
    }
    return out;
}

// The best of three runs in ms, or of one when it took a second or more.
double Time(const std::function<size_t()>& run, size_t* shown)
{
    double best = 0;
    for (int i = 0; i < 3 && best < 1000; ++i) {
        const auto start = Clock::now();
        *shown = run();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        best = i == 0 ? ms : std::min(best, ms);
    }
    return best;
}

}  // namespace

int main()
{
    // Six U+2705 as the page gave it, and more multi-byte passwords and tokens.
    const std::vector<std::pair<std::string, LogRedactor::Kind>> remembered = {
        {Repeat(kCheck, 6), LogRedactor::Kind::whole},
        {Repeat(kCheck, 9), LogRedactor::Kind::whole},
        {"密码" + Repeat(kCheck, 4), LogRedactor::Kind::whole},
        {"パスワード-" + Repeat("é", 6), LogRedactor::Kind::whole},
        {"令牌-" + Repeat("ß", 20), LogRedactor::Kind::token},
        {Repeat(kCheck, 20), LogRedactor::Kind::token},
        {"токен-" + Repeat("ж", 24) + "-конец", LogRedactor::Kind::token},
        {"Bearer ✅-" + Repeat("鍵", 30), LogRedactor::Kind::token},
    };
    std::vector<std::string> secrets;
    for (const auto& [text, kind] : remembered) {
        LogRedactor::rememberSecret(text, kind);
        secrets.push_back(text);
    }
    struct Shape {
        const char* name;
        std::function<std::string(size_t)> make;
    };
    const std::vector<Shape> shapes = {
        {"U+2705", [](size_t bytes) { return AllChecks(bytes); }},
        {"Chinese + secrets", [&](size_t bytes) { return ChineseWithSecrets(bytes, secrets); }},
        {"JSON of U+2705", [](size_t bytes) { return "{\"note\":\"" + AllChecks(bytes) + "\"}"; }},
    };
    struct Use {
        const char* name;
        std::function<size_t(const std::string&)> run;
    };
    const std::vector<Use> uses = {
        {"whole text", [](const std::string& t) { return LogRedactor::redactText(t).size(); }},
        {"console line (1024 B)",
         [](const std::string& t) {
             return LogRedactor::redactLine(t, LogText::kOutsideLimit, LogRedactor::Learning::maskOnly).size();
         }},
        {"web log line (64 KiB)",
         [](const std::string& t) {
             return LogRedactor::redactLine(t, 64 * 1024, LogRedactor::Learning::remember).size();
         }},
    };
    const std::vector<double> sizes = {0.75, 1, 3, 4, 16};
    std::printf("%-18s %-22s %8s %12s %10s %10s\n", "text", "use", "MB", "ms", "ms per MB", "shown B");
    for (const auto& shape : shapes) {
        for (const auto& use : uses) {
            for (const double mb : sizes) {
                const std::string text = shape.make(static_cast<size_t>(mb * kMB));
                size_t shown = 0;
                const double ms = Time([&] { return use.run(text); }, &shown);
                std::printf("%-18s %-22s %8.2f %12.2f %10.2f %10zu\n", shape.name, use.name, mb, ms, ms / mb, shown);
                std::fflush(stdout);
                if (ms > std::chrono::duration<double, std::milli>(kGiveUp).count()) {
                    std::printf("%-18s %-22s %8s (larger sizes not run: over %lld s)\n", shape.name, use.name, "",
                                static_cast<long long>(kGiveUp.count()));
                    break;
                }
            }
        }
    }
    return 0;
}
