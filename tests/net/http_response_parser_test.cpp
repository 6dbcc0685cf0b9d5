#include "common/net/http_response_parser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orrin::net {
namespace {

using State = HttpResponseParser::State;

constexpr size_t kLimit = 64;

struct Result {
    State state;
    int status;
    std::string body;
    std::string error;
};

// All at once, or one byte at a time: a server may split its answer anywhere.
Result Parse(const std::string& wire, bool byte_by_byte, bool closed)
{
    HttpResponseParser parser(kLimit);
    if (byte_by_byte) {
        for (char c : wire) {
            parser.Feed(&c, 1);
        }
    } else {
        parser.Feed(wire.data(), wire.size());
    }
    if (closed) {
        parser.Finish();
    }
    return {parser.state(), parser.status(), parser.body(), parser.error() != nullptr ? parser.error() : ""};
}

TEST(HttpResponseParserTest, FramesTheFinalAnswerAndRefusesWhatCannotBeRead)
{
    const std::string big_chunk = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
    struct Case {
        const char* name;
        std::string wire;
        bool closed;  // the connection ended after the bytes
        State state;
        int status;
        std::string body_or_error;
    };
    const std::vector<Case> cases = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", false, State::kDone, 200, "hello"},
        {"interim answers passed over", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Hints\r\nLink: x\r\n\r\n"
                                        "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno",
         false, State::kDone, 404, "no"},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: v\r\n\r\n",
         false, State::kDone, 200, "abc0123456789"},
        {"read to the close", "HTTP/1.0 200 OK\r\n\r\nuntil close", true, State::kDone, 200, "until close"},
        {"no body for 204", "HTTP/1.1 204 No Content\r\n\r\n", false, State::kDone, 204, ""},
        {"body exactly at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n" + std::string(64, 'x'), false,
         State::kDone, 200, std::string(64, 'x')},
        {"length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n", false, State::kError, 200,
         kBodyTooLarge},
        {"length of 2^64 and more", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551617\r\n\r\n", false,
         State::kError, 200, kBodyTooLarge},
        {"chunk size of 2^64 - 1", big_chunk + "FFFFFFFFFFFFFFFF\r\nzz", false, State::kError, 200, kBodyTooLarge},
        {"chunk size wrapping to a small number", big_chunk + "10000000000000003\r\nabc\r\n0\r\n\r\n", false,
         State::kError, 200, kBodyTooLarge},
        {"chunk size not hex", big_chunk + "5g\r\n", false, State::kError, 200, kInvalidResponseBody},
        {"chunk without its line end", big_chunk + "1\r\naX", false, State::kError, 200, kInvalidResponseBody},
        {"read to the close over the limit", "HTTP/1.1 200 OK\r\n\r\n" + std::string(65, 'x'), false, State::kError,
         200, kBodyTooLarge},
        {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false,
         State::kError, 200, kInvalidResponseHead},
        {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, State::kError, 200,
         kInvalidResponseHead},
        {"header without a name", "HTTP/1.1 200 OK\r\n: v\r\n\r\n", false, State::kError, 200, kInvalidResponseHead},
        {"not a status line", "garbage\r\n\r\n", false, State::kError, 0, kInvalidStatusLine},
        {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", false, State::kError, 0, kInvalidStatusLine},
        {"status of four digits", "HTTP/1.1 2000 OK\r\n\r\n", false, State::kError, 0, kInvalidStatusLine},
        {"switching protocols never asked for", "HTTP/1.1 101 Switching\r\n\r\n", false, State::kError, 101,
         kInvalidStatusLine},
        {"head that never ends", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'h'), false, State::kError, 0,
         kInvalidResponseHead},
        {"cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true, State::kError, 200,
         kConnectionClosed},
        {"cut in the head", "HTTP/1.1 200 OK\r\nContent-", true, State::kError, 0, kConnectionClosed},
    };
    for (const auto& c : cases) {
        for (const bool byte_by_byte : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (byte_by_byte ? ", byte by byte" : ""));
            const Result r = Parse(c.wire, byte_by_byte, c.closed);
            EXPECT_EQ(r.state, c.state);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(c.state == State::kDone ? r.body : r.error, c.body_or_error);
        }
    }
}

TEST(HttpResponseParserTest, HeadersOfTheFinalAnswerOnlyWithLowerCaseNames)
{
    HttpResponseParser parser(kLimit);
    const std::string wire = "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
                             "HTTP/1.1 200 OK\r\nContent-Type:  text/plain \r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
                             "Content-Length: 0\r\n\r\n";
    ASSERT_EQ(parser.Feed(wire.data(), wire.size()), State::kDone);
    const auto& headers = parser.headers();
    EXPECT_EQ(headers.count("x-interim"), 0u);
    ASSERT_EQ(headers.count("content-type"), 1u);
    EXPECT_EQ(headers.find("content-type")->second, "text/plain");
    EXPECT_EQ(headers.count("set-cookie"), 2u);
}

}  // namespace
}  // namespace orrin::net
