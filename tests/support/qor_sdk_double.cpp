#include "qor_sdk_double.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>

namespace qor_double {
namespace {

// The mutex guards all the other fields, as SDK functions may be called from several threads. It
// is not recursive: a function that holds it must not call Record(), NewHandle() or Calls().
struct State {
    std::mutex mutex;
    std::vector<Call> calls;
    std::map<std::string, int> script;
    uintptr_t next_handle = 0x1000;
};

// Built on first use, so an SDK call made while another file's static objects are being
// constructed still finds a ready state.
State& S()
{
    static State s;
    return s;
}

// A std::string must not be built from a null pointer, so null is recorded as "(null)". In a
// record it looks the same as a caller passing that very text.
std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string("(null)"); }

// Returns the scripted code for the function, or 0 (success) when there is none. The call is
// recorded either way, so a test can also see attempts that were told to fail.
int Record(Call call)
{
    std::lock_guard lock(S().mutex);
    // The lookup has to come before the move below, which may leave call.fn empty.
    auto it = S().script.find(call.fn);
    int code = it != S().script.end() ? it->second : 0;
    S().calls.push_back(std::move(call));
    return code;
}

// Handles are distinct numbers, not addresses of objects: the first is 0x1010, the next 0x1020.
// They may be compared and passed back but never dereferenced or freed.
void* NewHandle()
{
    std::lock_guard lock(S().mutex);
    S().next_handle += 0x10;
    return reinterpret_cast<void*>(S().next_handle);
}

// Erases the callback's type so that one field can hold any of them. To call it, a test must cast
// it back to the exact function type of the SDK function it was passed to.
template <class Cb>
void* Addr(Cb cb)
{
    return reinterpret_cast<void*>(cb);
}

// A device function with a device handle, texts, numbers and an optional callback.
int Dev(const char* fn, void* device, std::vector<std::string> texts = {}, std::vector<int64_t> numbers = {},
        void* cb = nullptr, void* user = nullptr)
{
    Call c;
    c.fn = fn;
    c.handle = device;
    c.callback = cb;
    c.user = user;
    c.texts = std::move(texts);
    c.numbers = std::move(numbers);
    return Record(std::move(c));
}

}  // namespace

// The handle counter is left running, so a handle from an earlier case never equals one given out
// after the reset.
void Reset()
{
    std::lock_guard lock(S().mutex);
    S().calls.clear();
    S().script.clear();
}

// The key is the name without the QOR_SDK_ prefix, such as "Device_Add"; a name that matches no
// function is accepted and has no effect. The code answers every later call until it is replaced
// or Reset() clears it, not just the next one.
void Script(const std::string& fn, int code)
{
    std::lock_guard lock(S().mutex);
    S().script[fn] = code;
}

// Returns copies in the order the calls were recorded, or the calls of all functions when fn is
// empty. The copies stay valid while other threads go on recording.
std::vector<Call> Calls(const std::string& fn)
{
    std::lock_guard lock(S().mutex);
    std::vector<Call> out;
    for (const Call& c : S().calls) {
        if (fn.empty() || c.fn == fn) {
            out.push_back(c);
        }
    }
    return out;
}

// Takes no lock itself because Calls() does. Only lines written through WriteLog_Direct are
// returned, not those of the formatting WriteLog; a negative level selects every level.
std::vector<std::string> LogLines(int level)
{
    std::vector<std::string> out;
    for (const Call& c : Calls("WriteLog_Direct")) {
        if (level < 0 || c.numbers.at(1) == level) {
            out.push_back(c.texts.at(2));
        }
    }
    return out;
}

}  // namespace qor_double

using qor_double::Addr;
using qor_double::Call;
using qor_double::Dev;
using qor_double::Record;
using qor_double::Text;

