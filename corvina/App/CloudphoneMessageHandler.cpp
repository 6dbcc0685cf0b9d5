/*
 * Turns the page's messages, a type text with JSON data, into calls on the communicator, the
 * window manager and the image server. handle() compares the type and either acts in place or
 * passes the data to a private method; a type it does not know does nothing. The fields a request
 * needs are read into optionals and checked before a device or window is touched, while lists of
 * device objects are then checked element by element. Snapshots finish in a callback, which stores
 * the picture and then tells the page.
 */
#include "CloudphoneMessageHandler.h"

#include <QHostAddress>
#include <QString>

#include <regex>

#include "FileLogger.h"
#include "LocalImageServer.h"
#include "LogRedactor.h"
#include "PaskUserTool.h"
#include "WebFields.h"
#include "WindowManager.h"

namespace {

using json = nlohmann::json;

// Message data can carry the user's token, so the redactor runs before the value becomes text. Use
// this for page data that goes to a log.
std::string Redacted(const json& value) { return WebFields::describe(LogRedactor::redactForLog(value)); }

std::string MessageText(const std::string& type, const json& data)
{
    return "Web2NativeMessage(type: " + type + ", data: " + Redacted(data) + ")";
}

// The result points into data and is valid only while data lives unchanged. A value that is not an
// object gives null just like an absent key, so callers need no check of their own; a key holding
// JSON null still gives a pointer.
const json* Member(const json& data, const char* key)
{
    if (!data.is_object()) {
        return nullptr;
    }
    const auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
}

// [object]: an array whose elements are all objects; anything else is missing.
std::optional<std::vector<json>> Objects(const json& data, const char* key)
{
    const json* value = Member(data, key);
    if (!value || !value->is_array()) {
        return std::nullopt;
    }
    // One wrong element refuses the whole list. An empty array passes and gives an empty vector,
    // which callers must tell apart from nullopt.
    for (const auto& element : *value) {
        if (!element.is_object()) {
            return std::nullopt;
        }
    }
    return value->get<std::vector<json>>();
}

// All or nothing: an element that is not accepted as an integer makes the whole list missing, not
// shorter, so deleting or closing never runs on part of a malformed list.
std::optional<std::vector<int64_t>> Integers(const json& data, const char* key)
{
    const json* value = Member(data, key);
    if (!value || !value->is_array()) {
        return std::nullopt;
    }
    std::vector<int64_t> out;
    for (const auto& element : *value) {
        const auto number = WebFields::integerValue(element);
        if (!number) {
            return std::nullopt;
        }
        out.push_back(*number);
    }
    return out;
}

std::optional<std::vector<std::string>> Texts(const json& data, const char* key)
{
    const json* value = Member(data, key);
    if (!value || !value->is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto& element : *value) {
        if (!element.is_string()) {
            return std::nullopt;
        }
        out.push_back(element.get<std::string>());
    }
    return out;
}

std::optional<bool> Boolean(const json& data, const char* key)
{
    const json* value = Member(data, key);
    if (!value || !value->is_boolean()) {
        return std::nullopt;
    }
    return value->get<bool>();
}

// An id of batch control as text: a non-empty text unchanged, a number as its text.
std::optional<std::string> IdText(const json& value)
{
    if (value.is_string()) {
        const auto text = value.get<std::string>();
        return text.empty() ? std::nullopt : std::optional<std::string>(text);
    }
    // Tried before the general number case so that whole numbers get plain decimal digits. Other
    // numbers become their described text, which the caller still has to parse as an integer.
    if (const auto integer = WebFields::integerValue(value)) {
        return std::to_string(*integer);
    }
    if (value.is_number()) {
        return WebFields::describe(value);
    }
    return std::nullopt;
}

// The first key that is present decides, even when its value is unusable: {"deviceId": "",
// "deviceid": 12} gives nullopt, not "12". The order of the keys is therefore their priority.
std::optional<std::string> FirstIdText(const json& object, std::initializer_list<const char*> keys)
{
    for (const char* key : keys) {
        if (const json* value = Member(object, key)) {
            return IdText(*value);
        }
    }
    return std::nullopt;
}

std::string ListText(const std::vector<int64_t>& ids)
{
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        out += (i ? ", " : "") + std::to_string(ids[i]);
    }
    return out + "]";
}

std::string NameAndId(const std::string& name, int64_t id) { return name + " (" + std::to_string(id) + ")"; }

}  // namespace

