/*
 * Turns flat C calls on an opaque device handle into method calls on orrin::core::Device. Apart
 * from deletion, every function ends up in WithDevice, which receives the handle, often the call's
 * main pointer argument, and a lambda holding the Device call; whatever WithDevice returns goes
 * back to the caller as the result code. The lambdas that use arguments capture them by reference,
 * so they must run before the wrapper returns and must not be stored. Nothing is cached here:
 * state lives behind the handle. Conditions that link two arguments, such as a pointer and its
 * count, are tested inside the lambda.
 */
#include "source/client_core_sdk/client_core_device.h"

#include "qor_sdk.h"
#include "source/core/device.h"

using orrin::core::Device;
using orrin::sdk::WithDevice;

namespace {

// Interim: real play lands with the stream player.
template <typename D>
int StartPlay(D& device, const QorRealPlayParam* param)
{
    // The test has to sit in a template. Because D is a dependent type, a missing or mismatched
    // RealPlay makes the requires expression false and the call is discarded; with plain Device
    // the same code would fail to compile. Once Device gains a matching method, this branch is
    // taken with no edit here.
    if constexpr (requires { device.RealPlay(param); }) {
        return device.RealPlay(param);
    } else {
        return QOR_SDK_ERR_UNSUPPORTED;
    }
}
// Same compile-time choice as StartPlay, made separately, so one of the two methods can exist
// without the other. When Device has no matching method, every call yields 10009 and the time-out
// value is ignored.
template <typename D>
int StreamTimeout(D& device, uint64_t timeout_ms)
{
    if constexpr (requires { device.UpdateStreamTimeout(timeout_ms); }) {
        return device.UpdateStreamTimeout(timeout_ms);
    } else {
        return QOR_SDK_ERR_UNSUPPORTED;
    }
}

}  // namespace

int QOR_SDK_Device_Delete(void* device)
{
    // A handle for which DeleteDevice yields nothing skips the block and still returns QOR_SDK_OK,
    // so the caller cannot tell that case from a real deletion. Otherwise found stays in scope
    // until both shutdown calls are done.
    if (auto found = orrin::sdk::DeleteDevice(device)) {
        // Play is stopped before the device is closed; keep this order. Nothing these two calls
        // return is passed on.
        found->StopRealPlay(false);
        found->Close(false);
    }
    return QOR_SDK_OK;
}

int QOR_SDK_Device_UpdateToken(void* device, const char* token)
{
    return WithDevice(device, token, [&](Device& d) { return d.UpdateToken(token); });
}

int QOR_SDK_Device_StartRealPlay(void* device, const QorRealPlayParam* param)
{
    return WithDevice(device, param, [&](Device& d) { return StartPlay(d, param); });
}

int QOR_SDK_Device_StopRealPlay(void* device)
{
    // Ends the play only; among these functions, Close is called from QOR_SDK_Device_Delete alone.
    return WithDevice(device, [](Device& d) { return d.StopRealPlay(false); });
}

int QOR_SDK_Device_SendTouchEvent(void* device, const QorTouchEvent* event)
{
    return WithDevice(device, event, [&](Device& d) { return d.SendTouchEvent(event); });
}

int QOR_SDK_Device_SendMoveEvent(void* device, const QorMoveEvent* events, uint32_t count)
{
    return WithDevice(device, [&](Device& d) {
        // Groups as (events || count == 0) ? send : error. A null array with count 0 is still
        // forwarded, while a null array with count 3 returns 2, QOR_SDK_ERR_INVALID_PARAM. The
        // cast gives the error arm type int instead of the enum type.
        return events || count == 0 ? d.SendMoveEvent(events, count) : static_cast<int>(QOR_SDK_ERR_INVALID_PARAM);
    });
}

int QOR_SDK_Device_GetPreview(void* device, const QorPreviewParam* param, QorPreviewCb cb, void* user)
{
    // cb and user are forwarded untouched, with no null test of cb at this layer; the other
    // functions that take a callback do the same.
    return WithDevice(device, param, [&](Device& d) { return d.GetPreview(param, cb, user); });
}

int QOR_SDK_Device_SendFunctionKey(void* device, const QorFunctionKey* key)
{
    return WithDevice(device, key, [&](Device& d) { return d.SendFunctionKey(key); });
}

