#pragma once

// A QorClient and its devices over the recording double of velmo's C interface, with a delegate
// that writes every event it receives as one line, and helpers that fire the callbacks velmo was
// given from a thread of their own, as velmo's loop threads do.

#include "device_recorder.h"

#include "QorCallbackRegistry.h"
#include "QorClient.h"
#include "QorUserKey.h"
#include "main_pump.h"
#include "qor_sdk_double.h"

namespace devicetest {

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qor_double::Reset();
        client = QorClient::init(std::make_shared<QorClientParamsObc>());
        recorder = std::make_shared<Recorder>();
    }
    void TearDown() override
    {
        for (auto& d : opened) {
            d->close();
        }
        PumpMainQueue();
        EXPECT_EQ(QorCallbackRegistry::queryCount(), 0u);
    }

    // A created device; its Device_Add call is the last one recorded.
    std::shared_ptr<QorDevice> Open(QorDeviceParamsObc params = Params())
    {
        std::optional<QorError> error;
        auto device = client->createDevice(params, recorder, &error);
        EXPECT_FALSE(error) << error->code;
        if (device) {
            opened.push_back(device);
            recorder->expected_device = device;
        }
        return device;
    }
    static qor_double::Call LastCall(const std::string& fn)
    {
        auto calls = qor_double::Calls(fn);
        EXPECT_FALSE(calls.empty()) << fn;
        return calls.empty() ? qor_double::Call{} : calls.back();
    }
    // The notification table and user pointer velmo was given for the last device.
    static QorDeviceNotifies Notifies() { return LastCall("Device_Add").notifies; }
    static void* User() { return LastCall("Device_Add").user; }

    std::shared_ptr<QorClient> client;
    std::shared_ptr<Recorder> recorder;
    std::vector<std::shared_ptr<QorDevice>> opened;
};

}  // namespace devicetest
