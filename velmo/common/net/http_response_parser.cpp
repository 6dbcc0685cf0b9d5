/*
 * Turns the bytes of an HTTP/1.x answer, fed in pieces of any size, into a status, headers and a
 * body of limited size. Feed buffers the bytes and collects head lines up to an empty one;
 * ParseHead reads them, StartBody chooses how the body ends, and ReadBody gathers it. What is
 * incomplete stays buffered for the next Feed. Finish belongs to the close of the connection,
 * which is the only end some bodies have. Done and failed are final states: Feed then ignores its
 * input.
 */
#include "common/net/http_response_parser.h"

#include <algorithm>

namespace orrin::net {

namespace {

// More than any server sends in one head or one chunk-size line: a peer that never ends a line
// cannot make the buffer grow without bound.
constexpr size_t kMaxHead = 64 * 1024;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c)
{
    if (IsDigit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

// Strips spaces and tabs at both ends only: " a b " gives "a b", and a blank text gives an empty
// one.
std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Accepts visible ASCII except the colon; blanks, control characters and bytes from 0x7F up are
// refused.
bool IsTokenChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != ':';
}

}  // namespace

HttpResponseParser::HttpResponseParser(size_t max_body) : max_body_(max_body) {}

HttpResponseParser::State HttpResponseParser::Fail(const char* message)
{
    error_ = message;
    state_ = State::kError;
    buffer_.clear();
    return state_;
}

// Moves one line out of the buffer without its LF or CR LF: "ab\r\ncd" yields "ab" and leaves
// "cd". With no LF yet, it returns false and leaves the buffer as it was.
bool HttpResponseParser::TakeLine(std::string* line)
{
    const size_t end = buffer_.find('\n');
    if (end == std::string::npos) {
        return false;
    }
    line->assign(buffer_, 0, end);
    if (!line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    buffer_.erase(0, end + 1);
    return true;
}

HttpResponseParser::State HttpResponseParser::Feed(const char* data, size_t len)
{
    if (state_ == State::kDone || state_ == State::kError) {
        return state_;
    }
    buffer_.append(data, len);
    std::string line;
    while (state_ == State::kHead) {
        if (!TakeLine(&line)) {
            return buffer_.size() > kMaxHead ? Fail(kInvalidResponseHead) : state_;
        }
        // The buffer check above bounds a single unfinished line; this sum bounds the whole head,
        // which could otherwise grow through many short lines.
        if (!line.empty()) {
            head_bytes_ += line.size();
            if (head_bytes_ > kMaxHead) {
                return Fail(kInvalidResponseHead);
            }
            head_.push_back(std::move(line));
            continue;
        }
        if (head_.empty()) {
            continue;  // a stray empty line before a status line
        }
        if (!ParseHead()) {
            return state_;
        }
        // After an interim answer the state is still kHead, so the loop goes on to the next head:
        // a 100 followed by a 200 ends up as the 200.
        if (status_ >= 200) {
            StartBody();
        }
    }
    // Not an else branch: bytes that arrived together with the head are already buffered and must
    // be read in this same call.
    if (state_ == State::kBody) {
        ReadBody();
    }
    return state_;
}

HttpResponseParser::State HttpResponseParser::Finish()
{
    // A close is a proper end only for a body framed by it. With a Content-Length of 10 and 4
    // bytes received, it is an error instead.
    if (state_ == State::kBody && framing_ == Framing::kClose) {
        state_ = State::kDone;
    } else if (state_ == State::kHead || state_ == State::kBody) {
        Fail(kConnectionClosed);
    }
    return state_;
}

// "HTTP/1.x SSS reason", then "name: value" lines. An interim answer's head is dropped.
bool HttpResponseParser::ParseHead()
{
    std::vector<std::string> lines;
    lines.swap(head_);
    head_bytes_ = 0;
    const std::string& first = lines.front();
    // The length test comes first so that the indexing stays in range: "HTTP/1.1 200" is exactly
    // 12 characters. A 13th must be a space, which refuses "HTTP/1.1 2000".
    const bool status_line = first.size() >= 12 && first.compare(0, 7, "HTTP/1.") == 0 && IsDigit(first[7]) &&
                             first[8] == ' ' && IsDigit(first[9]) && IsDigit(first[10]) && IsDigit(first[11]) &&
                             first[9] != '0' && (first.size() == 12 || first[12] == ' ');
    if (!status_line) {
        Fail(kInvalidStatusLine);
        return false;
    }
    status_ = (first[9] - '0') * 100 + (first[10] - '0') * 10 + (first[11] - '0');
    if (status_ == 101) {
        Fail(kInvalidStatusLine);  // no protocol switch was asked for
        return false;
    }
    headers_.clear();
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const size_t colon = line.find(':');
        // The test for a colon at 0 is needed because all_of accepts an empty range. A blank
        // before the colon, as in "Name : x", also fails, and so does a line starting with a
        // blank.
        if (colon == 0 || colon == std::string::npos ||
            !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), IsTokenChar)) {
            Fail(kInvalidResponseHead);
            return false;
        }
        // StartBody looks headers up by lower-case name, so names are stored that way; values keep
        // their case.
        headers_.emplace(Lower(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    return true;
}

void HttpResponseParser::StartBody()
{
    state_ = State::kBody;
    if (status_ == 204 || status_ == 304) {
        state_ = State::kDone;
        return;
    }
    // Looked at before Content-Length, which is therefore ignored when both are present. The last
    // coding decides: "gzip, chunked" is read as chunks, while plain "gzip" runs until the
    // connection closes.
    const auto coding = headers_.find("transfer-encoding");
    if (coding != headers_.end()) {
        const std::string value = Lower(coding->second);
        const bool chunked = value.size() >= 7 && value.compare(value.size() - 7, 7, "chunked") == 0;
        framing_ = chunked ? Framing::kChunked : Framing::kClose;
        return;
    }
    const auto [begin, end] = headers_.equal_range("content-length");
    if (begin == end) {
        framing_ = Framing::kClose;
        return;
    }
    // Repeated Content-Length fields are accepted when they are identical; 5 and 6 together fail,
    // since the body's end would be ambiguous.
    const std::string length = begin->second;
    for (auto it = begin; it != end; ++it) {
        if (it->second != length) {
            Fail(kInvalidResponseHead);
            return;
        }
    }
    if (length.empty() || !std::all_of(length.begin(), length.end(), IsDigit)) {
        Fail(kInvalidResponseHead);
        return;
    }
    // Compared digit by digit with the limit, so that no length can overflow.
    uint64_t value = 0;
    // With a limit of 100, "1234" goes 1, 12, 123 and fails there, before the last digit is read.
    for (char c : length) {
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > max_body_) {
            Fail(kBodyTooLarge);
            return;
        }
    }
    framing_ = Framing::kLength;
    remaining_ = value;
    if (remaining_ == 0) {
        state_ = State::kDone;
    }
}

void HttpResponseParser::ReadBody()
{
    switch (framing_) {
    case Framing::kLength: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, buffer_.size()));
        body_.append(buffer_, 0, take);
        buffer_.clear();  // what follows the answer is not read
        remaining_ -= take;
        if (remaining_ == 0) {
            state_ = State::kDone;
        }
        return;
    }
    case Framing::kClose:
        // Subtracting cannot wrap, because body_ never grows beyond max_body_; adding the two
        // sizes is avoided.
        if (buffer_.size() > max_body_ - body_.size()) {
            Fail(kBodyTooLarge);
            return;
        }
        body_ += buffer_;
        buffer_.clear();
        return;
    case Framing::kChunked:
        // Each step that returns true has moved the framing on, so one Feed can take in several
        // chunks.
        while (state_ == State::kBody && ReadChunked()) {
        }
        return;
    }
}