int QOR_SDK_Device_SendCameraStreamInfo(void* device, const QorStreamVideoInfo* info)
{
    return WithDevice(device, info, [&](Device& d) { return d.SendCameraStreamInfo(info); });
}

int QOR_SDK_Device_SendCameraData(void* device, const QorVideoParam* param, const uint8_t* data, uint32_t len)
{
    return WithDevice(device, param, [&](Device& d) {
        // Null data is accepted only with len 0, so a frame header can travel without bytes. The
        // len argument decides this; the len member of param is not read here.
        return data || len == 0 ? d.SendCameraData(param, data, len) : static_cast<int>(QOR_SDK_ERR_INVALID_PARAM);
    });
}

int QOR_SDK_Device_SendMicrophoneStreamInfo(void* device, const QorStreamAudioInfo* info)
{
    return WithDevice(device, info, [&](Device& d) { return d.SendMicrophoneStreamInfo(info); });
}

int QOR_SDK_Device_SendMicrophoneData(void* device, const QorAudioParam* param, const uint8_t* data, uint32_t len)
{
    return WithDevice(device, param, [&](Device& d) {
        // Same rule as for camera data: null data with len 0 goes through, null data with len 960
        // returns 2.
        return data || len == 0 ? d.SendMicrophoneData(param, data, len)
                                : static_cast<int>(QOR_SDK_ERR_INVALID_PARAM);
    });
}

int QOR_SDK_Device_TransferFile(void* device, int32_t type, const char* url, QorCommonCb cb, void* user)
{
    // The braces zero every member, so origin_name, filename and task_id stay null and timeout_ms
    // stays 0, which asks for the default. The struct lives on this stack frame, which is enough
    // because the library copies what it keeps of a passed struct.
    QorTransFileParam param{};
    param.type = type;
    param.url = url;
    // A null url is not tested here; the Ex variant rejects it.
    return QOR_SDK_Device_TransferFileEx(device, &param, cb, user);
}

int QOR_SDK_Device_TransferFileEx(void* device, const QorTransFileParam* param, QorCommonCb cb, void* user)
{
    return WithDevice(device, param, [&](Device& d) {
        // Of the struct's members only url is tested here, as the device has nothing to fetch
        // without it. The others reach TransferFile as the caller set them, null texts included.
        return param->url ? d.TransferFile(param, cb, user) : static_cast<int>(QOR_SDK_ERR_INVALID_PARAM);
    });
}

int QOR_SDK_Device_QueryTransFileTask(void* device, const char* task_id, QorTransFileStatusCb cb, void* user)
{
    // Looks a transfer up by the identifier given in QorTransFileParam.
    // QOR_SDK_Device_TransferFile leaves that member null, so a caller who wants to query by its
    // own identifier must start the transfer with the Ex variant.
    return WithDevice(device, task_id, [&](Device& d) { return d.QueryTransFileTask(task_id, cb, user); });
}

int QOR_SDK_Device_AdbCommand(void* device, const char* command, QorCommonCb cb, void* user)
{
    return WithDevice(device, command, [&](Device& d) { return d.AdbCommand(command, cb, user); });
}

int QOR_SDK_Device_GetPackages(void* device, QorPackageType type, QorPackagesCb cb, void* user)
{
    return WithDevice(device, [&](Device& d) { return d.GetPackages(type, cb, user); });
}

int QOR_SDK_Device_Switch_IME(void* device, QorIMEType type, const char* name)
{
    return WithDevice(device, name, [&](Device& d) { return d.SwitchIME(type, name); });
}

int QOR_SDK_Device_SendText(void* device, const char* text)
{
    return WithDevice(device, text, [&](Device& d) { return d.SendText(text); });
}

int QOR_SDK_Device_ClipData(void* device, const char* text)
{
    return WithDevice(device, text, [&](Device& d) { return d.ClipData(text); });
}

int QOR_SDK_Device_SwitchVideoQuality(void* device, int32_t bitrate)
{
    // The bitrate is handed on as given, with no range check at this layer.
    return WithDevice(device, [&](Device& d) { return d.SwitchVideoQuality(bitrate); });
}

int QOR_SDK_Device_IDR(void* device)
{
    return WithDevice(device, [](Device& d) { return d.IDR(); });
}

int QOR_SDK_Device_SendSensorData(void* device, const QorSensorData* data)
{
    return WithDevice(device, data, [&](Device& d) { return d.SendSensorData(data); });
}

