/*
 * Checks the byte layout of framed messages and of the two small records carried in them, then the
 * reader that cuts a growing buffer back into frames. The layout tests compare against literal
 * bytes, so an error made the same way in writing and reading still shows. The reader tests build
 * streams with the framing function, append them to a buffer in pieces, and call the reader after
 * each piece. That buffer is the only state between calls: complete frames leave it and an
 * unfinished tail stays for the next append.
 */
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/heart.h"
#include "common/net/little_endian.h"
#include "common/net/tlv.h"
#include "common/net/update_mtu.h"

namespace orrin::net {
namespace {

// Takes ints so that values such as 0xFF need no cast at the call. Bytes are pushed one at a time,
// so zeros are kept, where a string literal would end at the first one.
std::string Bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

std::string Frame(uint16_t type, const std::string& payload)
{
    std::string out;
    make_tlv_packet(type, payload.data(), static_cast<int>(payload.size()), out);
    return out;
}

TEST(TlvFrame, HeaderIsTypeThenLengthLittleEndian)
{
    const std::string frame = Frame(0x1234, "abc");
    EXPECT_EQ(frame, Bytes({0x34, 0x12, 0x03, 0x00, 0x00, 0x00}) + "abc");

    const tlv header = tlv::Decode(reinterpret_cast<const uint8_t*>(frame.data()));
    EXPECT_EQ(header.type, 0x1234);
    EXPECT_EQ(header.length, 3u);
}

TEST(TlvFrame, EmptyPayloadReplacesWhatTheOutputHeld)
{
    std::string out(100, 'x');
    make_tlv_packet(kTlvTypeMessage, nullptr, 0, out);
    EXPECT_EQ(out, Bytes({0xFF, 0xFF, 0, 0, 0, 0}));

    // A shorter frame into a longer old one must not leave its tail behind either.
    out.assign(100, 'y');
    make_tlv_packet(7, "hi", 2, out);
    EXPECT_EQ(out, Bytes({7, 0, 2, 0, 0, 0}) + "hi");
}

TEST(TlvFrame, LargePayloadIsCopiedWhole)
{
    // The size is 3,145,745, or 0x300011, so the length field needs its third byte. The fill
    // pattern repeats only every 256 bytes, which makes a chunk copied to a slightly wrong offset
    // visible.
    std::string payload(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>(i * 131 + 7);
    }
    const std::string frame = Frame(kTlvTypeVideoFrame, payload);
    // Must stop the test on a mismatch, because the memcmp below reads this many bytes from the
    // frame.
    ASSERT_EQ(frame.size(), head_len + payload.size());
    const tlv header = tlv::Decode(reinterpret_cast<const uint8_t*>(frame.data()));
    EXPECT_EQ(header.type, kTlvTypeVideoFrame);
    EXPECT_EQ(header.length, payload.size());
    EXPECT_EQ(0, std::memcmp(frame.data() + head_len, payload.data(), payload.size()));
}

TEST(TlvFrame, TypeNumbersOnTheWire)
{
    // A renumbered video or audio type would pass the other tests, which build and check with the
    // same constant; only the literals here catch it.
    EXPECT_EQ(kTlvTypeMessage, 0xFFFF);
    EXPECT_EQ(kTlvTypeUpdateMtu, 0xFFFE);
    EXPECT_EQ(kTlvTypeHeart, 0xFFFD);
    EXPECT_EQ(kTlvTypeVideoFrame, 1046);
    EXPECT_EQ(kTlvTypeAudioFrame, 1047);
}

TEST(LittleEndian, StoresLowestByteFirstAndReadsBack)
{
    uint8_t buf[8] = {};
    core::detail::WriteLittleEndian64(buf, 0x0102030405060708ull);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), Bytes({8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(core::detail::ReadLittleEndian64(buf), 0x0102030405060708ull);

    // Reuses the buffer, whose first four bytes still hold 8, 7, 6, 5, so a write that did nothing
    // would fail the check.
    core::detail::WriteLittleEndian32(buf, 0xA1B2C3D4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), Bytes({0xD4, 0xC3, 0xB2, 0xA1}));
    EXPECT_EQ(core::detail::ReadLittleEndian32(buf), 0xA1B2C3D4u);
}

TEST(HeartRecord, GoldenBytes)
{
    core::Heart heart;
    EXPECT_EQ(heart.seq, 0u);
    EXPECT_EQ(heart.send_time, 0u);
    heart.seq = 1;
    // 258 is 0x0102, so the eight-byte time starts with 02 01, directly after the four bytes of
    // seq and with no padding: 4 + 8 = 12.
    heart.send_time = 258;
    std::string buf(core::Heart::Len(), '\0');
    ASSERT_EQ(core::Heart::Len(), 12u);
    ASSERT_EQ(heart.SerializeToBuffer(buf.data(), buf.size()), 0);
    EXPECT_EQ(buf, Bytes({0x01, 0, 0, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0}));

    // The framed form the session sends.
    EXPECT_EQ(Frame(kTlvTypeHeart, buf).substr(0, head_len), Bytes({0xFD, 0xFF, 12, 0, 0, 0}));
}

TEST(HeartRecord, ShortOrNullBuffersAreRefusedAndLeaveThingsUnchanged)
{
    core::Heart heart;
    heart.seq = 0xDEADBEEF;
    heart.send_time = 0x1122334455667788ull;

    // One byte short of the record. The filler would reveal a partial write before the refusal.
    std::string small(11, 'z');
    EXPECT_EQ(heart.SerializeToBuffer(small.data(), small.size()), -1);
    EXPECT_EQ(small, std::string(11, 'z'));
    EXPECT_EQ(heart.SerializeToBuffer(nullptr, 12), -1);

    core::Heart parsed;
    parsed.seq = 5;
    parsed.send_time = 6;
    EXPECT_EQ(parsed.Parse(small.data(), small.size()), -1);
    EXPECT_EQ(parsed.Parse(nullptr, 12), -1);
    EXPECT_EQ(parsed.seq, 5u);
    EXPECT_EQ(parsed.send_time, 6u);
}

TEST(HeartRecord, ParseRoundTripsAndIgnoresTrailingBytes)
{
    core::Heart heart;
    // Both values have their top bit set, so a sign extension or a cut to 32 bits would change
    // what is read back.
    heart.seq = 0xFFFFFFFE;
    heart.send_time = 0x8000000000000001ull;
    std::string buf(13, '\x7f');
    ASSERT_EQ(heart.SerializeToBuffer(buf.data(), buf.size()), 0);
    EXPECT_EQ(buf[12], '\x7f');

    core::Heart parsed;
    ASSERT_EQ(parsed.Parse(buf.data(), buf.size()), 0);
    EXPECT_EQ(parsed.seq, heart.seq);
    EXPECT_EQ(parsed.send_time, heart.send_time);
}

TEST(UpdateMtuRecord, GoldenBytesAndShortBuffer)
{
    core::UpdateMtu update;
    EXPECT_EQ(update.mtu, 0u);
    // 1400 is 0x0578, hence 78 05 on the wire.
    update.mtu = 1400;
    ASSERT_EQ(core::UpdateMtu::Len(), 4u);
    std::string buf(4, '\0');
    ASSERT_EQ(update.SerializeToBuffer(buf.data(), buf.size()), 0);
    EXPECT_EQ(buf, Bytes({0x78, 0x05, 0, 0}));

    std::string small(3, 'q');
    EXPECT_EQ(update.SerializeToBuffer(small.data(), small.size()), -1);
    EXPECT_EQ(small, "qqq");
    EXPECT_EQ(update.SerializeToBuffer(nullptr, 4), -1);
}

using Frames = std::vector<std::pair<uint16_t, std::string>>;

// Feeds the stream in the given chunks as a receiver would, collecting every frame handed out.
Frames Reassemble(const std::string& stream, const std::vector<size_t>& cuts)
{
    Frames frames;
    std::string buffer;
    size_t from = 0;
    // Copies the payload by its declared length, so zero bytes survive and the collected frames do
    // not depend on the buffer, which changes with later appends.
    auto take = [&](const tlv& header, const uint8_t* payload) {
        frames.emplace_back(header.type, std::string(reinterpret_cast<const char*>(payload), header.length));
    };
    // Cuts must be ascending offsets within the stream, since a smaller one would wrap the
    // unsigned subtraction. Cuts {2, 5} feed bytes 0-1, then 2-4, and the append after the loop
    // feeds the rest.
    for (size_t cut : cuts) {
        buffer.append(stream, from, cut - from);
        from = cut;
        ConsumeTlvFrames(buffer, take);
    }
    buffer.append(stream, from, std::string::npos);
    ConsumeTlvFrames(buffer, take);
    EXPECT_TRUE(buffer.empty()) << buffer.size() << " bytes left over";
    return frames;
}

TEST(TlvReader, ReassemblesFramesSplitAtEveryOffset)
{
    core::Heart heart;
    heart.seq = 3;
    heart.send_time = 99;
    std::string heart_bytes(core::Heart::Len(), '\0');
    heart.SerializeToBuffer(heart_bytes.data(), heart_bytes.size());

    const Frames expected = {
        {kTlvTypeMessage, "first message"},
        {3, ""},
        {kTlvTypeHeart, heart_bytes},
        {kTlvTypeVideoFrame, std::string(700, 'v')},
        {kTlvTypeAudioFrame, "a"},
    };
    std::string stream;
    for (const auto& [type, payload] : expected) {
        stream += Frame(type, payload);
    }

    EXPECT_EQ(Reassemble(stream, {}), expected);
    // The frames take 19 + 6 + 18 + 706 + 7 = 756 bytes, so cuts run from 1 to 755 and fall inside
    // headers, inside payloads and on frame boundaries.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        ASSERT_EQ(Reassemble(stream, {cut}), expected) << "cut at " << cut;
    }
    std::vector<size_t> every_byte;
    for (size_t i = 1; i < stream.size(); ++i) {
        every_byte.push_back(i);
    }
    EXPECT_EQ(Reassemble(stream, every_byte), expected);
}

// Random streams cut at random places, garbage included: the reader hands out exactly the frames
// a one-shot parse of the whole stream finds, never reads outside the buffer (the sanitizer
// builds check that), and keeps only the unfinished tail.
TEST(TlvReader, RandomStreamsInRandomChunksMatchAOneShotParse)
{
    // The fixed seed gives the same streams on every run, so a reported round number can be
    // reproduced. Adding or removing a draw changes everything after it.
    std::mt19937 rng(20261214);
    for (int round = 0; round < 200; ++round) {
        std::string stream;
        // Rounds 3, 7, 11 and so on are pure noise, whose first six bytes are read as a header
        // with whatever length they spell.
        if (round % 4 == 3) {
            stream.resize(rng() % 4000);
            for (char& c : stream) {
                c = static_cast<char>(rng());
            }
        } else {
            // Zero frames is possible: the stream is then empty, the chunk loop never runs, and
            // both results must be empty.
            const int frames = static_cast<int>(rng() % 12);
            for (int i = 0; i < frames; ++i) {
                // Frames 0, 3, 6 and 9 may reach 2999 bytes, more than the largest chunk of 700,
                // so they can span several appends.
                std::string payload(rng() % (i % 3 == 0 ? 3000 : 40), '\0');
                for (char& c : payload) {
                    c = static_cast<char>(rng());
                }
                stream += Frame(static_cast<uint16_t>(rng()), payload);
            }
        }

        Frames whole;
        // After the call this holds only the unconsumed tail, which the chunked buffer must equal
        // at the end.
        std::string copy = stream;
        ConsumeTlvFrames(copy, [&](const tlv& h, const uint8_t* p) {
            whole.emplace_back(h.type, std::string(reinterpret_cast<const char*>(p), h.length));
        });

        Frames chunked;
        std::string buffer;
        for (size_t at = 0; at < stream.size();) {
            // At least one byte is taken each time, so the loop ends.
            const size_t n = std::min<size_t>(stream.size() - at, 1 + rng() % 700);
            buffer.append(stream, at, n);
            at += n;
            ConsumeTlvFrames(buffer, [&](const tlv& h, const uint8_t* p) {
                chunked.emplace_back(h.type, std::string(reinterpret_cast<const char*>(p), h.length));
            });
        }
        ASSERT_EQ(chunked, whole) << "round " << round;
        EXPECT_EQ(buffer, copy) << "round " << round;
    }
}

TEST(TlvReader, KeepsAnIncompleteFrameAndItsHeader)
{
    // The second frame declares seven payload bytes but only "par" is present.
    std::string buffer = Frame(1, "whole") + Frame(2, "partial").substr(0, head_len + 3);
    Frames seen;
    const size_t n = ConsumeTlvFrames(buffer, [&](const tlv& h, const uint8_t* p) {
        seen.emplace_back(h.type, std::string(reinterpret_cast<const char*>(p), h.length));
    });
    EXPECT_EQ(n, 1u);
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(seen, (Frames{{1, "whole"}}));
    EXPECT_EQ(buffer, Frame(2, "partial").substr(0, head_len + 3));
}

// With length 0xFFFFFFFF, adding the six header bytes in 32 bits would give 5, less than the 70
// bytes buffered, and the frame would look complete.
TEST(TlvReader, HugeDeclaredLengthWaitsWithoutOverflow)
{
    // A length near 2^32 must be treated as "not arrived yet", not wrap the offset arithmetic.
    std::string buffer = Bytes({0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}) + std::string(64, 'x');
    const std::string before = buffer;
    size_t calls = 0;
    EXPECT_EQ(ConsumeTlvFrames(buffer, [&](const tlv&, const uint8_t*) { ++calls; }), 0u);
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(buffer, before);
}

}  // namespace
}  // namespace orrin::net
