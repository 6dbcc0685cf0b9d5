// The public header as C++ sees it: the same pinned layout as the C translation unit, and values
// and callbacks crossing between C and C++ unchanged.
#include <cstddef>
#include <type_traits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor_sdk_c_peer.h"
#include "qor_sdk_types.h"

// Same macro names as in the C translation unit, spelled with the C++ keywords, so the shared list
// expands into checks by this compiler too.
#define QOR_STRUCT(type, size, align)                      \
    static_assert(sizeof(type) == (size), #type " size"); \
    static_assert(alignof(type) == (align), #type " alignment");
// C++ lets sizeof name a member through its type, so no null pointer expression is needed here.
#define QOR_MEMBER(type, member, offset, size)                                       \
    static_assert(offsetof(type, member) == (offset), #type "." #member " offset"); \
    static_assert(sizeof(type::member) == (size), #type "." #member " size");
#define QOR_CONSTANT(name, value) static_assert((name) == (value), #name);
#include "qor_sdk_layout.inc"

// Values the library reads or writes through these members must survive any 32-bit value, so the
// enumerations must be plain integers and not C++ enums with a limited range.
static_assert(std::is_same_v<QorKeyState, int32_t> && std::is_same_v<QorImageFormat, int32_t> &&
              std::is_same_v<QorPackageType, int32_t> && std::is_same_v<QorIMEType, int32_t> &&
              std::is_same_v<QorTransportType, int32_t> && std::is_same_v<QorRotationAngle, int32_t>);
// Trivial means the C side can fill the structure by plain assignment with no constructor
// involved; standard layout is what makes offsetof well defined and the memory order match C.
static_assert(std::is_trivial_v<QorRealPlayParam> && std::is_standard_layout_v<QorRealPlayParam>);

namespace {

// Lets C fill the structure, reads each value back in C++, then calls the C callbacks through the
// slots and looks at what they wrote to the trace.
TEST(QorSdkTypes, RealPlayParamFilledInCReadsTheSameInCpp)
{
    // The braces zero the trace, so the call count starts at 0 and the message pointer at null.
    QorCStreamTrace trace{};
    QorRealPlayParam p{};
    qor_c_fill_real_play(&p, &trace);

    EXPECT_EQ(p.reserved, 0);
    EXPECT_EQ(p.video_codec, 1);
    EXPECT_EQ(p.capture_size.width, 1920u);
    EXPECT_EQ(p.capture_size.height, 1080u);
    EXPECT_EQ(p.client_size.width, 1280u);
    EXPECT_EQ(p.client_size.height, 720u);
    EXPECT_EQ(p.fps, 60);
    EXPECT_STREQ(p.video_support, "hvc1.1.6.L93.B0,avc1.64001E");
    EXPECT_TRUE(p.silence);
    EXPECT_EQ(p.bitrate_kbps, 8000);
    EXPECT_EQ(p.user, &trace);
    EXPECT_EQ(p.stream_timeout_ms, 10000u);
    EXPECT_EQ(p.no_op_timeout_ms, 0x1122334455667788u);

    // Slots the C host did not name are null.
    EXPECT_EQ(p.notifies.stream_info_callback, nullptr);
    // The C initialiser never mentions these slots, so null here shows that they were cleared and
    // not left with stray contents.
    EXPECT_EQ(p.notifies.video_callback, nullptr);
    EXPECT_EQ(p.notifies.no_operation_notify, nullptr);
    // ASSERT ends the test at this point, since the calls below would otherwise go through a null
    // pointer.
    ASSERT_NE(p.notifies.ready, nullptr);
    ASSERT_NE(p.notifies.exception_callback, nullptr);
    // Only an address to pass along; the C callbacks ignore their player argument.
    int player = 0;
    p.notifies.ready(&player, p.user);
    // The literal has static storage, so the pointer kept by the C callback is still good when it
    // is compared. EXPECT_STREQ treats null and an empty string as different, so the check on the
    // message also proves that the callback stored it.
    p.notifies.exception_callback(&player, 10010, "", p.user);
    EXPECT_EQ(trace.ready_calls, 1);
    EXPECT_EQ(trace.exception_code, 10010u);
    EXPECT_STREQ(trace.exception_msg, "");
}

// Every callback appends one line of text to the vector behind the user pointer. Comparing that
// vector at the end checks the slot, the call order and the payload together: a swapped pair of
// slots or a shifted member changes a line.
TEST(QorSdkTypes, DeviceNotifiesCalledFromCReachCppCallbacksWithTheirPayloads)
{
    using Events = std::vector<std::string>;
    // Static, as is the helper below, so the lambdas can use them without a capture; a lambda that
    // captures does not convert to a C function pointer. The address is only compared, never
    // followed.
    static void* const kDevice = reinterpret_cast<void*>(0x1234);
    // Returns an empty suffix for the right device and a visible one otherwise, so a wrong pointer
    // turns up as a text difference in the final comparison.
    static auto device_ok = [](void* device) { return device == kDevice ? "" : " WRONG DEVICE"; };

    QorDeviceNotifies n{};
    // The std::string is needed because two plain character pointers cannot be added.
    n.ready_notify = [](void* d, void* u) { static_cast<Events*>(u)->push_back(std::string("ready") + device_ok(d)); };
    n.kick_out_notify = [](void* d, const QorKickOut* k, void* u) {
        static_cast<Events*>(u)->push_back("kick_out " + std::to_string(k->type) + device_ok(d));
    };
    // The two flags are printed as numbers, so true reads as 1 in the expected line.
    n.ime_status_notify = [](void*, const QorIMEStatus* s, void* u) {
        static_cast<Events*>(u)->push_back("ime " + std::to_string(s->show_soft_input) + " " +
                                           std::to_string(s->input_type) + " " + std::to_string(s->action) + " " +
                                           s->package + " " + s->content + " " + std::to_string(s->ime_active));
    };
    // Prints the members in the order in which the C side lists their values, so the expected line
    // can be compared with that initialiser from left to right.
    n.record_start_notify = [](void*, const QorRecordStart* r, void* u) {
        static_cast<Events*>(u)->push_back("record_start " + std::to_string(r->info.channels) + " " +
                                           std::to_string(r->info.sample_rate) + " " +
                                           std::to_string(r->info.samples) + " " +
                                           std::to_string(r->info.bit_per_sample) + " " +
                                           std::to_string(r->info.codec_id) + " " + r->info.codec + " " +
                                           r->info.channel_layout);
    };
    n.record_stop_notify = [](void*, const QorRecordStop*, void* u) {
        static_cast<Events*>(u)->push_back("record_stop");
    };
    // The two sizes differ, 640x480 and 1280x960, so mixing them up would show. The type sits
    // outside info and is printed last.
    n.camera_start_notify = [](void*, const QorCameraStart* c, void* u) {
        static_cast<Events*>(u)->push_back(
            "camera_start " + std::to_string(c->info.codec_id) + " " + std::to_string(c->info.fps) + " " +
            std::to_string(c->info.video_size.width) + "x" + std::to_string(c->info.video_size.height) + " " +
            std::to_string(c->info.original_size.width) + "x" + std::to_string(c->info.original_size.height) +
            " " + c->info.codec + " " + c->info.color_space.primaries + "/" + c->info.color_space.transfer + "/" +
            c->info.color_space.matrix + " " + std::to_string(c->type));
    };
    n.camera_stop_notify = [](void*, const QorCameraStop*, void* u) {
        static_cast<Events*>(u)->push_back("camera_stop");
    };
    n.clip_data_notify = [](void*, const QorClipData* c, void* u) {
        static_cast<Events*>(u)->push_back(std::string("clip ") + c->content + " " + std::to_string(c->timestamp));
    };
    // The angle arrives by value as a plain integer; the 270 degree constant prints as 3.
    n.orientation_change_notify = [](void*, QorRotationAngle r, void* u) {
        static_cast<Events*>(u)->push_back("orientation " + std::to_string(r));
    };
    n.screen_change_notify = [](void*, const QorSize* s, void* u) {
        static_cast<Events*>(u)->push_back("screen " + std::to_string(s->width) + "x" + std::to_string(s->height));
    };
    n.exception_status_notify = [](void*, uint64_t code, const char* msg, void* u) {
        static_cast<Events*>(u)->push_back("exception " + std::to_string(code) + " " + msg);
    };
    // Builds the string from exactly len bytes instead of stopping at a null, so the length is
    // tested too: a length of 9 would lose the closing brace.
    n.server_push_msg_notify = [](void*, const char* text, int32_t len, void* u) {
        static_cast<Events*>(u)->push_back("push " + std::string(text, static_cast<size_t>(len)));
    };
    // The last slot to be called, and it checks the device again, as the first two do.
    n.active_package_notify = [](void* d, const char* text, int32_t len, void* u) {
        static_cast<Events*>(u)->push_back("active " + std::string(text, static_cast<size_t>(len)) + device_ok(d));
    };

    Events events;
    // All 13 slots are filled above and the C side counts only those it calls, so a smaller number
    // means that a slot was read as null.
    EXPECT_EQ(qor_c_raise_device_notifies(&n, kDevice, &events), 13);
    EXPECT_EQ(events, (Events{
                          "ready",
                          "kick_out 2",
                          "ime 1 6 3 com.example.app typed 1",
                          "record_start 1 48000 960 16 0 opus mono",
                          "record_stop",
                          "camera_start 0 30 640x480 1280x960 avc1 bt709/bt709/bt709 1",
                          "camera_stop",
                          "clip clip text -5",
                          "orientation 3",
                          "screen 720x1280",
                          "exception 9001 link lost",
                          "push {\"type\":6}",
                          "active com.example.game",
                      }));
}

}  // namespace
