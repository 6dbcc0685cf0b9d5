// A host of the library that ends with exit(7) while a device streams over KCP:
//   sdk_exit_host <device simulator port> <log folder> main|thread|callback
//     main:     the main thread calls exit(7);
//     thread:   a thread of the program's own calls exit(7) while the main thread waits;
//     callback: the stream's video callback (a task of the library's media loop) calls exit(7).
// Prints "streaming" once frames arrive. The services come from the file CORVINA_CONFIG names.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "qor_sdk.h"

namespace {

constexpr int kFrames = 5;

std::atomic<int> ready{0};
std::atomic<int> frames{0};
std::atomic<bool> exit_in_callback{false};

void OnReady(void*, void*) { ready.store(1); }

void OnVideo(const QorVideoParam*, void*, const uint8_t*, int32_t, void*)
{
    if (frames.fetch_add(1) + 1 == kFrames && exit_in_callback.load()) {
        std::printf("streaming\n");
        std::fflush(stdout);
        std::exit(7);
    }
}

bool WaitFor(const std::atomic<int>& value, int at_least)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (value.load() < at_least) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

[[noreturn]] void WaitForEver()
{
    for (;;) {
        ::pause();
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc == 4 ? argv[3] : "";
    if (mode != "main" && mode != "thread" && mode != "callback") {
        std::fprintf(stderr, "usage: sdk_exit_host <port> <log folder> main|thread|callback\n");
        return 2;
    }
    exit_in_callback.store(mode == "callback");
    if (QOR_SDK_Init(argv[2]) != 0) {
        return 3;
    }
    QorSdkParam sdk_param = {false, "app-key-exit-host"};
    void* sdk = nullptr;
    if (QOR_SDK_Add(&sdk, &sdk_param) != 0) {
        return 3;
    }
    QorDeviceParam param;
    std::memset(&param, 0, sizeof(param));
    param.device_id = "dev-exit-host";
    param.host = "127.0.0.1";
    param.port = static_cast<uint16_t>(std::atoi(argv[1]));
    param.uid = "user-exit";
    param.token = "token-of-the-exit-host-01";
    param.client_type = 8;
    param.transport = QOR_TRANSPORT_KCP;
    QorDeviceNotifies notifies;
    std::memset(&notifies, 0, sizeof(notifies));
    notifies.ready_notify = OnReady;
    void* device = nullptr;
    if (QOR_SDK_Device_Add(sdk, &param, &device, &notifies, nullptr) != 0 || !WaitFor(ready, 1)) {
        return 4;
    }
    QorRealPlayParam play;
    std::memset(&play, 0, sizeof(play));
    play.capture_size.width = 720;
    play.capture_size.height = 1280;
    play.fps = 30;
    play.video_support = "h264";
    play.bitrate_kbps = 2000;
    play.notifies.video_callback = OnVideo;
    if (QOR_SDK_Device_StartRealPlay(device, &play) != 0) {
        return 5;
    }
    if (mode == "callback") {
        WaitForEver();
    }
    if (!WaitFor(frames, kFrames)) {
        return 6;
    }
    std::printf("streaming\n");
    std::fflush(stdout);
    if (mode == "thread") {
        std::thread([] { std::exit(7); }).detach();
        WaitForEver();
    }
    std::exit(7);
}