// One step of the chunked framing; false when more bytes are needed (or on failure).
bool HttpResponseParser::ReadChunked()
{
    std::string line;
    switch (chunk_) {
    case Chunk::kSize: {
        if (!TakeLine(&line)) {
            if (buffer_.size() > kMaxHead) {
                Fail(kInvalidResponseBody);
            }
            return false;
        }
        // Drops a chunk extension: "1a;x=y" leaves "1a", which the loop below reads as 1 * 16 + 10
        // = 26.
        const std::string digits = Trim(line.substr(0, line.find(';')));
        if (digits.empty()) {
            Fail(kInvalidResponseBody);
            return false;
        }
        uint64_t size = 0;
        for (char c : digits) {
            const int digit = HexValue(c);
            if (digit < 0) {
                Fail(kInvalidResponseBody);
                return false;
            }
            size = size * 16 + static_cast<uint64_t>(digit);
            // Checked after each digit against the room left in the body, so the chunks are
            // limited as a total and size cannot overflow.
            if (size > max_body_ - body_.size()) {
                Fail(kBodyTooLarge);
                return false;
            }
        }
        remaining_ = size;
        chunk_ = size == 0 ? Chunk::kTrailer : Chunk::kData;
        return true;
    }
    case Chunk::kData: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, buffer_.size()));
        body_.append(buffer_, 0, take);
        buffer_.erase(0, take);
        remaining_ -= take;
        // The rest of a split chunk waits for the next Feed: of 10 bytes with 4 buffered, 4 are
        // taken and remaining_ stays at 6.
        if (remaining_ > 0) {
            return false;
        }
        chunk_ = Chunk::kDataEnd;
        return true;
    }
    case Chunk::kDataEnd: {
        // Exactly a line end: judged by its first bytes, so a missing one is seen at once.
        const size_t end = buffer_.compare(0, 2, "\r\n") == 0 ? 2 : buffer_.compare(0, 1, "\n") == 0 ? 1 : 0;
        if (end == 0) {
            // An empty buffer or a lone CR may still become a line end, so both wait for more
            // bytes; anything else is an error.
            if (!buffer_.empty() && buffer_ != "\r") {
                Fail(kInvalidResponseBody);
            }
            return false;
        }
        buffer_.erase(0, end);
        chunk_ = Chunk::kSize;
        return true;
    }
    case Chunk::kTrailer:
        if (!TakeLine(&line)) {
            if (buffer_.size() > kMaxHead) {
                Fail(kInvalidResponseBody);
            }
            return false;
        }
        // Trailer lines are read and dropped, not added to the headers; the empty line after them
        // completes the answer.
        if (line.empty()) {
            state_ = State::kDone;
            buffer_.clear();
        }
        return true;
    }
    return false;
}

}  // namespace orrin::net