int QOR_SDK_Device_GetResourceDetail(void* device, QorResourceDetailCb cb, void* user)
{
    return WithDevice(device, [&](Device& d) { return d.GetResourceDetail(cb, user); });
}

int QOR_SDK_Device_ConfigTombstonesObservation(void* device, int32_t level)
{
    return WithDevice(device, [&](Device& d) { return d.ConfigTombstonesObservation(level); });
}

int QOR_SDK_Device_SwitchSystemLocale(void* device, const char* locale)
{
    return WithDevice(device, locale, [&](Device& d) { return d.SwitchSystemLocale(locale); });
}

int QOR_SDK_Device_Shake(void* device)
{
    return WithDevice(device, [](Device& d) { return d.Shake(); });
}

int QOR_SDK_Device_QueryScreen(void* device, QorQueryScreenCb cb, void* user)
{
    return WithDevice(device, [&](Device& d) { return d.QueryScreen(cb, user); });
}

int QOR_SDK_Device_ConfigGame(void* device, const QorGameInfo* info)
{
    // This call, StartGame and RestartGame take the same struct and differ only in the Device
    // method they reach. No member of info is examined here.
    return WithDevice(device, info, [&](Device& d) { return d.ConfigGame(info); });
}

int QOR_SDK_Device_StartGame(void* device, const QorGameInfo* info)
{
    return WithDevice(device, info, [&](Device& d) { return d.StartGame(info); });
}

int QOR_SDK_Device_RestartGame(void* device, const QorGameInfo* info)
{
    return WithDevice(device, info, [&](Device& d) { return d.RestartGame(info); });
}

int QOR_SDK_Device_SaveGameSave(void* device, const QorGameSave* save, QorGameSaveResCb cb, void* user)
{
    return WithDevice(device, save, [&](Device& d) { return d.SaveGameSave(save, cb, user); });
}

int QOR_SDK_Device_LoadGameSave(void* device, const QorGameSaveLoad* load, QorGameSaveLoadResCb cb, void* user)
{
    return WithDevice(device, load, [&](Device& d) { return d.LoadGameSave(load, cb, user); });
}

int QOR_SDK_Device_Query_Disk(void* device, QorQueryDiskResCb cb, void* user)
{
    return WithDevice(device, [&](Device& d) { return d.QueryDisk(cb, user); });
}

int QOR_SDK_Device_Mute(void* device, bool mute)
{
    return WithDevice(device, [&](Device& d) { return d.Mute(mute); });
}

int QOR_SDK_Device_KickOutOther(void* device)
{
    return WithDevice(device, [](Device& d) { return d.KickOutOther(); });
}

int QOR_SDK_Device_SwitchVideoSize(void* device, const QorSize* size)
{
    return WithDevice(device, size, [&](Device& d) { return d.SwitchVideoSize(size); });
}

int QOR_SDK_Device_GetActivePackage(void* device)
{
    // There is no callback parameter, so the result code is all this call itself returns;
    // QorDeviceNotifies has an active_package_notify slot that carries a package text.
    return WithDevice(device, [](Device& d) { return d.GetActivePackage(); });
}

int QOR_SDK_Device_UpdateStreamTimeout(void* device, uint64_t timeout_ms)
{
    // Goes through StreamTimeout rather than calling Device directly, so this compiles whether or
    // not Device has the method.
    return WithDevice(device, [&](Device& d) { return StreamTimeout(d, timeout_ms); });
}

int QOR_SDK_Device_QueryIme(void* device, QorIMEStatusCb cb, void* user)
{
    return WithDevice(device, [&](Device& d) { return d.QueryIme(cb, user); });
}

int QOR_SDK_Device_GamepadConnect(void* device, int32_t player_id)
{
    return WithDevice(device, [&](Device& d) { return d.GamepadConnect(player_id); });
}

int QOR_SDK_Device_GamepadDisconnect(void* device, int32_t player_id)
{
    return WithDevice(device, [&](Device& d) { return d.GamepadDisconnect(player_id); });
}

int QOR_SDK_Device_SendGamepadButton(void* device, QorGamepadButton* button)
{
    return WithDevice(device, button, [&](Device& d) { return d.SendGamepadButton(button); });
}

int QOR_SDK_Device_SendJoystickAxis(void* device, QorJoystickAxis* axis)
{
    return WithDevice(device, axis, [&](Device& d) { return d.SendJoystickAxis(axis); });
}
