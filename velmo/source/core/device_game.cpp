// Game commands of a device: configure, start and restart a game, store and load its saves.
#include "common/sdk/protocol/pb_lite/qor_game.pb.h"
#include "source/core/deserialize.h"
#include "source/core/device.h"
#include "source/core/serialize.h"
#include "source/transport/transport_manager.h"

namespace orrin::core {

namespace {

// Reads a save or load answer (with its result block) and hands it to the caller's callback: a
// transport failure or an answer that does not parse comes without a struct, a server's refusal
// with its code and text and the device's own texts.
template <typename Message, typename Result, typename Callback>
PBTransport::ResponseCallback GameAnswer(std::weak_ptr<Device> weak, Callback callback, void* user)
{
    return [weak, callback, user](const SdkErrorPtr& error, const char* payload, size_t length) {
        if (!weak.lock() || callback == nullptr) {
            return;
        }
        SdkErrorPtr outcome = error;
        Message message;
        Result result{};
        bool filled = false;
        if (error->ok()) {
            outcome = DeserializeGameAnswer(&message, &result, payload, length);
            // Left untouched (null texts) when the answer did not parse.
            filled = result.str_error != nullptr;
        }
        const std::string text = outcome->message();
        callback(static_cast<uint64_t>(outcome->code()), text.c_str(), static_cast<int32_t>(text.size()),
                 filled ? &result : nullptr, user);
    };
}

transport::Request GameRequest(uint64_t sub_type, const SerializedMessage& payload, uint64_t timeout_ms)
{
    transport::Request request;
    request.link = transport::kLinkAny;
    request.sub_type = sub_type;
    request.timeout_ms = timeout_ms;
    request.payload = std::make_shared<std::string>(*payload);
    return request;
}

}  // namespace

int32_t Device::SendGameInfo(const QorGameInfo* info, uint64_t sub_type)
{
    if (info == nullptr) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    return SendReadyOnly(GameRequest(sub_type, Serialize(info), 0));
}

int32_t Device::ConfigGame(const QorGameInfo* info) { return SendGameInfo(info, qor_protobuf::GAME_TYPE_CONFIG); }

int32_t Device::RestartGame(const QorGameInfo* info)
{
    return SendGameInfo(info, qor_protobuf::GAME_TYPE_RESTART_GAME);
}

int32_t Device::StartGame(const QorGameInfo* info) { return SendGameInfo(info, qor_protobuf::GAME_TYPE_START_GAME); }

int32_t Device::SaveGameSave(const QorGameSave* save, QorGameSaveResCb callback, void* user)
{
    if (save == nullptr) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    const auto request = GameRequest(qor_protobuf::GAME_TYPE_SAVE_GAME_SAVE, Serialize(save), kGameSaveTimeoutMs);
    std::lock_guard lock(transport_mutex_);
    if (!transport_manager_) {
        return QOR_SDK_ERR_UNSUPPORTED;
    }
    transport_manager_->SendRequest(
        request, GameAnswer<qor_protobuf::GameSaveRes, QorGameSaveRes>(weak_from_this(), callback, user));
    return 0;
}

int32_t Device::LoadGameSave(const QorGameSaveLoad* load, QorGameSaveLoadResCb callback, void* user)
{
    if (load == nullptr) {
        return QOR_SDK_ERR_INVALID_PARAM;
    }
    const auto request = GameRequest(qor_protobuf::GAME_TYPE_LOAD_GAME_SAVE, Serialize(load), kGameSaveTimeoutMs);
    std::lock_guard lock(transport_mutex_);
    if (!transport_manager_) {
        return QOR_SDK_ERR_UNSUPPORTED;
    }
    transport_manager_->SendRequest(
        request, GameAnswer<qor_protobuf::GameSaveLoadRes, QorGameSaveLoadRes>(weak_from_this(), callback, user));
    return 0;
}

}  // namespace orrin::core
