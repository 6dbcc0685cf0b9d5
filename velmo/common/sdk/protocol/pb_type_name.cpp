#include "common/sdk/protocol/pb_type_name.h"

#include "common/sdk/protocol/pb_lite/qor_device.pb.h"
#include "common/sdk/protocol/pb_lite/qor_game.pb.h"
#include "common/sdk/protocol/pb_lite/qor_input.pb.h"
#include "common/sdk/protocol/pb_lite/qor_media.pb.h"

namespace qor_protobuf {
namespace {

// A domain owns the numbers strictly between its MIN and MAX sentinels and names them with its
// own enum's table; an undeclared number inside the block gets that table's empty answer.
struct Block {
    int min;
    int max;
    std::string (*name)(int);
};

constexpr Block kRequestBlocks[] = {
    {LOGIN_TYPE_MIN, LOGIN_TYPE_MAX, [](int v) { return LoginType_Name(v); }},
    {INPUT_TYPE_MIN, INPUT_TYPE_MAX, [](int v) { return InputType_Name(v); }},
    {MEDIA_TYPE_MIN, MEDIA_TYPE_MAX, [](int v) { return MediaType_Name(v); }},
    {DEVICE_TYPE_MIN, DEVICE_TYPE_MAX, [](int v) { return DeviceType_Name(v); }},
    {GAME_TYPE_MIN, GAME_TYPE_MAX, [](int v) { return GameType_Name(v); }},
};

// 4008 and 4009 are device notifications but fall in the login block, so they get the login
// table's empty answer. The input notification enum has no MIN sentinel of its own: its block
// starts where the login block ends.
constexpr Block kNotificationBlocks[] = {
    {LOGIN_NOTIFICATION_TYPE_MIN, LOGIN_NOTIFICATION_TYPE_MAX, [](int v) { return LoginNotificationType_Name(v); }},
    {LOGIN_NOTIFICATION_TYPE_MAX, INPUT_NOTIFICATION_TYPE_MAX, [](int v) { return InputNotificationType_Name(v); }},
    {MEDIA_NOTIFICATION_TYPE_MIN, MEDIA_NOTIFICATION_TYPE_MAX, [](int v) { return MediaNotificationType_Name(v); }},
    {DEVICE_NOTIFICATION_TYPE_MIN, DEVICE_NOTIFICATION_TYPE_MAX,
     [](int v) { return DeviceNotificationType_Name(v); }},
};

template <size_t N>
std::string NameIn(const Block (&blocks)[N], int v, const char* outside)
{
    for (const Block& block : blocks) {
        if (v > block.min && v < block.max) {
            return block.name(v);
        }
    }
    return outside;
}

}  // namespace

std::string PbRequestTypeToString(int v) { return NameIn(kRequestBlocks, v, "unknown"); }

std::string PbNotifyTypeToString(int v) { return NameIn(kNotificationBlocks, v, "unknow"); }

std::string ClientTypeToString(ClientType type)
{
    switch (type) {
    case kAndroid:
        return "Android";
    case kPC:
        return "PC";
    case kIOS:
        return "IOS";
    case kSimulator:
        return "Simulator";
    case kPCWeb:
    case kWeb:
        return "WEB";
    default:
        return "unknown";
    }
}

}  // namespace qor_protobuf
