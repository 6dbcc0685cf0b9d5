/*
 * Each device callback becomes one line of text, so a test can compare a whole run of events with
 * a vector of strings. The overrides of Recorder format their arguments and hand the line to add,
 * which checks the thread and the device before storing it. The vector has no lock, so tests read
 * it after the main queue has been pumped. OnVelmoThread joins its thread, so the callbacks it ran
 * have returned before the test goes on.
 */
#pragma once

// A device delegate that writes every event it receives as one line, device parameters, and a
// helper that runs code on a thread of its own, as velmo's loop threads run callbacks.

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MainExecutor.h"
#include "QorDevice.h"
#include "QorDeviceDelegate.h"

namespace devicetest {

inline QorDeviceParamsObc Params()
{
    QorDeviceParamsObc params;
    params.deviceID = "dev-1";
    params.ipAddress = "127.0.0.1";
    params.port = 9000;
    params.uid = "user-7";
    params.token = "secret-token-123";
    params.transport = 1;
    return params;
}

// Runs `fn` on a thread of its own and waits for it.
inline void OnVelmoThread(const std::function<void()>& fn) { std::thread(fn).join(); }

class Recorder : public QorDeviceDelegate {
public:
    using M = QorDeviceDelegate::Method;

    // True unless the test listed the method in skipped, so a recorder left alone claims each
    // optional message.
    bool implements(M m) const override { return !skipped.count(m); }
    void onKickout(const std::shared_ptr<QorDevice>& d, int64_t reason) override
    {
        add(d, "kickout " + std::to_string(reason));
    }
    void onReady(const std::shared_ptr<QorDevice>& d) override
    {
        add(d, "ready");
        // The line is stored first, so a hook that closes the device still leaves "ready" in
        // events.
        if (on_ready) {
            on_ready(d);
        }
    }
    void onError(const std::shared_ptr<QorDevice>& d, const QorError& e) override
    {
        add(d, "error " + std::to_string(e.code) + " " + e.msg.value_or("<null>"));
    }
    void onExceptionStatus(const std::shared_ptr<QorDevice>& d, int64_t status,
                           const std::optional<std::string>& msg) override
    {
        add(d, "status " + std::to_string(status) + " " + msg.value_or("<null>"));
    }
    void onScreenSize(const std::shared_ptr<QorDevice>& d, const QorSizeObc& s) override
    {
        add(d, "screen " + std::to_string(s.width) + "x" + std::to_string(s.height));
    }
    void onRotation(const std::shared_ptr<QorDevice>& d, int64_t r) override { add(d, "rotation " + std::to_string(r)); }
    void onIMEStatus(const std::shared_ptr<QorDevice>& d, const nlohmann::json& ime) override { add(d, "ime " + ime.dump()); }
    void onClipData(const std::shared_ptr<QorDevice>& d, const std::string& t) override { add(d, "clip " + t); }
    void onPushMsg(const std::shared_ptr<QorDevice>& d, const std::string& t) override { add(d, "push " + t); }
    void onFrontPackage(const std::shared_ptr<QorDevice>& d, const std::string& t) override { add(d, "package " + t); }

    std::vector<std::string> events;
    // Stays true when no event arrived, so it means something only together with a check of
    // events.
    bool all_on_main = true;
    std::set<M> skipped;
    std::function<void(const std::shared_ptr<QorDevice>&)> on_ready;
    // An owning reference: the device cannot be destroyed until this is reset.
    std::shared_ptr<QorDevice> expected_device;

private:
    void add(const std::shared_ptr<QorDevice>& d, std::string line)
    {
        all_on_main = all_on_main && platform::MainExecutor::IsMainThread();
        if (expected_device) {
            EXPECT_EQ(d, expected_device) << line;
        }
        events.push_back(std::move(line));
    }
};

}  // namespace devicetest