extern "C" {

int QOR_SDK_Init(const char* log_dir) { return Dev("Init", nullptr, {Text(log_dir)}); }
// Returns nothing, so a code scripted for "Cleanup" has no effect; the same holds for the other
// void functions.
void QOR_SDK_Cleanup(void) { Dev("Cleanup", nullptr); }

int QOR_SDK_Add(void** out_sdk, const QorSdkParam* param)
{
    int code = Dev("Add", nullptr, {Text(param != nullptr ? param->app_key : nullptr)},
                   {param != nullptr ? int64_t{param->is_oversea} : -1});
    // A handle is given out only on success. With a scripted failure *out_sdk keeps whatever the
    // caller had put there.
    if (code == 0 && out_sdk != nullptr) {
        *out_sdk = qor_double::NewHandle();
    }
    return code;
}

int QOR_SDK_SetLogLevel(int level) { return Dev("SetLogLevel", nullptr, {}, {level}); }

int QOR_SDK_WriteLog(const QorLogLocation* loc, int level, const char* fmt, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    // Keeps the text defined when fmt is null: the record then holds an empty string, not
    // "(null)". Longer messages are cut to 1023 characters plus the terminator.
    buffer[0] = '\0';
    if (fmt != nullptr) {
        std::vsnprintf(buffer, sizeof buffer, fmt, args);
    }
    va_end(args);
    return Dev("WriteLog", nullptr, {Text(loc ? loc->file : nullptr), Text(loc ? loc->func : nullptr), buffer},
               {loc ? loc->line : -1, level});
}

int QOR_SDK_WriteLog_Direct(const QorLogLocation* loc, int level, const char* text)
{
    return Dev("WriteLog_Direct", nullptr, {Text(loc ? loc->file : nullptr), Text(loc ? loc->func : nullptr), Text(text)},
               {loc ? loc->line : -1, level});
}

int QOR_SDK_Device_Add(void* sdk, const QorDeviceParam* param, void** out_device, const QorDeviceNotifies* notifies,
                       void* user)
{
    Call c;
    c.fn = "Device_Add";
    c.handle = sdk;
    c.user = user;
    // A null param leaves texts and numbers empty, so a test should check their size before
    // indexing.
    if (param != nullptr) {
        c.texts = {Text(param->device_id), Text(param->host), Text(param->uid), Text(param->token)};
        c.numbers = {param->port, param->client_type, param->transport};
    }
    // The struct is copied, so the recorded callbacks can still be read after the caller's own
    // struct is gone.
    if (notifies != nullptr) {
        c.notifies = *notifies;
    }
    int code = Record(std::move(c));
    if (code == 0 && out_device != nullptr) {
        *out_device = qor_double::NewHandle();
    }
    return code;
}

int QOR_SDK_Query_Device_Address(void* sdk, const char* device_id, const char* uid, const char* token, QorAddressCb cb,
                                 void* user)
{
    return Dev("Query_Device_Address", sdk, {Text(device_id), Text(uid), Text(token)}, {}, Addr(cb), user);
}

void QOR_SDK_NetworkChanged(bool available) { Dev("NetworkChanged", nullptr, {}, {available}); }
void QOR_SDK_ProcessBackground(bool background) { Dev("ProcessBackground", nullptr, {}, {background}); }

void* QOR_SDK_Start_Ping(const char* host, int port, int pkg_size, int interval_ms, QorPingCb cb, void* user)
{
    // The function returns a handle, not a code, so any nonzero scripted value reaches the caller
    // simply as a null pointer.
    int code = Dev("Start_Ping", nullptr, {Text(host)}, {port, pkg_size, interval_ms}, Addr(cb), user);
    return code == 0 ? qor_double::NewHandle() : nullptr;
}

void QOR_SDK_Stop_Ping(void* ping) { Dev("Stop_Ping", ping); }

int QOR_SDK_Device_Delete(void* device) { return Dev("Device_Delete", device); }
int QOR_SDK_Device_UpdateToken(void* device, const char* token) { return Dev("Device_UpdateToken", device, {Text(token)}); }

int QOR_SDK_Device_StartRealPlay(void* device, const QorRealPlayParam* param)
{
    Call c;
    c.fn = "Device_StartRealPlay";
    c.handle = device;
    if (param != nullptr) {
        // The user pointer and stream callbacks come from inside param here, not from separate
        // arguments as in Device_Add; with a null param the record has neither.
        c.user = param->user;
        c.stream = param->notifies;
        c.texts = {Text(param->video_support)};
        c.numbers = {param->video_codec, param->fps, param->bitrate_kbps,
                     static_cast<int64_t>(param->stream_timeout_ms), static_cast<int64_t>(param->no_op_timeout_ms)};
    }
    return Record(std::move(c));
}

int QOR_SDK_Device_StopRealPlay(void* device) { return Dev("Device_StopRealPlay", device); }
int QOR_SDK_Device_SendTouchEvent(void* device, const QorTouchEvent* event)
{
    return Dev("Device_SendTouchEvent", device, {}, {event ? event->action : -1});
}
int QOR_SDK_Device_SendMoveEvent(void* device, const QorMoveEvent* events, uint32_t count)
{
    Call c;
    c.fn = "Device_SendMoveEvent";
    c.handle = device;
    c.numbers = {count};
    // The count goes first and the index of each event follows: three events with indexes 0, 1, 2
    // give {3, 0, 1, 2}. The events are copied whole into moves. With a null array only the count
    // is recorded, so numbers[0] can be larger than moves.size().
    for (uint32_t i = 0; events != nullptr && i < count; ++i) {
        c.numbers.push_back(events[i].index);
        c.moves.push_back(events[i]);
    }
    return Record(std::move(c));
}
int QOR_SDK_Device_GetPreview(void* device, const QorPreviewParam* param, QorPreviewCb cb, void* user)
{
    // A null param is recorded as the single number -1, a given one as four numbers, so the size
    // of the list tells the two apart.
    std::vector<int64_t> numbers{-1};
    if (param != nullptr) {
        numbers = {int64_t{param->quality}, param->format, param->width, param->height};
    }
    return Dev("Device_GetPreview", device, {}, numbers, Addr(cb), user);
}
int QOR_SDK_Device_SendFunctionKey(void* device, const QorFunctionKey* key)
{
    return Dev("Device_SendFunctionKey", device, {}, {key ? key->state : -1, key ? key->code : -1, key ? key->sys_code : -1});
}
int QOR_SDK_Device_SendCameraStreamInfo(void* device, const QorStreamVideoInfo*)
{
    return Dev("Device_SendCameraStreamInfo", device);
}
// Only the length is kept; the parameters and the data are neither read nor copied, so the content
// of a frame cannot be checked through the record. Microphone data is handled the same way.
int QOR_SDK_Device_SendCameraData(void* device, const QorVideoParam*, const uint8_t*, uint32_t len)
{
    return Dev("Device_SendCameraData", device, {}, {len});
}
int QOR_SDK_Device_SendMicrophoneStreamInfo(void* device, const QorStreamAudioInfo*)
{
    return Dev("Device_SendMicrophoneStreamInfo", device);
}
int QOR_SDK_Device_SendMicrophoneData(void* device, const QorAudioParam*, const uint8_t*, uint32_t len)
{
    return Dev("Device_SendMicrophoneData", device, {}, {len});
}
int QOR_SDK_Device_TransferFile(void* device, int32_t type, const char* url, QorCommonCb cb, void* user)
{
    return Dev("Device_TransferFile", device, {Text(url)}, {type}, Addr(cb), user);
}
int QOR_SDK_Device_TransferFileEx(void* device, const QorTransFileParam* p, QorCommonCb cb, void* user)
{
    // Handled apart because the list below reads p directly. The callback and user pointer are
    // still recorded, with empty texts and numbers.
    if (p == nullptr) {
        return Dev("Device_TransferFileEx", device, {}, {}, Addr(cb), user);
    }
    return Dev("Device_TransferFileEx", device, {Text(p->url), Text(p->origin_name), Text(p->filename), Text(p->task_id)},
               {p->type, static_cast<int64_t>(p->timeout_ms)}, Addr(cb), user);
}
int QOR_SDK_Device_QueryTransFileTask(void* device, const char* task_id, QorTransFileStatusCb cb, void* user)
{
    return Dev("Device_QueryTransFileTask", device, {Text(task_id)}, {}, Addr(cb), user);
}
int QOR_SDK_Device_AdbCommand(void* device, const char* command, QorCommonCb cb, void* user)
{
    return Dev("Device_AdbCommand", device, {Text(command)}, {}, Addr(cb), user);
}
int QOR_SDK_Device_GetPackages(void* device, QorPackageType type, QorPackagesCb cb, void* user)
{
    return Dev("Device_GetPackages", device, {}, {type}, Addr(cb), user);
}
int QOR_SDK_Device_Switch_IME(void* device, QorIMEType type, const char* name)
{
    return Dev("Device_Switch_IME", device, {Text(name)}, {type});
}
int QOR_SDK_Device_SendText(void* device, const char* text) { return Dev("Device_SendText", device, {Text(text)}); }
int QOR_SDK_Device_ClipData(void* device, const char* text) { return Dev("Device_ClipData", device, {Text(text)}); }
int QOR_SDK_Device_SwitchVideoQuality(void* device, int32_t bitrate)
{
    return Dev("Device_SwitchVideoQuality", device, {}, {bitrate});
}
int QOR_SDK_Device_IDR(void* device) { return Dev("Device_IDR", device); }
int QOR_SDK_Device_SendSensorData(void* device, const QorSensorData* data)
{
    return Dev("Device_SendSensorData", device, {}, {data ? data->type : -1});
}
int QOR_SDK_Device_GetResourceDetail(void* device, QorResourceDetailCb cb, void* user)
{
    return Dev("Device_GetResourceDetail", device, {}, {}, Addr(cb), user);
}
int QOR_SDK_Device_ConfigTombstonesObservation(void* device, int32_t level)
{
    return Dev("Device_ConfigTombstonesObservation", device, {}, {level});
}
int QOR_SDK_Device_SwitchSystemLocale(void* device, const char* locale)
{
    return Dev("Device_SwitchSystemLocale", device, {Text(locale)});
}
int QOR_SDK_Device_Shake(void* device) { return Dev("Device_Shake", device); }
int QOR_SDK_Device_QueryScreen(void* device, QorQueryScreenCb cb, void* user)
{
    return Dev("Device_QueryScreen", device, {}, {}, Addr(cb), user);
}
int QOR_SDK_Device_ConfigGame(void* device, const QorGameInfo* info)
{
    return Dev("Device_ConfigGame", device, {Text(info ? info->game_name : nullptr)});
}
int QOR_SDK_Device_StartGame(void* device, const QorGameInfo* info)
{
    return Dev("Device_StartGame", device, {Text(info ? info->game_name : nullptr)});
}
int QOR_SDK_Device_RestartGame(void* device, const QorGameInfo* info)
{
    return Dev("Device_RestartGame", device, {Text(info ? info->game_name : nullptr)});
}
int QOR_SDK_Device_SaveGameSave(void* device, const QorGameSave* save, QorGameSaveResCb cb, void* user)
{
    return Dev("Device_SaveGameSave", device, {Text(save ? save->name : nullptr)}, {}, Addr(cb), user);
}
int QOR_SDK_Device_LoadGameSave(void* device, const QorGameSaveLoad* load, QorGameSaveLoadResCb cb, void* user)
{
    return Dev("Device_LoadGameSave", device, {Text(load ? load->path : nullptr)}, {}, Addr(cb), user);
}
int QOR_SDK_Device_Query_Disk(void* device, QorQueryDiskResCb cb, void* user)
{
    return Dev("Device_Query_Disk", device, {}, {}, Addr(cb), user);
}
int QOR_SDK_Device_Mute(void* device, bool mute) { return Dev("Device_Mute", device, {}, {mute}); }
int QOR_SDK_Device_KickOutOther(void* device) { return Dev("Device_KickOutOther", device); }
int QOR_SDK_Device_SwitchVideoSize(void* device, const QorSize* size)
{
    // Widening to int64_t before the choice keeps -1 negative: next to an unsigned 32-bit field it
    // would turn into 4294967295.
    return Dev("Device_SwitchVideoSize", device, {}, {size ? int64_t{size->width} : -1, size ? int64_t{size->height} : -1});
}
int QOR_SDK_Device_GetActivePackage(void* device) { return Dev("Device_GetActivePackage", device); }
int QOR_SDK_Device_UpdateStreamTimeout(void* device, uint64_t timeout_ms)
{
    // The cast is required because a braced list refuses the narrowing from uint64_t. Values above
    // the int64_t maximum show up as negative numbers.
    return Dev("Device_UpdateStreamTimeout", device, {}, {static_cast<int64_t>(timeout_ms)});
}
int QOR_SDK_Device_QueryIme(void* device, QorIMEStatusCb cb, void* user)
{
    return Dev("Device_QueryIme", device, {}, {}, Addr(cb), user);
}
int QOR_SDK_Device_GamepadConnect(void* device, int32_t player_id)
{
    return Dev("Device_GamepadConnect", device, {}, {player_id});
}
int QOR_SDK_Device_GamepadDisconnect(void* device, int32_t player_id)
{
    return Dev("Device_GamepadDisconnect", device, {}, {player_id});
}
int QOR_SDK_Device_SendGamepadButton(void* device, QorGamepadButton* button)
{
    return Dev("Device_SendGamepadButton", device, {}, {button ? button->button : -1});
}
int QOR_SDK_Device_SendJoystickAxis(void* device, QorJoystickAxis* axis)
{
    return Dev("Device_SendJoystickAxis", device, {}, {axis ? axis->axis : -1});
}

}  // extern "C"
