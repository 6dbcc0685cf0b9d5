/*
 * Plays the device end of a remote phone session: it answers requests by script or with defaults,
 * and streams video and audio with a head message before each frame. OnMessage chooses an answer
 * and changes the stream's state; Tick sends what has fallen due and returns when it wants to run
 * next. Pictures and screenshots are encoded in async tasks that own their inputs, and the loop
 * polls the futures, so the tasks touch no members of the device. Waiting answers keep a
 * connection's id and look it up again before sending, since it may have closed. Command sets the
 * script and the stream's settings.
 */
#include "sim_device.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/sdk/protocol/pb_lite/qor_common.pb.h"
#include "common/sdk/protocol/pb_lite/qor_device.pb.h"
#include "common/sdk/protocol/pb_lite/qor_game.pb.h"
#include "common/sdk/protocol/pb_lite/qor_input.pb.h"
#include "common/sdk/protocol/pb_lite/qor_login.pb.h"
#include "common/sdk/protocol/pb_lite/qor_media.pb.h"
#include "StillPicture.h"
#include "pattern.h"
#include "wire.h"

namespace devsim {

namespace {

// Sub_type numbers are unique only together with the message type. 20002 is an IDR request as a
// request but a video head as a notification; 20003 and 20006 are shared in the same way, and 1 is
// both login and kick-out. Check the type before comparing a sub_type.
constexpr uint32_t kRequest = 0;
constexpr uint32_t kResponse = 1;
constexpr uint32_t kNotification = 2;
constexpr uint64_t kLogin = 1;
constexpr uint64_t kPing = 5;
constexpr uint64_t kStreamInfo = 20001;
constexpr uint64_t kIdr = 20002;
constexpr uint64_t kMute = 20003;
constexpr uint64_t kMediaConnect = 20004;
constexpr uint64_t kChangeSize = 20006;
constexpr uint64_t kMediaDisconnect = 20007;
constexpr uint64_t kStreamReport = 20005;
constexpr uint64_t kStreamReportEcho = 20006;
constexpr uint64_t kVideoHead = 20002;
constexpr uint64_t kAudioHead = 20003;
constexpr uint64_t kKickOut = 1;
constexpr uint64_t kReportInfo = 9999;
constexpr uint64_t kGameConfig = 50001;
constexpr uint64_t kGameStart = 50003;
constexpr uint64_t kGameSave = 50005;
constexpr uint64_t kGameLoad = 50006;

// True only when the whole text is one number that fits T: "12" passes, while "12a", " 12", "+12"
// and an empty text fail, as does a minus sign for an unsigned T. When no digits are found or the
// number overflows, value keeps what it had, which callers use for their defaults.
template <typename T>
bool Number(const std::string& text, T& value)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// Monotonic milliseconds, not the time of day. The stream's timestamps come from here, so they
// compare only with clock readings taken on the same machine.
uint64_t NowMs() { return MonotonicNs() / 1000000; }

// The CPU time the calling thread has run, in ns: what the loop did itself, without the time the
// machine gave to others.
uint64_t ThreadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Takes up to four parts between dots. A missing part stays 0, so "2.10.3" gives 2, 10, 3 and 0.
// The whole text is kept as well, as the branch.
qor_protobuf::Version ParseVersion(const std::string& text)
{
    uint32_t parts[4] = {};
    std::istringstream in(text);
    std::string part;
    for (int i = 0; i < 4 && std::getline(in, part, '.'); ++i) {
        Number(part, parts[i]);
    }
    qor_protobuf::Version version;
    version.set_branch(text);
    version.set_major_code(parts[0]);
    version.set_minor_code(parts[1]);
    version.set_patch_code(parts[2]);
    version.set_build_code(parts[3]);
    return version;
}

// A complete answer payload by itself; Outcome fills in the same two fields where the common part
// sits inside a larger answer.
std::string CommonRes(int32_t code, const std::string& text)
{
    qor_protobuf::CommonRes res;
    res.set_code(static_cast<qor_protobuf::ErrorCode>(code));
    res.set_result(text);
    return res.SerializeAsString();
}

// The common part of an answer: success, or the refusal a script asked for.
void Outcome(qor_protobuf::CommonRes& common, int32_t code)
{
    common.set_code(static_cast<qor_protobuf::ErrorCode>(code));
    common.set_result(code == 0 ? "ok" : "refused");
}

// What the simulated phone has installed and shows.
constexpr const char* kLauncher = "com.android.launcher3";
constexpr const char* kPackages = "com.android.launcher3,com.android.settings,com.android.chrome";
constexpr const char* kActivity = "com.android.launcher3/.Launcher";

// Each frame is digested alone and from 0, not from kDigestSeed, so a program that recomputes a
// traced digest must start from 0 too.
uint64_t Digest(uint16_t type, const std::string& frame)
{
    return DigestFrame(0, type, reinterpret_cast<const uint8_t*>(frame.data()), static_cast<uint32_t>(frame.size()));
}

// The branch text is left out, so a version that carries nothing but a branch prints as 0.0.0.0.
std::string VersionText(const qor_protobuf::Version& v)
{
    return std::to_string(v.major_code()) + "." + std::to_string(v.minor_code()) + "." +
           std::to_string(v.patch_code()) + "." + std::to_string(v.build_code());
}

// The fields (" name=value ...") of a device command or an input event; "-" for one that does not
// parse, empty for a sub_type that is neither or has no payload.
std::string DecodeDeviceRequest(uint64_t sub_type, const std::string& payload)
{
    // Generic, because each case parses the same payload into a message type of its own.
    auto parse = [&](auto& message) { return message.ParseFromString(payload); };
    // to_string prints a bool as 0 or 1, an enum as its number and a float with six decimals, so
    // 0.5 becomes 0.500000.
    auto num = [](auto v) { return std::to_string(v); };
    // Device and input sub_types share one switch, which relies on their numbers being distinct:
    // two equal labels would not compile.
    switch (sub_type) {
    case qor_protobuf::DEVICE_TYPE_SENSOR_DATA: {
        qor_protobuf::SensorData m;
        return !parse(m) ? "-"
                         : " type=" + num(m.type()) + " x=" + num(m.x()) + " y=" + num(m.y()) + " z=" + num(m.z()) +
                               " accuracy=" + num(m.accuracy());
    }
    case qor_protobuf::DEVICE_TYPE_TRANSFER_FILE: {
        qor_protobuf::TransferFile m;
        // Texts are printed in hex so that a space or a line break inside one cannot break the
        // event line into false fields.
        return !parse(m) ? "-"
                         : " type=" + num(m.type()) + " url=" + ToHex(m.url()) + " file_name=" + ToHex(m.file_name()) +
                               " task_id=" + ToHex(m.task_id());
    }
    case qor_protobuf::DEVICE_TYPE_ADB_COMMAND: {
        qor_protobuf::AdbCommand m;
        return !parse(m) ? "-" : " command=" + ToHex(m.command());
    }
    case qor_protobuf::DEVICE_TYPE_GET_INSTALLED_PACKAGE: {
        qor_protobuf::GetInstalledPackage m;
        return !parse(m) ? "-" : " type=" + num(m.type());
    }
    case qor_protobuf::DEVICE_TYPE_SCREEN_CAP: {
        qor_protobuf::ScreenCap m;
        // A request without a size still prints both fields: an unset sub-message reads as its
        // default, with width and height 0.
        return !parse(m) ? "-"
                         : " format=" + num(m.format()) + " quality=" + num(m.quality()) +
                               " width=" + num(m.size().width()) + " height=" + num(m.size().height());
    }
    case qor_protobuf::DEVICE_TYPE_CAMERA_STREAM_INFO: {
        qor_protobuf::StreamVideoInfo m;
        return !parse(m) ? "-"
                         : " width=" + num(m.size().width()) + " height=" + num(m.size().height()) +
                               " type=" + num(m.type()) + " fps=" + num(m.fps()) + " codec=" + ToHex(m.codec());
    }
    case qor_protobuf::DEVICE_TYPE_RECORD_STREAM_INFO: {
        qor_protobuf::StreamAudioInfo m;
        return !parse(m) ? "-"
                         : " channels=" + num(m.channels()) + " sample_rate=" + num(m.sample_rate()) +
                               " samples=" + num(m.samples()) + " type=" + num(m.type()) +
                               " bits=" + num(m.bits_per_sample()) + " codec=" + ToHex(m.codec()) +
                               " layout=" + ToHex(m.channel_layout());
    }
    case qor_protobuf::DEVICE_TYPE_TOMBSTONES_OBSERVATION: {
        qor_protobuf::TombstonesObservation m;
        return !parse(m) ? "-" : " level=" + num(m.level());
    }
    case qor_protobuf::DEVICE_TYPE_SWITCH_SYSTEM_LOCALE: {
        qor_protobuf::SystemLocale m;
        return !parse(m) ? "-" : " sys_locale=" + ToHex(m.sys_locale());
    }
    case qor_protobuf::DEVICE_TYPE_QUERY_TRANSFILE: {
        qor_protobuf::QueryTransFileReq m;
        return !parse(m) ? "-" : " task_id=" + ToHex(m.task_id());
    }
    case qor_protobuf::INPUT_TYPE_TOUCH: {
        qor_protobuf::TouchEvent m;
        return !parse(m) ? "-" : " operation=" + num(m.operation()) + " timestamp=" + num(m.timestamp());
    }
    case qor_protobuf::INPUT_TYPE_TOUCH_MOVE: {
        qor_protobuf::MoveEventS m;
        if (!parse(m)) {
            return "-";
        }
        // moves=index:x:y:timestamp:sync,...
        std::string moves;
        // The comma goes in front of each entry but the first. No entry is ever empty, so an empty
        // string reliably means the first one.
        for (const auto& move : m.moves()) {
            moves += (moves.empty() ? "" : ",") + num(move.index()) + ":" + num(move.x()) + ":" + num(move.y()) +
                     ":" + num(move.timestamp()) + ":" + num(move.sync());
        }
        // The count stands beside the list so a reader can check that no entry was lost; a batch
        // without moves prints "count=0 moves=-".
        return " count=" + num(m.moves_size()) + " moves=" + (moves.empty() ? "-" : moves) +
               " timestamp=" + num(m.timestamp());
    }
    case qor_protobuf::INPUT_TYPE_FUNCTION_KEY: {
        qor_protobuf::FunctionKey m;
        return !parse(m) ? "-"
                         : " operation=" + num(m.operation()) + " code=" + num(m.code()) +
                               " sys_code=" + num(m.sys_code()) + " timestamp=" + num(m.timestamp());
    }
    case qor_protobuf::INPUT_TYPE_TEXT: {
        qor_protobuf::TextInput m;
        return !parse(m) ? "-" : " content=" + ToHex(m.content()) + " timestamp=" + num(m.timestamp());
    }
    case qor_protobuf::INPUT_TYPE_CLIP_DATA: {
        qor_protobuf::ClipData m;
        return !parse(m) ? "-" : " content=" + ToHex(m.content()) + " timestamp=" + num(m.timestamp());
    }
    case qor_protobuf::INPUT_TYPE_SWITCH_IME: {
        qor_protobuf::IME m;
        return !parse(m) ? "-" : " type=" + num(m.type()) + " name=" + ToHex(m.name());
    }
    case qor_protobuf::INPUT_TYPE_GAMEPAD_BUTTON: {
        qor_protobuf::GamepadButton m;
        return !parse(m) ? "-"
                         : " button=" + num(m.button()) + " pressed=" + num(m.pressed()) +
                               " player_id=" + num(m.player_id()) + " timestamp=" + num(m.timestamp());
    }
    case qor_protobuf::INPUT_TYPE_JOYSTICK_AXIS: {
        qor_protobuf::JoystickAxis m;
        return !parse(m) ? "-"
                         : " axis=" + num(m.axis()) + " value=" + num(m.value()) + " player_id=" + num(m.player_id()) +
                               " timestamp=" + num(m.timestamp());
    }
    case qor_protobuf::INPUT_TYPE_GAMEPAD_CONNECT: {
        qor_protobuf::GamepadConnect m;
        return !parse(m) ? "-" : " player_id=" + num(m.player_id()) + " timestamp=" + num(m.timestamp());
    }
    case qor_protobuf::INPUT_TYPE_GAMEPAD_DISCONNECT: {
        qor_protobuf::GamepadDisconnect m;
        return !parse(m) ? "-" : " player_id=" + num(m.player_id()) + " timestamp=" + num(m.timestamp());
    }
    default:
        // Empty differs from "-": it tells DecodeRequest that the sub_type is not known here and
        // that the later checks should be tried.
        return {};
    }
}

// The fields of a media-connect or stream-control request; "-" for one that does not parse, empty
// for another sub_type.
std::string DecodeMediaRequest(uint64_t sub_type, const std::string& payload)
{
    auto num = [](auto v) { return std::to_string(v); };
    switch (sub_type) {
    case kMediaConnect: {
        qor_protobuf::ConnectInfo m;
        if (!m.ParseFromString(payload)) {
            return "-";
        }
        const auto& media = m.media_info();
        std::string support;  // each entry in hex, comma-joined: empty entries stay visible
        // The comma depends on the position, not on whether the list is still empty as with the
        // touch moves, because an entry here may itself be an empty text and must not cost the
        // list a separator.
        for (int i = 0; i < media.video_support_size(); ++i) {
            support += (i == 0 ? "" : ",") + ToHex(media.video_support(i));
        }
        return " audio_type=" + num(media.audio_type()) + " video_type=" + num(media.video_type()) +
               " capture=" + num(media.capture_size().width()) + "x" + num(media.capture_size().height()) +
               " client=" + num(media.client_size().width()) + "x" + num(media.client_size().height()) +
               " fps=" + num(media.fps()) + " video_support=" + (support.empty() ? "-" : support) +
               " support_count=" + num(media.video_support_size()) + " silence=" + num(media.silence()) +
               " bitrate=" + num(media.bitrate());
    }
    case qor_protobuf::MEDIA_TYPE_SWITCH_VIDEO_QUALITY: {
        qor_protobuf::SwitchVideoQuality m;
        return !m.ParseFromString(payload) ? "-" : " bitrate=" + num(m.bitrate());
    }
    case kMute: {
        qor_protobuf::StreamMute m;
        return !m.ParseFromString(payload) ? "-" : " mute=" + num(m.mute());
    }
    case kChangeSize: {
        qor_protobuf::ChangeVideoSize m;
        return !m.ParseFromString(payload) ? "-"
                                           : " width=" + num(m.size().width()) + " height=" + num(m.size().height());
    }
    default:
        return {};
    }
}

// The fields of the requests a test checks field by field, as one event line ("event request
// sub_type=<n> ..."); texts in hex. Empty for the other requests, and for one that does not parse.
std::string DecodeRequest(uint64_t sub_type, const std::string& payload)
{
    std::string line = "event request sub_type=" + std::to_string(sub_type);
    if (sub_type == kLogin) {
        qor_protobuf::Login login;
        // A request that does not parse only loses its event line. OnMessage still goes on to
        // answer it.
        if (!login.ParseFromString(payload)) {
            return {};
        }
        return line + " app_key=" + ToHex(login.app_key()) + " user_id=" + ToHex(login.user_id()) +
               " token=" + ToHex(login.token()) + " device=" + std::to_string(login.device()) +
               " endpoint_id=" + ToHex(login.endpoint_id()) + " timestamp=" + std::to_string(login.timestamp()) +
               " protocol_version=" + VersionText(login.protocol_version()) +
               " has_version=" + (login.has_protocol_version() ? "1" : "0");
    }
    if (sub_type == kReportInfo) {
        qor_protobuf::ReportInfo report;
        if (!report.ParseFromString(payload)) {
            return {};
        }
        return line + " type=" + std::to_string(report.type()) + " message=" + ToHex(report.message());
    }
    // The range covers 50001 to 50003, so 50002, which has no constant here, is read as a GameInfo
    // too.
    if (sub_type >= kGameConfig && sub_type <= kGameStart) {
        qor_protobuf::GameInfo info;
        if (!info.ParseFromString(payload)) {
            return {};
        }
        return line + " game_id=" + std::to_string(info.game_id()) + " expiry_time=" + std::to_string(info.expiry_time()) +
               " game_name=" + ToHex(info.game_name()) + " end_time=" + std::to_string(info.end_time()) +
               " obs_name=" + ToHex(info.game_load().obs_name()) + " path=" + ToHex(info.game_load().path());
    }
    // The media decoder is asked before the device one. A "-" ends the search without a line, so a
    // garbled media request is not offered to the decoders that follow.
    if (const std::string media = DecodeMediaRequest(sub_type, payload); !media.empty()) {
        return media == "-" ? std::string() : line + media;
    }
    if (const std::string device = DecodeDeviceRequest(sub_type, payload); !device.empty()) {
        return device == "-" ? std::string() : line + device;
    }
    if (sub_type == kGameSave) {
        qor_protobuf::GameSave save;
        if (!save.ParseFromString(payload)) {
            return {};
        }
        return line + " save_type=" + std::to_string(save.save_type()) + " name=" + ToHex(save.name()) +
               " obs_name=" + ToHex(save.obs_name()) + " path=" + ToHex(save.path()) +
               " cover_save_id=" + std::to_string(save.cover_save_id()) + " token=" + ToHex(save.token());
    }
    if (sub_type == kGameLoad) {
        qor_protobuf::GameSaveLoad load;
        if (!load.ParseFromString(payload)) {
            return {};
        }
        return line + " obs_name=" + ToHex(load.obs_name()) + " path=" + ToHex(load.path());
    }
    return {};
}

// Any value other than the media and business links is reported as ws, so a new kind of link needs
// its own case here.
const char* LinkName(int link) { return link == kLinkMedia ? "media" : link == kLinkBusiness ? "bs" : "ws"; }

}  // namespace

// Wraps the payload in a CommonMessage, which then goes one of three ways: into held_ if it is a
// response whose sub_type is on hold, into the delay queue if it may be delayed and a delay is
// set, or straight out. The hold is checked first, so a held answer is not delayed as well once it
// is released.
void Device::SendMessage(Channel& peer, uint32_t type, uint32_t seq, uint64_t sub_type, const std::string& payload,
                         bool delayed)
{
    qor_protobuf::CommonMessage message;
    message.set_type(type);
    message.set_seq(seq);
    message.set_sub_type(sub_type);
    message.set_payload(payload);
    // Only responses are held. The numbers overlap, so a hold on 20002 keeps back the answers to
    // IDR requests but must let the video heads pass.
    if (type == kResponse) {
        // The presence of an entry is what switches the hold on; its list may still be empty. The
        // due time of 0 is not used, because only a release sends these.
        if (const auto it = held_.find(sub_type); it != held_.end()) {
            it->second.push_back(Delayed{0, peer.Id(), message.SerializeAsString()});
            host_.Emit("event held sub_type=" + std::to_string(sub_type) + " conv=" + std::to_string(peer.Conv()));
            return;
        }
    }
    if (delayed && delay_ms_ != 0) {
        // A delay of 250 ms adds 250,000,000 ns. Entries are appended and Tick sends from the
        // front, so queued answers keep their order even if the delay is shortened to another
        // non-zero value in between.
        delayed_.push_back(Delayed{MonotonicNs() + delay_ms_ * 1000000ull, peer.Id(), message.SerializeAsString()});
        return;
    }
    peer.SendFrame(kFrameMessage, message.SerializeAsString());
}

// Repeats the request's seq and sub_type, by which the client can match the answer to its request.
// Answers sent this way are subject to the delay setting, unlike the stream's notifications.
void Device::Reply(Channel& peer, uint32_t seq, uint64_t sub_type, const std::string& payload)
{
    SendMessage(peer, kResponse, seq, sub_type, payload, true);
}

// A refusal uses the same message type as a success, so the client parses both alike. The request
// is read only where the answer quotes from it, and the parse result is not checked: a request
// that does not parse is still answered, with whatever fields could be read.
std::string Device::DefaultAnswer(uint64_t sub_type, const std::string& request, int32_t code) const
{
    // Each query is answered with its own message (a bare CommonRes is no such message); a
    // command whose answer is not read by the client, or is read as a CommonRes, gets one.
    switch (sub_type) {
    case kLogin: {
        qor_protobuf::LoginRes res;
        Outcome(*res.mutable_common(), code);
        *res.mutable_pb_ver() = ParseVersion(host_.Version());
        return res.SerializeAsString();
    }
    case kPing:
        // Returned without being parsed, so the echo equals the ping byte for byte, fill included.
        // The code has no place in it.
        return request;
    case kGameSave: {
        qor_protobuf::GameSave save;
        save.ParseFromString(request);
        qor_protobuf::GameSaveRes res;
        Outcome(*res.mutable_common(), code);
        res.set_str_result("saved " + save.name());
        return res.SerializeAsString();
    }
    case kGameLoad: {
        qor_protobuf::GameSaveLoad load;
        load.ParseFromString(request);
        qor_protobuf::GameSaveLoadRes res;
        Outcome(*res.mutable_common(), code);
        res.set_str_result("loaded " + load.path());
        return res.SerializeAsString();
    }
    case qor_protobuf::DEVICE_TYPE_SCREEN_CAP:
        // OnMessage encodes plain ok screenshots in the background, so this is reached for a held
        // answer or a scripted code of 0. The encode then runs on the caller's thread, and a
        // failure shows only as code 1 in the answer.
        if (code == 0) {
            return ScreenshotAnswer(ScreenshotOf(request)).first;
        }
        {
            qor_protobuf::ScreenCapRes res;
            Outcome(*res.mutable_common(), code);
            return res.SerializeAsString();
        }
    case qor_protobuf::DEVICE_TYPE_GET_INSTALLED_PACKAGE: {
        qor_protobuf::GetInstalledPackage ask;
        ask.ParseFromString(request);
        qor_protobuf::GetInstalledPackageRes res;
        Outcome(*res.mutable_common(), code);
        res.set_type(ask.type());
        // Only ACTIVITY gets the launcher's activity; every other type gets the comma-joined
        // package list.
        res.set_content(ask.type() == qor_protobuf::ACTIVITY ? kActivity : kPackages);
        return res.SerializeAsString();
    }
    case qor_protobuf::DEVICE_TYPE_RESOURCE_DETAIL: {
        qor_protobuf::ResourceDetailRes res;
        Outcome(*res.mutable_common(), code);
        // Fixed figures, whatever the machine is doing, so a test can compare them. The 0.5 here
        // and the 53.25 of the disk query have exact float values and survive the trip unchanged.
        res.set_memory_total(4096);
        res.set_memory_used(1536);
        res.set_disk_total(65536);
        res.set_disk_used(12288);
        res.set_disk_iowait(0.5f);
        return res.SerializeAsString();
    }
    case qor_protobuf::DEVICE_TYPE_QUERY_DISK: {
        qor_protobuf::QueryDiskRes res;
        Outcome(*res.mutable_common(), code);
        res.set_alarm(false);
        res.set_available(53.25f);
        return res.SerializeAsString();
    }
    case qor_protobuf::DEVICE_TYPE_QUEUE_SCREEN: {
        // The screen the stream shows, at the size the device streams it.
        qor_protobuf::QueryScreenRes res;
        Outcome(*res.mutable_common(), code);
        // These hold the size last asked for. After a size change the running encoder takes it
        // over only with its next picture, so for a moment the answer can be ahead of the stream.
        res.mutable_screen()->set_screen_width(static_cast<uint32_t>(width_));
        res.mutable_screen()->set_screen_height(static_cast<uint32_t>(height_));
        return res.SerializeAsString();
    }
    case qor_protobuf::DEVICE_TYPE_GET_ACTIVE_PACKAGE: {
        qor_protobuf::ActivePackage res;  // carries no CommonRes: a refusal names no package
        if (code == 0) {
            res.set_package_name(kLauncher);
        }
        return res.SerializeAsString();
    }
    case qor_protobuf::DEVICE_TYPE_QUERY_TRANSFILE: {
        // The simulator downloads nothing: every task it is asked about has finished.
        qor_protobuf::QueryTransFileRes res;
        Outcome(*res.mutable_common(), code);
        res.set_state(qor_protobuf::kSuccess);
        res.set_download_percent(100.0);
        return res.SerializeAsString();
    }
    case qor_protobuf::INPUT_TYPE_QUERY_IME: {
        qor_protobuf::QueryImeResponse res;
        Outcome(*res.mutable_common(), code);
        res.mutable_status()->set_package(kLauncher);
        return res.SerializeAsString();
    }
    default:
        // IDR, mute, size change, media connect and disconnect are answered here as well; what
        // they do to the stream happens in OnMessage. A sub_type nobody knows also gets an ok.
        return CommonRes(code, code == 0 ? "ok" : "refused");
    }
}

// Copies everything an encode needs on the loop's thread, so that ScreenshotAnswer can run on
// another one without reading members that may change meanwhile.
Device::Shot Device::ScreenshotOf(const std::string& request) const
{
    // The picture last drawn, at the size the device streams, in the format asked for (JPEG,
    // WebP or PNG; an unknown format is answered in JPEG, the request's default).
    qor_protobuf::ScreenCap ask;
    const bool parsed = ask.ParseFromString(request);
    Shot shot;
    // 2 to 100 is taken as given. Anything else, such as an unset 0 or a 1, becomes 100, and so
    // does the quality of a request that does not parse.
    shot.quality = parsed && ask.quality() >= 2 && ask.quality() <= 100 ? ask.quality() : 100;
    shot.format = qor_protobuf::CAP_JPEG;
    if (parsed && (ask.format() == qor_protobuf::CAP_WEBP || ask.format() == qor_protobuf::CAP_PNG)) {
        shot.format = ask.format();
    }
    // nextIndex is the picture still to come, so a next index of 8 means that 7 is shown. While a
    // picture is being encoded video_ is empty, and next_picture_, already set one past that
    // picture, stands in for it. A next index of 0 would give -1, which max turns into 0.
    shot.index = std::max((video_ ? video_->nextIndex() : next_picture_) - 1, 0);
    shot.width = width_;
    shot.height = height_;
    shot.rotation = rotation_;
    if (has_marker_) {
        shot.marker = std::make_pair(double{marker_x_}, double{marker_y_});
    }
    return shot;
}

// Returns the answer's payload and an error text, empty on success. An encoder's exception becomes
// an answer with code 1, so the client is not left waiting. Since this may run on a worker thread
// it emits no event itself: SendShots does that from the text, on the loop's thread.
std::pair<std::string, std::string> Device::ScreenshotAnswer(const Shot& shot)
{
    qor_protobuf::ScreenCapRes res;
    try {
        // The format value is cast straight across, so both enums must number JPEG, WebP and PNG
        // alike.
        const auto image = media_gen::StillPicture::Encode(static_cast<media_gen::StillPicture::Format>(shot.format),
                                                           shot.index, shot.width, shot.height, shot.quality, shot.marker);
        res.set_content(std::string(image.begin(), image.end()));
    } catch (const std::exception& e) {
        res.mutable_common()->set_code(static_cast<qor_protobuf::ErrorCode>(1));
        res.mutable_common()->set_result("screenshot failed");
        return {res.SerializeAsString(), e.what()};
    }
    Outcome(*res.mutable_common(), 0);
    res.set_format(static_cast<qor_protobuf::CaptureFormat>(shot.format));
    res.set_rotation(static_cast<qor_protobuf::DeviceRotation>(shot.rotation));
    return {res.SerializeAsString(), std::string()};
}

// Sends the screenshots that are ready, from the front, and stops at the first unfinished one even
// if a later one is done, so the answers leave in the order of the requests. Waiting for zero
// seconds only asks for the state and does not block.
void Device::SendShots()
{
    while (!shots_.empty() && shots_.front().answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        PendingShot shot = std::move(shots_.front());
        shots_.pop_front();
        const auto [payload, error] = shot.answer.get();
        if (!error.empty()) {
            host_.Emit("event media-error " + error);
        }
        // The client may have gone while its picture was encoded; the answer is then dropped.
        // Otherwise it passes through Reply, so a hold or delay applies to it as to other answers.
        if (Channel* peer = host_.FindChannel(shot.channel)) {
            Reply(*peer, shot.seq, shot.sub_type, payload);
        }
    }
}

// Goes through fixed steps: log the message, take in stream reports and uplink heads, decode a
// request into an event, pick its answer mode, build the payload, apply the effect on the stream,
// reply. Each early return skips the steps after it, so a silent or dropped request never reaches
// the stream's state.
void Device::OnMessage(Channel& peer, const uint8_t* data, uint32_t length)
{
    qor_protobuf::CommonMessage message;
    if (!message.ParseFromArray(data, static_cast<int>(length))) {
        host_.Emit("event msg-garbled conv=" + std::to_string(peer.Conv()) + " len=" + std::to_string(length));
        return;
    }
    const uint64_t sub_type = message.sub_type();
    std::string line = "event msg link=" + std::string(LinkName(peer.Link())) + " conv=" + std::to_string(peer.Conv()) +
                       " seq=" + std::to_string(message.seq()) + " type=" + std::to_string(message.type()) +
                       " sub_type=" + std::to_string(sub_type) + " len=" + std::to_string(message.payload().size());
    if (message.type() == kRequest && sub_type == kPing) {
        qor_protobuf::LoginPing ping;
        if (ping.ParseFromString(message.payload())) {
            // npos means that no byte other than 0 was found, so a ping with an empty fill also
            // reports zeros=1.
            const bool zeros = ping.playload().find_first_not_of('\0') == std::string::npos;
            line += " ping_seq=" + std::to_string(ping.seq()) + " mtu=" + std::to_string(ping.mtu()) +
                    " fill=" + std::to_string(ping.playload().size()) + " zeros=" + (zeros ? "1" : "0");
        }
    }
    host_.Emit(line);
    if (message.type() == kNotification && sub_type == kStreamReport) {
        OnStreamReport(peer, message.payload());
    }
    // The client's camera and microphone: a head, then the raw frame as a unit of its own.
    if (message.type() == kNotification && sub_type == kVideoHead) {
        qor_protobuf::StreamVideoHead head;
        if (head.ParseFromString(message.payload())) {
            // Heads are counted here and frames in OnMedia, so the uplink command can show a head
            // whose frame did not arrive.
            ++camera_.heads;
            host_.Emit("event uplink kind=camera timestamp=" + std::to_string(head.timestamp()) +
                       " during=" + std::to_string(head.during()) + " idr=" + std::to_string(head.idr()) +
                       " rotation=" + std::to_string(head.rotation()) + " len=" + std::to_string(head.len()));
        }
    } else if (message.type() == kNotification && sub_type == kAudioHead) {
        qor_protobuf::StreamAudioHead head;
        if (head.ParseFromString(message.payload())) {
            ++mic_.heads;
            host_.Emit("event uplink kind=mic timestamp=" + std::to_string(head.timestamp()) +
                       " during=" + std::to_string(head.during()) + " len=" + std::to_string(head.len()));
        }
    }
    // From here on the numbers are read as requests: 20002 now means kIdr and no longer a video
    // head.
    if (message.type() != kRequest) {
        return;
    }
    if (const std::string decoded = DecodeRequest(sub_type, message.payload()); !decoded.empty()) {
        // rx_ns: when it was decoded (CLOCK_MONOTONIC), for a sender on this machine to time it.
        host_.Emit(decoded + " link=" + LinkName(peer.Link()) + " seq=" + std::to_string(message.seq()) +
                   " rx_ns=" + std::to_string(MonotonicNs()));
    }
    // Done before the answer mode is looked at, so the marker moves even when the script keeps
    // silent or drops the connection.
    if (sub_type == qor_protobuf::INPUT_TYPE_TOUCH_MOVE) {
        OnTouchMove(message.payload());
    }
    const Answer* answer = nullptr;
    if (sub_type == kLogin) {
        // A media-login setting replaces login_ on the media link alone. Without one, login_
        // covers all links. Login has its own settings, so an entry for it in answers_ is not
        // consulted.
        answer = media_login_ && peer.Link() == kLinkMedia ? media_login_.get() : &login_;
    } else if (const auto it = answers_.find(sub_type); it != answers_.end()) {
        answer = &it->second;
    }
    // A sub_type without a script is treated as ok. answer is then null, so later uses must either
    // test it or follow from a mode that only a script can set, as code does.
    const Mode mode = answer ? answer->mode : Mode::kOk;
    if (mode == Mode::kSilent) {
        return;
    }
    if (mode == Mode::kDropped) {
        // Emitted before the drop because it needs the link and conv of peer, which is not touched
        // again afterwards.
        host_.Emit("event dropped link=" + std::string(LinkName(peer.Link())) + " conv=" + std::to_string(peer.Conv()) +
                   " sub_type=" + std::to_string(sub_type));
        host_.Drop(peer);
        return;
    }
    std::string payload;
    if (mode == Mode::kGarble) {
        payload = std::string("\xff\xff\xff\xff\x0f", 5);  // no message parses this
    } else if (mode == Mode::kEmpty) {
        // An answer without a payload.
    } else if (answer && !answer->payload.empty()) {
        // A scripted payload goes out exactly as given. It comes before the default and before a
        // code, so "code 5" with a payload sends the payload without putting the 5 into it. Garble
        // and empty are checked earlier and ignore it.
        payload = answer->payload;
    } else if (sub_type == qor_protobuf::DEVICE_TYPE_SCREEN_CAP && (mode == Mode::kOk || mode == Mode::kEcho)) {
        // Encoded beside the loop: the picture takes tens of milliseconds (90 on a busy machine),
        // which the stream's audio packets, sent from this loop, would wait for, late by more than
        // a player's cushion holds. A device takes its screenshots beside its stream.
        shots_.push_back(PendingShot{std::async(std::launch::async, &Device::ScreenshotAnswer, ScreenshotOf(message.payload())),
                                     peer.Id(), message.seq(), sub_type});
        // Nothing has been answered yet: SendShots replies once the future is ready, using the
        // channel id, seq and sub_type stored with it.
        return;
    } else if (mode == Mode::kCode && sub_type == kPing) {
        // A ping's echo has no outcome of its own to carry a code: a bare CommonRes, no echo.
        payload = CommonRes(answer->code, answer->code == 0 ? "ok" : "refused");
    } else {
        // Only code mode passes a code; ok, echo and held all build the success answer.
        payload = DefaultAnswer(sub_type, message.payload(), mode == Mode::kCode ? answer->code : 0);
    }
    // What the request asks of the stream takes effect before the answer leaves.
    if (mode == Mode::kOk || mode == Mode::kEcho) {
        // Reached in ok and echo modes only. A refused, garbled, empty or held request gets its
        // answer but leaves the stream as it was, and so does a scripted code of 0.
        if (sub_type == kIdr) {
            // Only a flag: the next picture handed to the encoder is made a key frame. Several
            // requests before that cost one key frame, while one that comes during an encode
            // applies to the picture after it.
            want_idr_ = true;
        } else if (sub_type == kMute) {
            qor_protobuf::StreamMute mute;
            if (mute.ParseFromString(message.payload())) {
                muted_ = mute.mute();
                // Frames stamped up to at_ms went out before the change; a later one follows it on
                // the same ordered link, so a reader knows when the last of the old ones has arrived.
                host_.Emit("event muted mute=" + std::string(muted_ ? "1" : "0") + " at_ms=" + std::to_string(NowMs()));
            }
        } else if (sub_type == kChangeSize) {
            qor_protobuf::ChangeVideoSize size;
            if (size.ParseFromString(message.payload()) && size.size().width() > 0 && size.size().height() > 0) {
                // A size with a 0 in it is ignored without changing the answer. The encoder is not
                // reopened here, since it may be away encoding; StreamTick does that before the
                // next picture and announces the new size.
                width_ = size.size().width();
                height_ = size.size().height();
                resize_ = true;
            }
        } else if (sub_type == kMediaDisconnect && stream_channel_ == peer.Id()) {
            // Only the connection that carries the stream can end it. 0 stands for no stream; the
            // next Tick then collects a picture that is still being encoded.
            stream_channel_ = 0;
        }
    }
    if (mode == Mode::kHeld) {
        qor_protobuf::CommonMessage held;
        held.set_type(kResponse);
        held.set_seq(message.seq());
        held.set_sub_type(sub_type);
        held.set_payload(payload);
        // This creates the hold entry if there is none. Later answers of this sub_type are
        // therefore held in SendMessage too, even after their mode is set back to ok, until a
        // release removes the entry.
        held_[sub_type].push_back(Delayed{0, peer.Id(), held.SerializeAsString()});
        return;
    }
    // Without a delay, the answer to a media connect leaves before StartStream sends the stream
    // info. With one, the info comes first, since notifications are not delayed.
    Reply(peer, message.seq(), sub_type, payload);
    // The business link gets its answer but no stream; media frames go to the media and ws links
    // only.
    if (sub_type == kMediaConnect && (mode == Mode::kOk || mode == Mode::kEcho) && peer.Link() != kLinkBusiness) {
        StartStream(peer);
    }
}

// Built from the settings, not read from an encoder, so a size change must have reached width_ and
// height_ before this is sent. Both halves are filled in every case: codec none is described as
// h264, and audio that is off as 20 ms. samples counts one channel, 48 * 60 = 2880 for 60 ms.
std::string Device::StreamInfoPayload() const
{
    qor_protobuf::StreamInfo info;
    auto* video = info.mutable_video();
    video->mutable_size()->set_width(width_);
    video->mutable_size()->set_height(height_);
    video->mutable_original_size()->set_width(width_);
    video->mutable_original_size()->set_height(height_);
    video->set_type(codec_ == VideoCodec::kHevc ? qor_protobuf::H265 : qor_protobuf::H264);
    video->set_fps(fps_);
    video->set_codec(codec_ == VideoCodec::kHevc ? "hevc" : "h264");
    auto* audio = info.mutable_audio();
    audio->set_channels(2);
    audio->set_sample_rate(48000);
    audio->set_samples(48 * (audio_ms_ ? audio_ms_ : 20));
    audio->set_type(qor_protobuf::Opus);
    audio->set_bits_per_sample(16);
    audio->set_codec("opus");
    audio->set_channel_layout("stereo");
    return info.SerializeAsString();
}

namespace {

// The generators throw when an encoder is missing or refuses the settings; the device reports
// that as a media-error event and carries on without the stream.
template <typename Generator, typename Config>
std::unique_ptr<Generator> OpenGenerator(const Config& config, std::string& error)
{
    try {
        return std::make_unique<Generator>(config);
    } catch (const std::exception& e) {
        error = e.what();
        return nullptr;
    }
}

}  // namespace

// Replaces the encoder with one for the present settings. Codec none succeeds and leaves no
// encoder; a failed open returns false with video_ empty and the reason in error.
bool Device::OpenVideo(std::string& error)
{
    // Counted for codec none and for a failed open too. SendEncoded compares it with the number
    // stored at the hand-over, which is how a picture from a replaced encoder is recognised and
    // discarded.
    ++encoders_opened_;
    if (video_) {
        // The new encoder goes on from the old one's count, so picture indexes do not start over.
        // If the old one is away encoding, video_ is empty and next_picture_ already has the right
        // number from the hand-over.
        next_picture_ = video_->nextIndex();
        video_.reset();
    }
    if (codec_ == VideoCodec::kNone) {
        return true;
    }
    media_gen::VideoConfig config;
    config.codec = codec_ == VideoCodec::kHevc ? media_gen::VideoCodec::HEVC : media_gen::VideoCodec::H264;
    config.width = width_;
    config.height = height_;
    config.fps = fps_;
    config.gop = 100000;  // key frames on request only (and the first)
    config.slices = slices_;
    config.bitrate_kbps = bitrate_kbps_;
    config.first_index = next_picture_;
    video_ = OpenGenerator<media_gen::VideoGenerator>(config, error);
    return video_ != nullptr;
}

bool Device::OpenAudio(std::string& error)
{
    // A generator with the right frame length is kept across streams: 20 ms matches 960 samples.
    // After a change to 60 ms it no longer matches, and a new one is opened.
    if (audio_ms_ == 0 || (audio_ && audio_->samplesPerFrame() == 48 * audio_ms_)) {
        return true;
    }
    media_gen::AudioConfig config;
    config.frame_ms = audio_ms_;
    audio_ = OpenGenerator<media_gen::OpusGenerator>(config, error);
    return audio_ != nullptr;
}

// Makes this connection the receiver of the stream. There is one stream at a time, so a newer
// connection takes it over from the one before. If an encoder does not open, an event reports it
// and stream_channel_ keeps its value.
void Device::StartStream(Channel& peer)
{
    std::string error;
    if (!OpenVideo(error) || !OpenAudio(error)) {
        host_.Emit("event media-error " + error);
        return;
    }
    // Goes out before the first frame, because it names the codec, size and audio format the
    // frames are in.
    SendMessage(peer, kNotification, notify_seq_++, kStreamInfo, StreamInfoPayload(), false);
    stream_channel_ = peer.Id();
    video_sent_ = 0;
    // A new receiver has none of the earlier pictures, so its first one must decode alone. A
    // waiting resize is cleared because OpenVideo has just used the new size.
    want_idr_ = true;
    resize_ = false;
    // Picture and sound start from the same instant, so both are due at once and run on a common
    // clock.
    next_video_ns_ = next_audio_ns_ = MonotonicNs();
    host_.Emit("event media-start conv=" + std::to_string(peer.Conv()));
}

// Looked up by id at each use, so no pointer to a closed connection is kept. Null without a stream
// or when the connection has gone.
Channel* Device::StreamChannel() { return stream_channel_ ? host_.FindChannel(stream_channel_) : nullptr; }

void Device::SendStreamFrame(Channel& peer, uint16_t type, const std::string& payload, bool key)
{
    if (type == kFrameVideo) {
        qor_protobuf::StreamVideoHead head;
        head.set_timestamp(static_cast<int64_t>(NowMs()));
        head.set_during(1000 / (fps_ > 0 ? fps_ : 30));
        head.set_idr(key);
        head.set_len(static_cast<int64_t>(payload.size()));
        SendMessage(peer, kNotification, notify_seq_++, kVideoHead, head.SerializeAsString(), false);
    } else {
        qor_protobuf::StreamAudioHead head;
        head.set_timestamp(static_cast<int64_t>(NowMs()));
        head.set_during(audio_ms_);
        head.set_len(static_cast<int64_t>(payload.size()));
        SendMessage(peer, kNotification, notify_seq_++, kAudioHead, head.SerializeAsString(), false);
    }
    peer.SendFrame(type, payload);
}

// Runs on a worker thread and owns the encoder meanwhile, which keeps the loop from touching it.
// The encoder comes back inside the result, after a failure too, because SendEncoded still reads
// its index.
Device::Encoded Device::Encode(std::unique_ptr<media_gen::VideoGenerator> encoder)
{
    Encoded done;
    try {
        done.frame = encoder->Next();
    } catch (const std::exception& e) {
        done.error = e.what();
    }
    done.encoder = std::move(encoder);
    return done;
}

// Collects the picture being encoded once it is done, and returns at once while it is not. A null
// peer means there is no stream: the encoder is taken back and the picture dropped.
void Device::SendEncoded(Channel* peer)
{
    if (!encoding_ || encoding_->encoded.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        return;
    }
    // Moved out and cleared before any check, so that each return below leaves the slot free for
    // the next hand-over.
    PendingFrame pending = std::move(*encoding_);
    encoding_.reset();
    Encoded done = pending.encoded.get();
    if (pending.encoder != encoders_opened_) {
        return;  // a new stream or size replaced the encoder: the frame goes with the old one
    }
    if (!done.error.empty()) {
        host_.Emit("event media-error " + done.error);
        // The failed encoder is not put back. video_ stays empty and no picture is encoded until
        // OpenVideo runs again, for a new stream or a new size, and continues from this index.
        next_picture_ = done.encoder->nextIndex();
        return;
    }
    // Taken back before the checks below, since dropping a picture must not lose the encoder with
    // it.
    video_ = std::move(done.encoder);
    if (peer == nullptr || video_held_) {
        want_idr_ = true;  // the next frame may not refer to this one
        return;
    }
    // The encoder gave nothing for this picture, so there is neither head nor frame, and it does
    // not count towards the frame limit.
    if (done.frame.annexb.empty()) {
        return;
    }
    const std::string unit(done.frame.annexb.begin(), done.frame.annexb.end());
    qor_protobuf::StreamVideoHead head;
    head.set_timestamp(static_cast<int64_t>(NowMs()));
    // The duration and rotation were stored at the hand-over, so they belong to this picture even
    // if a command changed them during the encode. The timestamp is the moment of sending.
    head.set_during(pending.during);
    head.set_idr(done.frame.key);
    head.set_rotation(static_cast<qor_protobuf::DeviceRotation>(pending.rotation));
    head.set_len(static_cast<int64_t>(unit.size()));
    // The head announces the size of the very next unit, so nothing else may be sent to this peer
    // between the two calls.
    SendMessage(*peer, kNotification, notify_seq_++, kVideoHead, head.SerializeAsString(), false);
    peer->SendFrame(kFrameVideo, unit);
    ++video_sent_;
    if (trace_frames_) {
        host_.Emit("event video index=" + std::to_string(done.frame.index) + " key=" + (done.frame.key ? "1" : "0") +
                   " len=" + std::to_string(unit.size()) + " w=" + std::to_string(pending.width) +
                   " ts=" + std::to_string(head.timestamp()) + " during=" + std::to_string(head.during()) +
                   " rotation=" + std::to_string(pending.rotation) +
                   " digest=" + std::to_string(Digest(kFrameVideo, unit)));
    }
}

bool Device::MoreVideo() const
{
    // A limit of 3 lets pictures through while 0, 1 or 2 have been sent. One still being encoded
    // is not counted, but StreamTick hands over no other until that one has been collected, so the
    // limit is not passed.
    return codec_ != VideoCodec::kNone && (frame_limit_ == 0 || video_sent_ < frame_limit_);
}

// One turn of the running stream: a due audio packet, then the picture finished since the last
// turn, then the hand-over of the next. The finished picture has to be collected before the
// hand-over, because it brings back the encoder that the next one needs.
void Device::StreamTick(uint64_t now_ns)
{
    Channel* peer = StreamChannel();
    if (peer == nullptr) {
        // Tick looks at the id again after this call, so the encoder of a lost connection is
        // collected from the same turn on.
        stream_channel_ = 0;
        return;
    }
    // The sound first, and never behind a picture's encode: a device encodes its video in hardware
    // beside its sound. Encoded on this loop, a 720x1280 picture held the packet that fell due with
    // it (every 100 ms at 30 fps and 20 ms packets) 5 to 14 ms, which a player takes for jitter: it
    // raises its cushion, and trims it again with a click.
    if (audio_ms_ != 0 && now_ns >= next_audio_ns_) {
        // The due time is kept before it moves on, and the clock is read before the packet is
        // encoded, so late_us shows how late the loop came and not how long the encoding took.
        const uint64_t due_ns = next_audio_ns_;
        const uint64_t taken_ns = MonotonicNs();
        // Counted from the old due time and not from now, so lateness does not add up: a packet
        // due at 100 ms and taken at 103 is followed by one due at 120. After a stall the missed
        // packets go out one per turn.
        next_audio_ns_ += static_cast<uint64_t>(audio_ms_) * 1000000ull;
        // Muting stops the packets but not their schedule, so sound returns on the same time grid.
        // The generator is not advanced meanwhile.
        if (!muted_ && audio_) {
            const std::vector<uint8_t> packet = audio_->Next().data;
            const std::string frame(packet.begin(), packet.end());
            qor_protobuf::StreamAudioHead head;
            head.set_timestamp(static_cast<int64_t>(NowMs()));
            head.set_during(audio_ms_);
            head.set_len(static_cast<int64_t>(frame.size()));
            SendMessage(*peer, kNotification, notify_seq_++, kAudioHead, head.SerializeAsString(), false);
            peer->SendFrame(kFrameAudio, frame);
            if (trace_frames_) {
                host_.Emit("event audio len=" + std::to_string(frame.size()) + " ts=" + std::to_string(head.timestamp()) +
                           " during=" + std::to_string(head.during()) +
                           " digest=" + std::to_string(Digest(kFrameAudio, frame)) +
                           " late_us=" + std::to_string((taken_ns - due_ns) / 1000) +
                           " held_us=" + std::to_string(HeldNs(due_ns) / 1000));
            }
        }
    }
    SendEncoded(peer);
    if (MoreVideo() && now_ns >= next_video_ns_) {
        // Also counted from the due time: 30 fps adds 33,333,333 ns. It moves on even when the
        // picture is held or dropped below, which is what keeps a slow encoder from building a
        // backlog.
        next_video_ns_ += 1000000000ull / static_cast<uint64_t>(fps_ > 0 ? fps_ : 30);
        std::string error;
        if (video_held_) {
            want_idr_ = true;  // the stream resumes with a picture that decodes on its own
        } else if (encoding_) {
            // The encoder is behind: this picture is dropped, as a device's encoder drops one, and
            // the next comes on time rather than after a backlog.
        } else {
            // Done here because no encode is running at this point. The new stream info is sent
            // before the first picture of the new size, and that picture is made a key frame since
            // the new encoder has no earlier one to refer to.
            if (resize_) {
                resize_ = false;
                want_idr_ = true;
                if (!OpenVideo(error)) {
                    host_.Emit("event media-error " + error);
                }
                SendMessage(*peer, kNotification, notify_seq_++, kStreamInfo, StreamInfoPayload(), false);
            }
            if (video_) {
                // Both clocks are read around the hand-over alone. HeldNs uses them to tell how
                // long it kept an audio packet waiting.
                const uint64_t begin_ns = MonotonicNs();
                const uint64_t begin_cpu_ns = ThreadCpuNs();
                if (want_idr_) {
                    video_->ForceKeyFrame();
                }
                want_idr_ = false;
                // Given again for every picture, so an encoder that was just opened has the marker
                // too.
                if (has_marker_) {
                    video_->SetMarker(marker_x_, marker_y_);
                }
                // Must be set while video_ is still here. Until the encoder returns, ScreenshotOf
                // and OpenVideo take the count from this: with picture 41 going out it is 42.
                next_picture_ = video_->nextIndex() + 1;
                // The move leaves video_ empty and encoding_ set, which together mean that the
                // encoder is away. Width, rotation and duration are stored now because commands
                // may change them before the picture is sent; at 30 fps the duration is 33 ms.
                encoding_ = PendingFrame{std::async(std::launch::async, &Device::Encode, std::move(video_)),
                                         encoders_opened_, width_, rotation_, 1000 / (fps_ > 0 ? fps_ : 30)};
                handover_ = Handover{begin_ns, MonotonicNs(), ThreadCpuNs() - begin_cpu_ns};
            }
        }
    }
}

// Only the last hand-over can have run after the packet fell due: a packet is taken up by the
// first turn whose time has reached its due time, so it fell due after the turn before began. Of
// that hand-over, the part after the due time counts, and no more than the loop thread ran in it.
uint64_t Device::HeldNs(uint64_t due_ns) const
{
    // The hand-over was over before the packet fell due, so it cannot have held it.
    if (handover_.end_ns <= due_ns) {
        return 0;
    }
    // A hand-over from 10 to 16 ms overlaps a packet due at 12 ms by 4 ms. If the thread ran only
    // 3 ms of CPU time in it, the result is 3 ms.
    return std::min(handover_.end_ns - std::max(handover_.begin_ns, due_ns), handover_.cpu_ns);
}

// Does all work that has fallen due and returns the time of the next wanted call, on the monotonic
// clock that now_ns comes from. UINT64_MAX means nothing is waiting. A call before that time does
// no harm, since each part checks its own due time.
uint64_t Device::Tick(uint64_t now_ns)
{
    // Stops at the first answer that is not yet due, so those behind it wait even if their own
    // time has come. An answer whose connection has closed is dropped.
    while (!delayed_.empty() && delayed_.front().due_ns <= now_ns) {
        if (Channel* peer = host_.FindChannel(delayed_.front().channel)) {
            peer->SendFrame(kFrameMessage, delayed_.front().frame_payload);
        }
        delayed_.pop_front();
    }
    SendShots();
    uint64_t wake = delayed_.empty() ? UINT64_MAX : delayed_.front().due_ns;
    if (!shots_.empty()) {
        // A finished future does not wake the loop, so it looks again every 2 ms while a
        // screenshot is in work.
        wake = std::min<uint64_t>(wake, now_ns + 2000000);  // a screenshot being encoded
    }
    if (stream_channel_ != 0) {
        StreamTick(now_ns);
    }
    // Tested anew and not with an else, because StreamTick clears the id when it finds the
    // connection gone.
    if (stream_channel_ == 0) {
        SendEncoded(nullptr);  // of a stream that ended
    } else {
        if (MoreVideo()) {
            // A due time already in the past makes the caller come back at once, which is how
            // missed turns are caught up.
            wake = std::min(wake, next_video_ns_);
        }
        if (audio_ms_ != 0) {
            wake = std::min(wake, next_audio_ns_);
        }
    }
    if (encoding_) {
        wake = std::min<uint64_t>(wake, now_ns + 1000000);  // a frame sent as soon as it is encoded
    }
    return wake;
}

// Only the last move of a batch counts. A payload that does not parse, or has no moves, leaves the
// marker where it was.
void Device::OnTouchMove(const std::string& payload)
{
    qor_protobuf::MoveEventS moves;
    if (!moves.ParseFromString(payload) || moves.moves_size() == 0) {
        return;
    }
    const auto& last = moves.moves(moves.moves_size() - 1);
    // Drawn from the next picture on: given to the encoder as that one leaves.
    has_marker_ = true;
    marker_x_ = last.x();
    marker_y_ = last.y();
}

// A report that does not parse gets an event but no echo.
void Device::OnStreamReport(Channel& peer, const std::string& payload)
{
    qor_protobuf::StreamVideoReport report;
    if (!report.ParseFromString(payload)) {
        host_.Emit("event report-garbled len=" + std::to_string(payload.size()));
        return;
    }
    host_.Emit("event report timestamp=" + std::to_string(report.timestamp()) +
               " video_timestamp=" + std::to_string(report.video_timestamp()) + " link=" + LinkName(peer.Link()));
    // As the device server does: the report comes back, from which a WebSocket client measures
    // its round trip.
    qor_protobuf::StreamVideoReportNotify echo;
    *echo.mutable_report() = report;
    echo.set_video_timestamp(report.video_timestamp());
    // Sent without the delay setting, which would otherwise be added to the round trip the client
    // measures.
    SendMessage(peer, kNotification, notify_seq_++, kStreamReportEcho, echo.SerializeAsString(), false);
}

// Every type other than kFrameVideo is counted as microphone data. The frames are joined without
// any border between them, so their number can be read only from the counter.
void Device::OnMedia(Channel&, uint16_t type, const uint8_t* data, uint32_t length)
{
    Uplink& uplink = type == kFrameVideo ? camera_ : mic_;
    ++uplink.frames;
    uplink.bytes.append(reinterpret_cast<const char*>(data), length);
}

// True means that the name belongs here, usage errors included, and that reply is filled. False
// leaves reply alone and lets Command try its own names.
bool Device::StreamCommand(const std::string& name, std::vector<std::string>& args, std::string& reply)
{
    uint64_t sub_type = 0;
    if (name == "uplink") {
        // uplink camera|mic [<path>]: what the client's capture sent so far; with a path the
        // frames are also written there, back to back.
        if (args.empty() || args.size() > 2 || (args[0] != "camera" && args[0] != "mic")) {
            reply = "err usage: uplink camera|mic [<path>]";
            return true;
        }
        const Uplink& uplink = args[0] == "camera" ? camera_ : mic_;
        if (args.size() == 2) {
            std::ofstream out(args[1], std::ios::binary | std::ios::trunc);
            out.write(uplink.bytes.data(), static_cast<std::streamsize>(uplink.bytes.size()));
            // This catches a path that could not be opened as well, because writing to an unopened
            // stream also sets its error state.
            if (!out) {
                reply = "err cannot write " + args[1];
                return true;
            }
        }
        reply = "ok uplink heads=" + std::to_string(uplink.heads) + " frames=" + std::to_string(uplink.frames) +
                " bytes=" + std::to_string(uplink.bytes.size());
        return true;
    }
    if (name == "hold" || name == "release") {
        // hold <sub_type>: its answers wait; release <sub_type>: they leave, each to the
        // connection it was meant for when that is still open, and answers flow again.
        if (args.size() != 1 || !Number(args[0], sub_type)) {
            reply = "err usage: " + name + " <sub_type>";
            return true;
        }
        if (name == "hold") {
            // A repeated hold keeps the answers that are already waiting, since try_emplace does
            // not touch an existing entry.
            held_.try_emplace(sub_type);
            reply = "ok hold";
            return true;
        }
        size_t sent = 0;
        size_t gone = 0;
        // A release without a hold is no error; it reports sent=0 gone=0.
        if (const auto it = held_.find(sub_type); it != held_.end()) {
            for (const auto& answer : it->second) {
                Channel* peer = host_.FindChannel(answer.channel);
                if (peer != nullptr) {
                    // The stored bytes are the complete message, so they go out directly.
                    // SendMessage would hold them again, as the entry is removed only after the
                    // loop.
                    peer->SendFrame(kFrameMessage, answer.frame_payload);
                }
                ++(peer != nullptr ? sent : gone);
            }
            held_.erase(it);
        }
        reply = "ok release sent=" + std::to_string(sent) + " gone=" + std::to_string(gone);
        return true;
    }
    if (name == "media-login") {
        // media-login default|ok|silent|garble|refuse <n>: a login on the media link's own port
        if (args.size() == 1 && args[0] == "default") {
            media_login_.reset();
        } else {
            // Parsed as a login answer, then kept apart from the other links' one.
            Answer keep = login_;
            std::string inner;
            // Command writes its result to login_, from where it is copied to media_login_ before
            // the old value is put back. A usage error leaves login_ unwritten, so the early
            // return has nothing to restore. The name "login" is unknown to StreamCommand, so the
            // two do not call each other without end.
            Command("login", args, inner);
            if (inner.rfind("ok", 0) != 0) {
                reply = "err usage: media-login default|ok|silent|garble|refuse <code>";
                return true;
            }
            media_login_ = std::make_unique<Answer>(login_);
            login_ = keep;
        }
        reply = "ok media-login";
        return true;
    }
    if (name == "video-hold" || name == "rotation") {
        if (name == "rotation") {
            int32_t rotation = 0;
            if (args.size() != 1 || !Number(args[0], rotation) || !qor_protobuf::DeviceRotation_IsValid(rotation)) {
                reply = "err usage: rotation <DeviceRotation>";
                return true;
            }
            // Applies from the next picture handed over; one already being encoded keeps the
            // rotation stored with it.
            rotation_ = rotation;
        } else if (args.size() == 1 && (args[0] == "on" || args[0] == "off")) {
            // Holds back the pictures only; the sound goes on. The first picture after "off" is a
            // key frame.
            video_held_ = args[0] == "on";
        } else {
            reply = "err usage: video-hold on|off";
            return true;
        }
        reply = "ok " + name;
        return true;
    }
    return false;
}

// Runs one control command, already split into name and arguments. StreamCommand is asked first.
// Names handled below end in "ok" and the name, or leave early with an error in reply; false means
// that the name is unknown to both.
bool Device::Command(const std::string& name, std::vector<std::string>& args, std::string& reply)
{
    if (StreamCommand(name, args, reply)) {
        return true;
    }
    const std::string usage = "err usage: ";
    // Reads a mode at args[first], then its number if it takes one, then at most one hex payload;
    // anything left over fails. "code 5 0a0b" uses three arguments: the mode, the code 5 and a
    // payload of two bytes. A login starts at 0, an answer at 1, after its sub_type.
    auto parse_answer = [&](size_t first, Answer& answer) {
        if (args.size() <= first) {
            return false;
        }
        const std::string& mode = args[first];
        size_t next = first + 1;
        if (mode == "ok") {
            answer.mode = Mode::kOk;
        } else if (mode == "silent") {
            answer.mode = Mode::kSilent;
        } else if (mode == "garble") {
            answer.mode = Mode::kGarble;
        } else if (mode == "echo") {
            answer.mode = Mode::kEcho;
        } else if (mode == "empty") {
            answer.mode = Mode::kEmpty;
        } else if (mode == "held") {
            answer.mode = Mode::kHeld;
        } else if (mode == "dropped") {
            answer.mode = Mode::kDropped;
        } else if ((mode == "refuse" || mode == "code") && args.size() > next && Number(args[next], answer.code)) {
            answer.mode = Mode::kCode;
            ++next;
        } else {
            return false;
        }
        answer.payload.clear();
        return args.size() == next || (args.size() == next + 1 && ParseHex(args[next], answer.payload));
    };
    if (name == "login") {
        Answer answer;
        if (!parse_answer(0, answer)) {
            reply = usage + "login ok|silent|garble|refuse <code> [<hex payload>]";
            return true;
        }
        // Assigned only after everything has parsed, so a mistyped command leaves the former
        // answer in force.
        login_ = answer;
    } else if (name == "answer") {
        uint64_t sub_type = 0;
        Answer answer;
        if (args.size() == 2 && args[1] == "default" && Number(args[0], sub_type)) {
            // Removing the entry brings back the built-in answer. It does not end a hold, which is
            // kept separately in held_.
            answers_.erase(sub_type);
        } else if (args.empty() || !Number(args[0], sub_type) || !parse_answer(1, answer)) {
            reply = usage + "answer <sub_type> default|ok|silent|garble|echo|empty|held|dropped|code <n> [<hex payload>]";
            return true;
        } else {
            answers_[sub_type] = answer;
        }
    } else if (name == "delay") {
        if (args.size() != 1 || !Number(args[0], delay_ms_)) {
            reply = usage + "delay <ms>";
            return true;
        }
    } else if (name == "notify" || name == "kickout") {
        // notify bs|media <sub_type> [<hex>]; kickout [<type> [<count>]], the count sent back to back
        std::string link = "bs";
        uint64_t sub_type = kKickOut;
        std::string payload;
        uint32_t count = 1;
        bool ok = true;
        if (name == "notify") {
            ok = (args.size() == 2 || args.size() == 3) && Number(args[1], sub_type) &&
                 (args.size() == 2 || ParseHex(args[2], payload));
            link = args.empty() ? "" : args[0];
        } else {
            int32_t type = 2;
            // The type defaults to 2 and the count to 1; more than 100 is refused.
            ok = args.size() <= 2 && (args.empty() || Number(args[0], type)) &&
                 (args.size() < 2 || (Number(args[1], count) && count >= 1 && count <= 100));
            qor_protobuf::KickOut kick;
            kick.set_type(static_cast<qor_protobuf::KickOutType>(type));
            payload = kick.SerializeAsString();
        }
        if (!ok || (link != "bs" && link != "media")) {
            reply = usage + "notify bs|media <sub_type> [<hex>] | kickout [<type> [<count>]]";
            return true;
        }
        // One connection gets the message, the one the host names for that link. Having none is
        // reported as an error and not passed over.
        Channel* peer = host_.LatestOn(link == "bs" ? kLinkBusiness : kLinkMedia);
        if (peer == nullptr) {
            reply = "err no peer on " + link;
            return true;
        }
        for (uint32_t i = 0; i < count; ++i) {
            // Each copy gets a seq of its own from the counter the stream's notifications also
            // use, and none is delayed.
            SendMessage(*peer, kNotification, notify_seq_++, sub_type, payload, false);
        }
    } else if (name == "video") {
        static const std::map<std::string, VideoCodec> kCodecs = {
            {"h264", VideoCodec::kH264}, {"hevc", VideoCodec::kHevc}, {"none", VideoCodec::kNone}};
        const auto it = args.empty() ? kCodecs.end() : kCodecs.find(args[0]);
        // Width, height and fps left out keep their present values, but slices and bitrate go back
        // to 1 and 2000 with every video command, even one that names only a codec.
        int w = width_, h = height_, fps = fps_, slices = 1, kbps = 2000;
        // Either the codec stands alone or width, height and fps all follow it, so two or three
        // arguments are refused. Both sides must be even and at least 64: 720 1280 30 passes, 721
        // 1280 30 does not. All of it is parsed into locals, so a refused command changes no
        // setting.
        const bool ok = it != kCodecs.end() &&
                        (args.size() == 1 || (args.size() >= 4 && args.size() <= 6 && Number(args[1], w) &&
                                              Number(args[2], h) && Number(args[3], fps) &&
                                              (args.size() < 5 || Number(args[4], slices)) &&
                                              (args.size() < 6 || Number(args[5], kbps)))) &&
                        w >= 64 && h >= 64 && w % 2 == 0 && h % 2 == 0 && fps > 0 && fps <= 240 && slices >= 1 &&
                        kbps >= 100 && kbps <= 100000;
        if (!ok) {
            reply = usage + "video h264|hevc|none [<width> <height> <fps> [<slices> [<kbit/s>]]]";
            return true;
        }
        // The running encoder keeps its codec, size, slices and bitrate until a media connect or a
        // size change opens a new one. fps_ sets the pace from the next picture on, and codec none
        // stops the pictures without waiting for a new stream.
        codec_ = it->second;
        width_ = w;
        height_ = h;
        fps_ = fps;
        slices_ = slices;
        bitrate_kbps_ = kbps;
    } else if (name == "audio") {
        int ms = 0;
        if (args.size() != 1 || !(args[0] == "none" || (Number(args[0], ms) && (ms == 20 || ms == 60)))) {
            reply = usage + "audio 20|60|none";
            return true;
        }
        // "none" leaves ms at 0, the value that switches the sound off.
        audio_ms_ = ms;
    } else if (name == "frames") {
        if (args.size() != 1 || !Number(args[0], frame_limit_)) {
            reply = usage + "frames <video frames per stream, 0: no limit>";
            return true;
        }
    } else if (name == "media-trace") {
        if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) {
            reply = usage + "media-trace on|off";
            return true;
        }
        trace_frames_ = args[0] == "on";
    } else if (name == "stop-stream") {
        // Ends the stream whichever connection carries it, and tells the client nothing. The
        // connection stays open, and a new media connect starts the stream again.
        stream_channel_ = 0;
    } else {
        return false;
    }
    reply = "ok " + name;
    return true;
}

}  // namespace devsim