bool CloudphoneMessageHandler::isHostName(const std::string& text)
{
    // Literals are tried first because an IPv6 address contains colons, which the label pattern
    // below would refuse.
    QHostAddress address;
    if (address.setAddress(QString::fromStdString(text))) {
        return true;
    }
    // A label has 1 to 63 characters: one at the start, up to 61 in the middle and one at the end.
    // The outer two must be a letter or digit, so a hyphen cannot begin or end a label.
    static const std::regex kLabel("[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?");
    if (text.empty() || text.size() > 253) {
        return false;
    }
    size_t from = 0;
    while (true) {
        // Takes one label per round up to the next dot; the label without a dot after it is the
        // last. An empty label never matches, so "a..b" and a name with a trailing dot, such as
        // "host.", are both refused.
        const size_t dot = text.find('.', from);
        const std::string label = text.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
        if (!std::regex_match(label, kLabel)) {
            return false;
        }
        if (dot == std::string::npos) {
            return true;
        }
        from = dot + 1;
    }
}

void CloudphoneMessageHandler::handle(const std::string& type, const nlohmann::json& data)
{
    if (type == "add-cloundphone") {
        addCloudphone(data);
    } else if (type == "request-delete-cloundphone") {
        const auto ids = Integers(data, "deviceArr");
        if (!ids) {
            LogError("❌ request-delete-cloundphone 参数不完整: " + Redacted(data), LogTag::web);
            return;
        }
        for (const int64_t id : *ids) {
            s_.communicator->remove(std::to_string(id));
        }
    } else if (type == "cloudphone-open") {
        open(data);
    } else if (type == "cloudphone-open-at-exist") {
        const auto oldId = WebFields::integer(data, "oldDeviceId");
        const auto id = WebFields::integer(data, "deviceid");
        if (!oldId || !id) {
            LogError("❌ 云机参数不完整", LogTag::web);
            return;
        }
        LogInfo("📱 在已有窗口打开云机: 旧设备" + std::to_string(*oldId) + " -> 新设备" + std::to_string(*id),
                LogTag::web);
    } else if (type == "close-all-cloudphone") {
        WebFields::printLine("❌ 关闭所有云机");
        s_.communicator->stopInputSync();
        s_.windows->closeAllWindows();
    } else if (type == "close-select-cloudphone") {
        const auto ids = Integers(data, "deviceArr");
        if (!ids) {
            return;
        }
        WebFields::printLine("❌ 关闭指定云机: " + ListText(*ids));
        // Input sync ends here whether or not the listed devices belong to the synced group. A
        // malformed list has already returned above and leaves the sync running.
        s_.communicator->stopInputSync();
        s_.windows->closeWindows(*ids);
    } else if (type == "more-cloudphone-open") {
        moreOpen(data);
    } else if (type == "batch-request-preview") {
        batchPreview(type, data);
    } else if (type == "local-preview-path") {
        if (!WebFields::text(data, "path")) {
            WebFields::printLine("❌ localPreviewPath 参数不完整");
        }
    } else if (type == "request-paste-to-cloudphone") {
        paste(type, data);
    } else if (type == "batch-control") {
        batchControl(data);
    } else if (type == "batch-control-status") {
        batchControlStatus(data);
    }
}

void CloudphoneMessageHandler::addCloudphone(const json& data)
{
    const json* userInfo = Member(data, "userInfo");
    const auto uid = userInfo ? WebFields::text(*userInfo, "uid") : std::nullopt;
    const auto token = userInfo ? WebFields::text(*userInfo, "token") : std::nullopt;
    const auto devices = Objects(data, "deviceArr");
    if (!uid || !token || !devices) {
        LogError("❌ add-cloundphone 参数不完整: " + Redacted(data), LogTag::web);
        return;
    }
    // Only the token of the stored user is replaced; the other fields are saved back as loaded. A
    // missing user or a failed save is logged and does not stop the devices from being added.
    if (s_.users) {
        auto& store = s_.users->storageManager();
        if (auto user = store.loadUser(s_.users->userDataFile)) {
            user->token = *token;
            if (!store.saveUser(*user, s_.users->userDataFile)) {
                LogError("❌ add-cloundphone 更新本地 token 失败", LogTag::web);
            }
        } else {
            LogWarning("⚠️ add-cloundphone 未找到本地用户数据，无法同步 token", LogTag::web);
        }
    }
    // Kept after the save and before the first add, and run whatever the outcome of the save.
    s_.communicator->refreshUserToken();
    for (const json& element : *devices) {
        // Each device stands alone: a bad one is logged and skipped, and the rest are still added.
        // The port is checked as a 64-bit value, because 65537, for example, would become 1 once
        // cut to 16 bits.
        const auto id = WebFields::integer(element, "deviceid");
        const auto ip = WebFields::text(element, "ip");
        const auto port = WebFields::integer(element, "port");
        // The library keeps the port in 16 bits; a wrapped port would reach another service.
        if (!id || !ip || !port || *port < 1 || *port > 65535 || !isHostName(*ip)) {
            LogWarning("⚠️ add-cloundphone 设备参数不完整: " + Redacted(element), LogTag::web);
            continue;
        }
        const std::string idText = std::to_string(*id);
        DeviceOptions options{*ip, *port, CloudPhoneValueTypes::DeviceConnectType::udp};
        // The callback holds its own copy of the id text, so it does not depend on this loop's
        // variables when the result arrives.
        s_.communicator->add(idText, options, *uid, *token, [idText](bool ok) {
            QorLog("add-cloundphone SDK add device " + idText + ": " + (ok ? "true" : "false"), LogTag::web,
                   ok ? LogLevel::info : LogLevel::warning);
        });
    }
}

