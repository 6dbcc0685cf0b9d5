// Cost of the device's class layer on the input path: touchMove with 10 points and sendText, each
// measured through QorDevice and as the bare C call into the recording double of velmo's C
// interface; the difference is what QorDevice adds (conversion, the 10-slot array, the text).
#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QorClient.h"
#include "QorDevice.h"
#include "QorDeviceDelegate.h"
#include "TransObc.h"
#include "qor_sdk_double.h"

namespace {

constexpr int kBatch = 5000;
constexpr int kBatches = 40;

class Quiet : public QorDeviceDelegate {
public:
    void onKickout(const std::shared_ptr<QorDevice>&, int64_t) override {}
};

// Nanoseconds per call, the best batch of kBatches (the double's record is cleared between batches).
double NsPerCall(const std::function<void()>& call)
{
    double best = 1e18;
    for (int b = 0; b < kBatches; ++b) {
        qor_double::Reset();
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            call();
        }
        auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, ns / kBatch);
    }
    return best;
}

void Report(const char* what, double through_device, double bare)
{
    std::printf("%-22s QorDevice %8.1f ns   bare C call %8.1f ns   class layer %8.1f ns\n", what, through_device, bare,
                through_device - bare);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    auto client = QorClient::init(std::make_shared<QorClientParamsObc>());
    QorDeviceParamsObc params;
    params.deviceID = "bench";
    params.ipAddress = "127.0.0.1";
    params.port = 1;
    params.uid = "u";
    params.token = "t";
    auto quiet = std::make_shared<Quiet>();
    auto device = client->createDevice(params, quiet);
    if (!device) {
        std::fprintf(stderr, "no device\n");
        return 1;
    }
    void* handle = device->deviceHandle();

    std::vector<QorTouchObc> touches(10);
    for (int i = 0; i < 10; ++i) {
        touches[i].index = i;
        touches[i].x = 0.1f * static_cast<float>(i);
        touches[i].y = 0.05f * static_cast<float>(i);
    }
    QorMoveEvent events[10] = {};
    for (int i = 0; i < 10; ++i) {
        TransObcToC(touches[i], &events[i]);
    }
    events[9].sync = true;
    const std::string text = "The quick brown fox jumps over the lazy dog";

    Report("touchMove, 10 points", NsPerCall([&] { device->touchMove(touches); }),
           NsPerCall([&] { QOR_SDK_Device_SendMoveEvent(handle, events, 10); }));
    Report("sendText, 43 bytes", NsPerCall([&] { device->sendText(text); }),
           NsPerCall([&] { QOR_SDK_Device_SendText(handle, text.c_str()); }));
    device->close();
    return 0;
}
