#include "common/uvw2/uvthread.h"

#include <future>
#include <mutex>

#include "common/uvw2/logger.h"
#include "common/uvw2/platform_thread.h"

namespace orrin::uvw2 {

namespace {

// libuv starts its worker threads on the first request that needs them, and a new thread takes
// its creator's name: the workers would carry, for the rest of the process, the name of whichever
// loop thread asked first ("query_dns", "tcpthread" ...). Start them once from a thread named
// after them instead.
void StartLibuvWorkers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::thread([] {
            PlatformThread::SetName("uv_worker");
            uv_loop_t loop;
            if (uv_loop_init(&loop) != 0) {
                return;
            }
            uv_work_t work;
            if (uv_queue_work(&loop, &work, [](uv_work_t*) {}, [](uv_work_t*, int) {}) == 0) {
                uv_run(&loop, UV_RUN_DEFAULT);
            }
            uv_loop_close(&loop);
        }).join();
    });
}

}  // namespace

UVThread::UVThread(const std::string& name) : UVService(name) {}

UVThread::~UVThread()
{
    CHECK(!running_) << "thread is still running, thread:" << Name();
    LOG_TRACE << "libuv thread ended, thread:" << Name();
}

void UVThread::Start()
{
    std::lock_guard<std::recursive_mutex> lock(thread_mutex_);
    if (running_) {
        return;
    }
    StartLibuvWorkers();
    // Shared with the thread: it may still be inside set_value when Start returns.
    auto started = std::make_shared<std::promise<void>>();
    auto ready = started->get_future();
    thread_ = std::make_shared<std::thread>([this, started] { Body(*started); });
    ready.wait();
    running_ = true;
}

void UVThread::Body(std::promise<void>& started)
{
    PlatformThread::SetName(Name());
    Init();
    started.set_value();
    LOG_TRACE << "starting libuv loop, thread:" << Name();
    OnThreadStart();
    Run();
    OnThreadStop();
    Destroy();
    LOG_TRACE << "libuv loop ended, thread:" << Name();
}

void UVThread::Stop()
{
    LOG_TRACE << "stopping libuv loop, thread:" << Name();
    {
        std::lock_guard<std::recursive_mutex> lock(thread_mutex_);
        if (running_) {
            AddTask(UV_FROM_HERE, [this] { Finish(); }, true);
        }
        running_ = false;
        if (thread_ && thread_->joinable()) {
            thread_->join();
        }
        thread_.reset();
    }
    LOG_TRACE << "libuv loop stopped, thread:" << Name();
}

void UVThread::LeaveToProcessEnd()
{
    std::lock_guard<std::recursive_mutex> lock(thread_mutex_);
    CHECK(IsOwn()) << "name:" << Name() << ", only the loop's own thread is left to the process's end";
    if (thread_ && thread_->joinable()) {
        thread_->detach();
    }
    thread_.reset();
    running_ = false;
    LOG_TRACE << "libuv thread left to the process's end, thread:" << Name();
}

}  // namespace orrin::uvw2