void CloudphoneMessageHandler::open(const json& data)
{
    const auto id = WebFields::integer(data, "deviceid");
    const auto name = WebFields::text(data, "devicename");
    if (!id || !name) {
        WebFields::printLine("❌ 云机参数不完整");
        return;
    }
    WebFields::printLine("📱 打开云机: " + NameAndId(*name, *id));
    // The authentication text and the user information are optional and serve only these printed
    // lines, masked or redacted; opening the device does not depend on them.
    if (const auto auth = WebFields::text(data, "auth_params")) {
        WebFields::printLine("  认证参数: " + LogRedactor::maskText(*auth));
    }
    if (WebFields::isObject(data, "userInfo")) {
        WebFields::printLine("  用户信息: " + Redacted(data["userInfo"]));
    }
    // Must come before the isPlaying test. The other way round, a request for a device that is
    // already playing would return without bringing its window forward.
    if (s_.windows->activateWindow(*id)) {
        WebFields::printLine("📱 云机已打开，已将窗口置于最前: " + NameAndId(*name, *id));
        return;
    }
    if (s_.communicator->isPlaying(std::to_string(*id))) {
        return;
    }
    s_.windows->openWindow(*id, *name);
}

void CloudphoneMessageHandler::moreOpen(const json& data)
{
    const auto devices = Objects(data, "deviceArr");
    const auto sort = Boolean(data, "isSort");
    if (!devices || !sort) {
        WebFields::printLine("❌ 批量打开云机参数不完整");
        return;
    }
    WebFields::printLine("📱 批量打开云机: " + std::to_string(devices->size()) + " 台, 是否排列: " +
                         (*sort ? "true" : "false"));
    if (WebFields::isObject(data, "userInfo")) {
        const auto uid = WebFields::text(data["userInfo"], "uid");
        // The token only has to be present for the line to appear; its value is not printed.
        if (uid && WebFields::text(data["userInfo"], "token")) {
            WebFields::printLine("  用户: " + *uid);
        }
    }
    for (const json& element : *devices) {
        const auto id = WebFields::integer(element, "deviceid");
        const auto name = WebFields::text(element, "devicename");
        if (!id || !name) {
            WebFields::printLine("❌ 云机参数不完整");
            continue;
        }
        // A playing device already has its window; the rest of the batch still opens.
        if (s_.communicator->isPlaying(std::to_string(*id))) {
            continue;
        }
        s_.windows->openWindow(*id, *name);
    }
}

void CloudphoneMessageHandler::batchPreview(const std::string& type, const json& data)
{
    // A quality outside the signed 32-bit range refuses the whole batch, just as a missing one
    // does.
    const auto quality = WebFields::integer(data, "quality");
    const auto devices = Objects(data, "deviceArr");
    if (!quality || !devices || *quality < INT32_MIN || *quality > INT32_MAX) {
        WebFields::printLine("❌ 预览图 参数不完整 " + MessageText(type, data));
        return;
    }
    const SnapshotOptions options{{720, 1280}, *quality, CloudPhoneValueTypes::ImageFormat::webP};
    for (const json& element : *devices) {
        const auto id = WebFields::integer(element, "deviceid");
        // Without an id there is nothing to name in an answer, so the element is passed over
        // silently.
        if (!id) {
            continue;
        }
        const std::string idText = std::to_string(*id);
        // The callback captures what it needs instead of this handler. The sender is shared and
        // stays alive with the callback; the image server is a plain pointer and must outlive
        // every pending snapshot.
        s_.communicator->captureSnapshot(
            idText, options,
            [sender = s_.sender, server = s_.imageServer, idText](std::optional<SnapshotInfo> info,
                                                                  std::optional<std::string> error) {
                if (error) {
                    WebFields::printLine("预览图： deviceID：" + idText + " error:" + *error);
                    return;
                }
                const size_t bytes = info && info->data ? info->data->size() : 0;
                WebFields::printLine("预览图： deviceID：" + idText + " image:" +
                                     (info ? std::to_string(bytes) + " bytes" : std::string("nil")));
                const int64_t deviceId = WebFields::parseInt64(idText).value_or(0);
                // Three cases count as no picture: no info, info without data, and data of zero
                // length. Nothing is stored then, and the page gets rotation 0.
                if (!info || !info->data || info->data->empty()) {
                    // The page must know which device has no picture.
                    sender->sendBatchPreview(deviceId, 0);
                    return;
                }
                // Stored before the page is told, so the picture is already in place when the page
                // reacts to the message. Without a server the message is still sent.
                if (server) {
                    server->storeImage(*info->data, idText);
                }
                // The rotation counts quarter turns and the page gets degrees: 1 becomes 90 and 3
                // becomes 270.
                sender->sendBatchPreview(deviceId, info->rotation * 90);
            });
    }
}

