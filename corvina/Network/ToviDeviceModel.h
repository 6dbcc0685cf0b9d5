#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// The backend's record of one cloud phone in the user's device list, plus four fields of
// client-side state that never travel.
struct ToviDeviceModel {
    std::optional<bool> lock;
    std::optional<std::string> alias;
    std::optional<int64_t> cardType;
    std::optional<int64_t> deviceStatus;
    std::optional<int64_t> deviceID;          // "deviceId"
    std::optional<std::string> deviceStatusDesc;
    std::optional<std::string> expireTime;
    std::optional<std::string> endTime;
    std::optional<std::string> note;
    std::optional<int64_t> remainTime;
    std::optional<std::string> startTime;
    std::optional<std::string> uid;
    std::optional<int64_t> groupID;           // "groupId"
    std::optional<std::string> groupName;
    std::optional<int64_t> root;
    std::optional<std::string> maintainInfo;
    std::optional<int64_t> maintainStatus;
    std::optional<std::string> lenderUid;
    std::optional<int64_t> maintainRenew;
    std::optional<int64_t> useStatus;
    int64_t pushStatus = 0;
    bool isSelected = false;
    bool beAuthorized = false;
    std::optional<std::string> lendEndTime;
    std::optional<std::string> borrowEndTime;
    std::optional<int64_t> borrowRemainTime;
    std::optional<int64_t> lendRemainTime;
    std::optional<int64_t> msgId;
    bool delayLoadSnapshot = false;
    std::optional<int64_t> autopay;

    // Every key optional, null as absent, a value of another JSON type fails the record. Throws
    // strictjson::DecodeError.
    static ToviDeviceModel fromJson(const nlohmann::json& json);
    static std::optional<ToviDeviceModel> decode(const nlohmann::json& json, std::string* error = nullptr);
    nlohmann::json toJson() const;

    // Calls visit(key, field) for each of the 26 coded fields, in coding-key order; one list serves
    // decoding and encoding, so the two cannot drift apart.
    template <typename Self, typename Visit>
    static void forEachCodedField(Self& m, Visit&& visit)
    {
        visit("note", m.note);
        visit("lock", m.lock);
        visit("cardType", m.cardType);
        visit("deviceId", m.deviceID);
        visit("deviceStatus", m.deviceStatus);
        visit("deviceStatusDesc", m.deviceStatusDesc);
        visit("endTime", m.endTime);
        visit("expireTime", m.expireTime);
        visit("groupId", m.groupID);
        visit("alias", m.alias);
        visit("remainTime", m.remainTime);
        visit("startTime", m.startTime);
        visit("uid", m.uid);
        visit("groupName", m.groupName);
        visit("lenderUid", m.lenderUid);
        visit("useStatus", m.useStatus);
        visit("maintainInfo", m.maintainInfo);
        visit("maintainStatus", m.maintainStatus);
        visit("maintainRenew", m.maintainRenew);
        visit("autopay", m.autopay);
        visit("root", m.root);
        visit("lendEndTime", m.lendEndTime);
        visit("borrowEndTime", m.borrowEndTime);
        visit("borrowRemainTime", m.borrowRemainTime);
        visit("lendRemainTime", m.lendRemainTime);
        visit("msgId", m.msgId);
    }

    bool operator==(const ToviDeviceModel&) const = default;
};
