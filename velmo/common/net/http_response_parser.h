#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/net/http_request.h"

namespace orrin::net {

// Messages of answers that cannot be taken as they came.
inline constexpr const char* kInvalidStatusLine = "invalid http status line";
inline constexpr const char* kInvalidResponseHead = "invalid http response head";
inline constexpr const char* kInvalidResponseBody = "invalid http response body";
inline constexpr const char* kBodyTooLarge = "http response body too large";
inline constexpr const char* kConnectionClosed = "connection closed";

// Reads one HTTP/1.1 answer from raw bytes: interim (1xx) answers before it are passed over, its
// body is framed by chunks, a Content-Length or the end of the connection.
//
// libwebsockets 4.1 takes an interim answer for the final one and hands over everything after
// its head as body: that part is read here. Every length that arrives is checked against the
// body limit before anything is added, so no size from the wire can overflow.
class HttpResponseParser {
public:
    enum class State { kHead, kBody, kDone, kError };

    explicit HttpResponseParser(size_t max_body);

    // Consumes bytes and returns the state after them; bytes after a complete answer are ignored.
    State Feed(const char* data, size_t len);
    // The connection has ended: a body that runs to the close is complete, anything else is cut.
    State Finish();

    State state() const { return state_; }
    int status() const { return status_; }
    const HttpRequest::Headers& headers() const { return headers_; }
    std::string& body() { return body_; }
    const char* error() const { return error_; }

private:
    enum class Framing { kLength, kChunked, kClose };
    enum class Chunk { kSize, kData, kDataEnd, kTrailer };

    bool ParseHead();
    void StartBody();
    void ReadBody();
    bool ReadChunked();
    bool TakeLine(std::string* line);
    State Fail(const char* message);

    const size_t max_body_;
    State state_ = State::kHead;
    std::string buffer_;  // bytes not consumed yet
    std::vector<std::string> head_;  // lines of the head being read
    size_t head_bytes_ = 0;
    int status_ = 0;
    HttpRequest::Headers headers_;
    std::string body_;
    Framing framing_ = Framing::kClose;
    Chunk chunk_ = Chunk::kSize;
    uint64_t remaining_ = 0;  // of the Content-Length or the current chunk
    const char* error_ = nullptr;
};

}  // namespace orrin::net