void CloudphoneMessageHandler::paste(const std::string& type, const json& data)
{
    const auto content = Texts(data, "content");
    const auto devices = Objects(data, "deviceArr");
    const auto pasteType = WebFields::text(data, "type");
    if (!content || !devices || !pasteType) {
        LogError("❌ 粘贴到云机参数不完整: " + MessageText(type, data), LogTag::web);
        return;
    }
    // Texts and devices pair by position. With content "a", "b" and devices 7, 9, device 7 gets
    // "a" and 9 gets "b", while "paste-all" gives "a" to both. A device without an id ends the
    // loop, and those before it keep what they received.
    for (size_t i = 0; i < devices->size(); ++i) {
        const auto id = WebFields::integer((*devices)[i], "id");
        if (!id || content->empty()) {
            return;
        }
        if (*pasteType == "paste-all") {
            s_.communicator->copyTextToPasteboard((*content)[0], std::to_string(*id));
        } else {
            // With more devices than texts, the remaining devices get nothing.
            if (i >= content->size()) {
                return;
            }
            s_.communicator->copyTextToPasteboard((*content)[i], std::to_string(*id));
        }
    }
}

void CloudphoneMessageHandler::batchControl(const json& data)
{
    const json* main = Member(data, "mainDevice");
    std::optional<int64_t> mainId;
    std::optional<std::string> mainText;
    if (main && main->is_object()) {
        mainText = FirstIdText(*main, {"deviceId", "deviceid"});
        if (mainText) {
            mainId = WebFields::parseInt64(*mainText);
        }
    }
    const auto elements = Objects(data, "deviceArr");
    // Past this check main is an object and mainText holds a value, since mainId can only come
    // from them. The dereferences of both further down rely on that.
    if (!mainId || *mainId < 1 || !elements) {
        LogError("❌ 批量输入同步参数不完整: " + Redacted(data), LogTag::web);
        return;
    }
    // Device ids are the canonical decimal texts: "+12" and "12" are one device.
    const std::string mainCanonical = std::to_string(*mainId);
    std::vector<std::string> group;
    for (const json& element : *elements) {
        const auto text = FirstIdText(element, {"deviceId", "deviceid", "id"});
        if (!text) {
            continue;
        }
        // An id that does not parse is dropped without a message. Duplicates are kept, and so is
        // the main device if the page lists it; an empty group is passed on as well.
        if (const auto parsed = WebFields::parseInt64(*text)) {
            group.push_back(std::to_string(*parsed));
        }
    }
    s_.communicator->startInputSync(mainCanonical, group);

    // The id text as the page sent it is the fallback name; "deviceName" wins over "devicename".
    std::string name = *mainText;
    if (const auto n = WebFields::text(*main, "deviceName")) {
        name = *n;
    } else if (const auto n2 = WebFields::text(*main, "devicename")) {
        name = *n2;
    }
    // A setting that was never stored counts as "on".
    if (s_.settings->stringValue(SettingsKey::syncCtlCloseOtherDevices).value_or("on") == "on") {
        // Members of the group are not spared: with main device 12, group 13 and open windows 12,
        // 13 and 20, both 13 and 20 close. The ids are collected first so that closing cannot
        // disturb the list being walked. The window manager is called directly, since the page's
        // close requests would also stop the sync just started.
        std::vector<int64_t> others;
        for (const auto& window : s_.windows->windows()) {
            const int64_t id = window->deviceID();
            if (id != *mainId && id > 0) {
                others.push_back(id);
            }
        }
        s_.windows->closeWindows(others);
    }
    // The same choice as in open(): raise an existing window, leave a playing device alone,
    // otherwise open a new window.
    if (!s_.windows->activateWindow(*mainId) && !s_.communicator->isPlaying(mainCanonical)) {
        s_.windows->openWindow(*mainId, name);
    }
}

void CloudphoneMessageHandler::batchControlStatus(const json& data)
{
    const auto status = WebFields::integer(data, "status");
    if (!status) {
        return;
    }
    // 0 and 1 switch the sync off and on, while 2 stops it with the same call the close requests
    // use. Other numbers are ignored.
    if (*status == 0) {
        s_.communicator->setInputSyncEnabled(false);
    } else if (*status == 1) {
        s_.communicator->setInputSyncEnabled(true);
    } else if (*status == 2) {
        s_.communicator->stopInputSync();
    }
}
