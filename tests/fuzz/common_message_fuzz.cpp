// Fuzz target over what a device link reads as one CommonMessage: the bytes go through a link's
// request dispatch (over the in-memory wire, with requests of every answered kind waiting, whose
// handlers read their answer as the device does) and through the notification centre, whose
// handlers deserialize every notification the device listens to; every Deserialize also reads the
// payload directly. Each text a Deserialize hands out is read to its end, so a pointer into freed
// or foreign memory shows under the sanitizers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "common/sdk/protocol/pb_lite/qor_common.pb.h"
#include "common/uvw2/uvthread.h"
#include "fake_wire.h"
#include "source/core/deserialize.h"
#include "source/transport/notify_center.h"

namespace {

using namespace orrin::core;
namespace pb = qor_protobuf;

size_t Touch(const char* text) { return text != nullptr ? std::strlen(text) : 0; }

size_t Touch(const QorStreamInfo& s)
{
    return Touch(s.video.codec) + Touch(s.video.color_space.primaries) + Touch(s.video.color_space.transfer) +
           Touch(s.video.color_space.matrix) + Touch(s.audio.codec) + Touch(s.audio.channel_layout);
}

// One Deserialize of the payload; `touch` reads what it handed out and gives the bytes of text.
template <typename Message, typename Out>
size_t Read(const char* data, size_t length, size_t (*touch)(const Out&) = nullptr)
{
    Message message;
    Out out{};
    return Deserialize(&message, &out, data, length) && touch != nullptr ? touch(out) : 0;
}

template <typename Message, typename Out>
size_t ReadGameAnswer(const char* data, size_t length)
{
    Message message;
    Out out{};
    const SdkErrorPtr result = DeserializeGameAnswer(&message, &out, data, length);
    return result->message().size() + Touch(out.str_error) + Touch(out.str_result);
}

size_t TouchIme(const QorIMEStatus& s) { return Touch(s.package) + Touch(s.content); }
size_t TouchGameSave(const QorGameSaveRes& s) { return Touch(s.str_error) + Touch(s.str_result); }
size_t TouchGameLoad(const QorGameSaveLoadRes& s) { return Touch(s.str_error) + Touch(s.str_result); }
size_t TouchTask(const QorTransFileStatus& s) { return Touch(s.task_id); }
size_t TouchClip(const QorClipData& s) { return Touch(s.content); }
size_t TouchCamera(const QorCameraStart& s) { return Touch(s.info.codec) + Touch(s.info.color_space.primaries); }
size_t TouchRecord(const QorRecordStart& s) { return Touch(s.info.codec) + Touch(s.info.channel_layout); }
size_t TouchText(const std::string& s) { return s.size(); }

// Reads the payload as every message the device deserializes; returns the bytes of text seen.
size_t DeserializeAll(const char* data, size_t length)
{
    return Read<pb::GameSaveRes, QorGameSaveRes>(data, length, TouchGameSave) +
           Read<pb::GameSaveLoadRes, QorGameSaveLoadRes>(data, length, TouchGameLoad) +
           ReadGameAnswer<pb::GameSaveRes, QorGameSaveRes>(data, length) +
           ReadGameAnswer<pb::GameSaveLoadRes, QorGameSaveLoadRes>(data, length) +
           Read<pb::ResourceDetailRes, QorResourceDetail>(data, length) +
           Read<pb::QueryScreenRes, QorQueryScreen>(data, length) +
           Read<pb::QueryDiskRes, QorQueryDiskRes>(data, length) +
           Read<pb::QueryTransFileRes, QorTransFileStatus>(data, length, TouchTask) +
           Read<pb::QueryImeResponse, QorIMEStatus>(data, length, TouchIme) +
           Read<pb::StreamInfo, QorStreamInfo>(data, length, Touch) + Read<pb::KickOut, QorKickOut>(data, length) +
           Read<pb::IMEStatus, QorIMEStatus>(data, length, TouchIme) +
           Read<pb::ClipData, QorClipData>(data, length, TouchClip) +
           Read<pb::RotationChange, QorRotationAngle>(data, length) + Read<pb::Screen, QorSize>(data, length) +
           Read<pb::CameraStart, QorCameraStart>(data, length, TouchCamera) +
           Read<pb::CameraStop, QorCameraStop>(data, length) +
           Read<pb::RecordStart, QorRecordStart>(data, length, TouchRecord) +
           Read<pb::RecordStop, QorRecordStop>(data, length) + Read<pb::PushMsg, std::string>(data, length, TouchText) +
           Read<pb::ActivePackage, std::string>(data, length, TouchText);
}

// One link on its loop, Ready, with the notification centre behind it as the manager wires it.
struct World {
    World()
    {
        loop->Start();
        centre->SetVideoStreamNotify([this](const pb::StreamVideoHead& h, const uint8_t* p, size_t n) {
            sink += static_cast<size_t>(h.len()) + (n ? p[0] : 0u);
        });
        centre->SetAudioStreamNotify([this](const pb::StreamAudioHead& h, const uint8_t* p, size_t n) {
            sink += static_cast<size_t>(h.len()) + (n ? p[n - 1] : 0u);
        });
        // The notifications the device session listens to.
        for (const uint64_t sub_type : {1ull, 10001ull, 10002ull, 4008ull, 4009ull, 40001ull, 40002ull, 40003ull,
                                        40004ull, 40007ull, 40010ull, 40013ull, 40014ull, 40015ull, 40016ull, 40017ull,
                                        20001ull}) {
            centre->AddNotify(sub_type, [this](const char* data, size_t length) { sink += DeserializeAll(data, length); });
        }
        std::weak_ptr<NotifyCenter> weak = centre;
        wire->SetOnNotify([weak](const pb::CommonMessage& message) {
            if (auto c = weak.lock()) {
                c->HandleNotify(message);
            }
        });
        wire->SetStreamNotify([this](bool is_video, const uint8_t* data, size_t length) {
            centre->HandleStream(is_video, data, length);
        });
        std::promise<void> ready;
        wire->Open("127.0.0.1", 9, [&ready](PBTransport::AuthCompletion done) {
            done({true, false});
            ready.set_value();
        });
        ready.get_future().wait();
    }

    std::shared_ptr<orrin::uvw2::UVThread> loop = std::make_shared<orrin::uvw2::UVThread>("bsthread");
    std::shared_ptr<linktest::FakeWire> wire = linktest::FakeWire::Make(loop);
    std::shared_ptr<NotifyCenter> centre = std::make_shared<NotifyCenter>();
    size_t sink = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World* world = new World();  // lives for the process: its loop thread never ends
    auto& wire = *world->wire;
    // Requests waiting with seq 1..4, as the fuzzer's seeds number their answers.
    wire.SetNextSeq(1);
    for (int i = 0; i < 4; ++i) {
        transport::Request request;
        request.sub_type = 40015;
        request.need_ready = true;
        request.timeout_ms = 60000;
        wire.SendRequest(request, [](const SdkErrorPtr& error, const char* payload, size_t length) {
            if (error->ok()) {
                DeserializeAll(payload, length);
            }
        });
    }
    wire.PushBytes(std::string(reinterpret_cast<const char*>(data), size));
    // What the input did not answer leaves before the next input.
    wire.Sync([](linktest::FakeWire& self) {
        for (uint32_t seq = 1; seq <= 4; ++seq) {
            self.EraseCacheBySeq(seq);
        }
    });
    return 0;
}
