#include "RememberedSecrets.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "LogText.h"

// An Aho-Corasick automaton over the secrets' bytes: one step per byte of the text, whatever the
// number of secrets, and at each byte the longest secret that ends there.
struct RememberedSecrets::Matcher {
    struct Node {
        std::vector<std::pair<unsigned char, uint32_t>> next;
        uint32_t fail = 0;
        // The longest secret that ends here (its length in bytes; 0: none) and which one, and
        // whether a shorter one ends here too.
        uint32_t longest = 0;
        uint32_t secret = 0;
        bool several = false;
    };

    explicit Matcher(const std::deque<Secret>& secrets)
    {
        nodes.emplace_back();
        for (const auto& secret : secrets) {
            uint32_t at = 0;
            for (const char c : secret.text) {
                at = child(at, static_cast<unsigned char>(c));
            }
            nodes[at].longest = static_cast<uint32_t>(secret.text.size());
            nodes[at].secret = static_cast<uint32_t>(masks.size());
            masks.push_back(secret.mask);
            // What the mask shows of the secret: a token's first and last characters.
            const auto shown = std::mismatch(secret.text.begin(), secret.text.end(), secret.mask.begin(), secret.mask.end());
            const auto shownTail =
                std::mismatch(secret.text.rbegin(), secret.text.rend(), secret.mask.rbegin(), secret.mask.rend());
            heads.push_back(static_cast<size_t>(shown.first - secret.text.begin()));
            tails.push_back(static_cast<size_t>(shownTail.first - secret.text.rbegin()));
            longestSecret = std::max(longestSecret, secret.text.size());
        }
        // Breadth first, so that every node's failure link is known before its children's.
        std::vector<uint32_t> queue;
        for (const auto& [c, next] : nodes[0].next) {
            fromRoot[c] = next;
            queue.push_back(next);
        }
        for (size_t i = 0; i < queue.size(); ++i) {
            const uint32_t at = queue[i];
            for (const auto& [c, next] : nodes[at].next) {
                const uint32_t fail = at == 0 ? 0 : step(nodes[at].fail, c);
                Node& node = nodes[next];
                node.fail = fail;
                const Node& suffix = nodes[fail];
                if (node.longest == 0) {
                    node.longest = suffix.longest;
                    node.secret = suffix.secret;
                    node.several = suffix.several;
                } else {
                    node.several = suffix.longest > 0;
                }
                queue.push_back(next);
            }
        }
    }

    uint32_t step(uint32_t at, unsigned char c) const
    {
        for (; at != 0; at = nodes[at].fail) {
            for (const auto& [edge, next] : nodes[at].next) {
                if (edge == c) {
                    return next;
                }
            }
        }
        return fromRoot[c];
    }

    uint32_t child(uint32_t at, unsigned char c)
    {
        for (const auto& [edge, next] : nodes[at].next) {
            if (edge == c) {
                return next;
            }
        }
        const auto next = static_cast<uint32_t>(nodes.size());
        nodes[at].next.emplace_back(c, next);
        nodes.emplace_back();
        return next;
    }

    std::vector<Node> nodes;
    std::array<uint32_t, 256> fromRoot{};
    std::vector<std::string> masks;
    // Bytes of each secret its mask shows at its beginning and its end.
    std::vector<size_t> heads;
    std::vector<size_t> tails;
    size_t longestSecret = 0;
};

RememberedSecrets::RememberedSecrets() = default;
RememberedSecrets::~RememberedSecrets() = default;

