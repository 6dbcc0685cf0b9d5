#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// The secrets a log line masks by value wherever they appear, each with the mask it is shown as,
// and that masking. Bounded: the newest kMaxSecrets, kMaxBytes in all (a secret kept already and
// given again counts as new); a secret longer than kMaxSecretBytes is not kept. A text is masked
// in one pass over its bytes for all secrets at once, so a huge text or many secrets cost time in
// proportion, never the square. Any thread.
class RememberedSecrets {
public:
    static constexpr size_t kMaxSecrets = 256;
    static constexpr size_t kMaxBytes = 64 * 1024;
    static constexpr size_t kMaxSecretBytes = 4 * 1024;

    RememberedSecrets();
    ~RememberedSecrets();

    // Keeps `text`, shown as `mask`. A text kept already keeps its mask unless this one is
    // `whole`: masked whole once, masked whole from then on.
    void remember(const std::string& text, const std::string& mask, bool whole);
    // `text` with each kept secret in it replaced by its mask. Where occurrences overlap, the
    // longest wins when the others lie within what its mask hides; otherwise (two sharing an
    // edge, one secret twice, a secret in a token's kept ends) the characters they cover together
    // are masked whole, one '*' each, so that no character of either shows. Once the result passes `limit` bytes the rest of the text is left
    // out: what comes back then holds more than `limit` bytes and a mask begun before the limit
    // whole, so cutting it at `limit` shows no part of a secret in the clear.
    std::string mask(std::string_view text, size_t limit = std::string::npos) const;
    // Whether `text` is kept masked whole.
    bool keptWhole(std::string_view text) const;
    // Forgets every secret, and the bytes read so far.
    void clear();
    // Bytes of the texts mask() has read, in all: what a cut line costs, whatever the text's size.
    size_t bytesRead() const;

private:
    struct Secret {
        std::string text;
        std::string mask;
        bool whole;
    };
    struct Matcher;

    std::shared_ptr<const Matcher> matcher() const;

    mutable std::mutex lock_;
    std::deque<Secret> secrets_;  // oldest first
    size_t bytes_ = 0;
    // Built from secrets_ when a text is masked after they changed; null until then.
    mutable std::shared_ptr<const Matcher> matcher_;
    mutable std::atomic<size_t> bytesRead_{0};
};
