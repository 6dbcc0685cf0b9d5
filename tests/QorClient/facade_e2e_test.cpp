// QorClient end to end: the real libvelmo.so against the device simulator and the backend
// simulator on loopback. A client, an address lookup, a device, a command, a query, a touch from
// the touch view, a pushed notification, and close; every answer on the main thread.
#include <unistd.h>

#include <QApplication>
#include <QByteArray>
#include <QMouseEvent>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <algorithm>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QorClient.h"
#include "QorDeviceTouchView.h"
#include "e2e_backend.h"
#include "device_recorder.h"
#include "device_sim_process.h"
#include "main_pump.h"
#include "test_http_server.h"

using namespace devicetest;
using namespace std::chrono_literals;
using platform::MainExecutor;

namespace {

class FacadeEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { env_.Start("qorclient-e2e", false); }
    static void TearDownTestSuite() { env_.Stop(); }

    static inline e2e::Backend env_;
    static inline const std::filesystem::path& logs_ = env_.logs;
};

}  // namespace

namespace {

// Fires the view's mouse handlers as the platform does.
void Mouse(QWidget& view, QEvent::Type type, double x, double y)
{
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, QPointF(x, y), view.mapToGlobal(QPointF(x, y)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(&view, &e);
}

bool Has(const Recorder& r, const std::string& line)
{
    return std::find(r.events.begin(), r.events.end(), line) != r.events.end();
}

// The library started and one client on it.
std::shared_ptr<QorClient> StartClient(const std::filesystem::path& logs)
{
    QorClient::sdkInit(logs.string());
    auto options = std::make_shared<QorClientParamsObc>();
    options->appKey = "app-key-1";
    return QorClient::init(options);
}

}  // namespace

TEST_F(FacadeEndToEnd, ClientDeviceCommandQueryTouchAndClose)
{
    auto client = StartClient(logs_);
    ASSERT_NE(client->getCtx(), nullptr);

    // velmo refuses a probe to port 0 at once.
    EXPECT_EQ(QorClient::pingStart("127.0.0.1", 0, 64, 100, [](const auto&, int32_t, int32_t) { ADD_FAILURE(); }), 0u);

    // The address service's answer, decrypted by velmo, on the main thread.
    std::optional<QorDeviceParamsObc> address;
    std::optional<QorError> address_error;
    bool address_on_main = false;
    client->getDeviceParams("dev-7", "user-42", "tok-1", [&](const QorDeviceParamsObc& p, const std::optional<QorError>& e) {
        address = p;
        address_error = e;
        address_on_main = MainExecutor::IsMainThread();
    });
    ASSERT_TRUE(PumpUntil([&] { return address.has_value(); }, 10s));
    EXPECT_FALSE(address_error) << address_error->code;
    EXPECT_TRUE(address_on_main);
    EXPECT_FALSE(address->ipAddress.value_or("").empty());
    EXPECT_NE(address->port, 0);
    EXPECT_EQ(address->deviceID, "dev-7");

    // The device itself is on the simulator (the service's address is not a loopback one).
    devsim::DeviceSimProcess sim;
    // QueryScreenRes {common {result "ok"}, screen {1080, 2400}}, as the device's protobuf writes it.
    sim.Command("answer 40015 ok 0a0412026f6b120608b80810e012");
    const QorDeviceParamsObc params = e2e::SimParams(sim, "dev-7", 2);  // KCP
    auto recorder = std::make_shared<Recorder>();
    std::optional<QorError> error;
    auto device = client->createDevice(params, recorder, &error);
    ASSERT_TRUE(device) << error->code;
    recorder->expected_device = device;
    ASSERT_TRUE(PumpUntil([&] { return Has(*recorder, "screen 1080x2400"); }, 10s));
    ASSERT_GE(recorder->events.size(), 2u);
    EXPECT_EQ(recorder->events[0], "ready");

    // A command: the system key reaches the device as code 0 and sys_code 5.
    device->sendSystemKey(5, 1);
    auto key = sim.WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "10003"; });
    ASSERT_TRUE(key);
    EXPECT_EQ(key->Text("operation"), "1");
    EXPECT_EQ(key->Text("code"), "0");
    EXPECT_EQ(key->Text("sys_code"), "5");

    // Twelve touches: ten reach the device, sync on the last.
    std::vector<QorTouchObc> touches(12);
    for (int i = 0; i < 12; ++i) {
        touches[i].index = i;
        touches[i].x = 0.5f;
        touches[i].y = 0.25f;
    }
    device->touchMove(touches);
    auto moves = sim.WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "10002"; });
    ASSERT_TRUE(moves);
    EXPECT_EQ(moves->Text("count"), "10");
    const std::string moves_text = moves->Text("moves");
    EXPECT_EQ(std::count(moves_text.begin(), moves_text.end(), ','), 9);
    EXPECT_EQ(moves_text.substr(moves_text.size() - 2), ":1") << moves_text;
    EXPECT_EQ(moves_text.find(":1,"), std::string::npos) << "sync before the last: " << moves_text;

    // A query: the shell command's answer, error first, on the main thread.
    std::optional<std::string> result;
    std::optional<QorError> adb_error;
    int adb_calls = 0;
    bool adb_on_main = false;
    device->sendAdbCommand(std::optional<std::string>("echo hi"),
                           QorDevice::ResultCompletion([&](std::optional<QorError> e, std::optional<std::string> r) {
                               adb_calls++;
                               adb_error = e;
                               result = r;
                               adb_on_main = MainExecutor::IsMainThread();
                           }));
    ASSERT_TRUE(PumpUntil([&] { return adb_calls > 0; }, 10s));
    auto adb = sim.WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "40003"; });
    ASSERT_TRUE(adb);
    EXPECT_FALSE(adb_error);
    EXPECT_EQ(result, "ok");
    EXPECT_TRUE(adb_on_main);

    // A touch from the touch view, y from the top edge: 600 of 800 is 0.75.
    QorDeviceTouchView view;
    view.resize(400, 800);
    view.setDelegate(device);
    Mouse(view, QEvent::MouseButtonPress, 100, 600);
    Mouse(view, QEvent::MouseButtonRelease, 100, 600);
    auto down = sim.WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "10001"; });
    ASSERT_TRUE(down);
    EXPECT_EQ(down->Text("operation"), "1");  // the wire's "down"
    auto press = sim.WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "10002"; });
    ASSERT_TRUE(press);
    EXPECT_EQ(press->Text("moves"), "0:0.250000:0.750000:0:1");
    auto up = sim.WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "10001"; });
    ASSERT_TRUE(up);
    EXPECT_EQ(up->Text("operation"), "0");  // the wire's "up"

    // A notification pushed by the device: the foreground package, exactly its bytes.
    sim.Command("notify bs 40016 0a07636f6d2e617070");  // ActivePackage {"com.app"}
    ASSERT_TRUE(PumpUntil([&] { return Has(*recorder, "package com.app"); }, 5s));
    EXPECT_TRUE(recorder->all_on_main);

    // Close with a request pending: it never completes, and nothing arrives afterwards.
    sim.Command("answer 40015 silent");
    int late = 0;
    device->queryScreenSize([&](std::optional<QorSizeObc>, std::optional<QorError>) { late++; });
    const std::size_t events = recorder->events.size();
    device->close();
    PumpUntil([] { return false; }, 300ms);  // velmo cancels the pending query (10014) meanwhile
    EXPECT_EQ(late, 0);
    EXPECT_EQ(recorder->events.size(), events);
    QorClient::sdkCleanup();
}

TEST_F(FacadeEndToEnd, AKickOutReasonFromTheDeviceStaysUnsigned)
{
    auto client = StartClient(logs_);
    devsim::DeviceSimProcess sim;
    const QorDeviceParamsObc params = e2e::SimParams(sim, "dev-8", 1);  // WebSocket
    auto recorder = std::make_shared<Recorder>();
    auto device = client->createDevice(params, recorder);
    ASSERT_TRUE(device);
    recorder->expected_device = device;
    ASSERT_TRUE(PumpUntil([&] { return Has(*recorder, "ready"); }, 10s));
    sim.Command("kickout -1");
    ASSERT_TRUE(PumpUntil([&] { return Has(*recorder, "kickout 4294967295"); }, 5s))
        << ::testing::PrintToString(recorder->events);
    EXPECT_TRUE(recorder->all_on_main);
    device->close();
    QorClient::sdkCleanup();
}