void RememberedSecrets::remember(const std::string& text, const std::string& mask, bool whole)
{
    if (text.empty() || text.size() > kMaxSecretBytes) {
        return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    Secret kept{text, mask, whole};
    const auto found = std::find_if(secrets_.begin(), secrets_.end(), [&](const Secret& s) { return s.text == text; });
    if (found != secrets_.end()) {
        if (found->whole && !whole) {
            kept = *found;
        } else if (found->mask != mask) {
            matcher_.reset();
        }
        bytes_ -= found->text.size();
        secrets_.erase(found);
    } else {
        matcher_.reset();
    }
    bytes_ += kept.text.size();
    secrets_.push_back(std::move(kept));
    while (secrets_.size() > kMaxSecrets || bytes_ > kMaxBytes) {
        bytes_ -= secrets_.front().text.size();
        secrets_.pop_front();
        matcher_.reset();
    }
}

bool RememberedSecrets::keptWhole(std::string_view text) const
{
    std::lock_guard<std::mutex> hold(lock_);
    return std::any_of(secrets_.begin(), secrets_.end(), [&](const Secret& s) { return s.whole && s.text == text; });
}

void RememberedSecrets::clear()
{
    std::lock_guard<std::mutex> hold(lock_);
    secrets_.clear();
    bytes_ = 0;
    matcher_.reset();
    bytesRead_ = 0;
}

size_t RememberedSecrets::bytesRead() const
{
    return bytesRead_.load(std::memory_order_relaxed);
}

std::shared_ptr<const RememberedSecrets::Matcher> RememberedSecrets::matcher() const
{
    std::lock_guard<std::mutex> hold(lock_);
    if (!matcher_ && !secrets_.empty()) {
        matcher_ = std::make_shared<const Matcher>(secrets_);
    }
    return matcher_;
}

std::string RememberedSecrets::mask(std::string_view text, size_t limit) const
{
    const auto matcher = this->matcher();
    if (!matcher) {
        const std::string_view shown = text.substr(0, limit < text.size() ? limit + 1 : text.size());
        bytesRead_.fetch_add(shown.size(), std::memory_order_relaxed);
        return std::string(shown);
    }
    // Occurrences not yet written out, apart from each other, in the text's order: each the
    // longest secret there, shown by its own mask when the others it took in lie in what that
    // mask hides, the characters masked whole otherwise.
    struct Range {
        size_t start;
        size_t end;
        uint32_t secret;
        bool ownMask;
    };
    std::deque<Range> pending;
    std::string out;
    size_t done = 0;
    // Writes out the text before `settled`, where no occurrence still to come can start, and
    // answers whether the result is long enough.
    const auto settle = [&](size_t settled) {
        for (;;) {
            const size_t plainEnd = pending.empty() ? settled : std::min(settled, pending.front().start);
            if (plainEnd > done) {
                out.append(text.substr(done, plainEnd - done));
                done = plainEnd;
            }
            if (out.size() > limit) {
                return true;
            }
            if (pending.empty() || pending.front().start >= settled) {
                return false;
            }
            const Range& range = pending.front();
            if (range.end > settled) {
                // Still open. Masked whole already (secrets overlap in it), and no occurrence to
                // come reaches back before `settled`: that part is written now, so that a text of
                // one secret over and over costs no more than its line.
                if (!range.ownMask) {
                    out.append(LogText::characterCount(text.substr(done, settled - done)), '*');
                    done = settled;
                }
                return out.size() > limit;
            }
            if (range.ownMask) {
                out += matcher->masks[range.secret];
            } else {
                out.append(LogText::characterCount(text.substr(done, range.end - done)), '*');
            }
            done = range.end;
            pending.pop_front();
        }
    };
    // An occurrence that ends later starts at most this far back.
    const size_t reach = matcher->longestSecret - 1;
    uint32_t at = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        at = matcher->step(at, static_cast<unsigned char>(text[i]));
        const auto& node = matcher->nodes[at];
        if (node.longest > 0) {
            // Occurrences come by their ends: a new one can only take in the last ones pending. A
            // shorter secret ending with it lies in its last characters.
            Range range{i + 1 - node.longest, i + 1, node.secret,
                        !node.several || matcher->tails[node.secret] == 0};
            const size_t hiddenStart = range.start + matcher->heads[node.secret];
            const size_t hiddenEnd = range.end - matcher->tails[node.secret];
            while (!pending.empty() && pending.back().end > range.start) {
                const Range& inner = pending.back();
                range.ownMask = range.ownMask && inner.start >= hiddenStart && inner.end <= hiddenEnd;
                range.start = std::min(range.start, inner.start);
                pending.pop_back();
            }
            pending.push_back(range);
        }
        if (i + 1 > reach && settle(i + 1 - reach)) {
            bytesRead_.fetch_add(i + 1, std::memory_order_relaxed);
            return out;
        }
    }
    bytesRead_.fetch_add(text.size(), std::memory_order_relaxed);
    settle(text.size());
    return out;
}
