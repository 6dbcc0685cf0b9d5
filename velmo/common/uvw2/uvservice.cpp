#include "common/uvw2/uvservice.h"

#include <chrono>
#include <exception>
#include <future>

#include "common/uvw2/clock.h"
#include "common/uvw2/logger.h"

namespace orrin::uvw2 {

namespace {

std::string Where(const std::shared_ptr<const SourceLocation>& location)
{
    return location ? location->ToString() : std::string();
}

// Rounds of Destroy's close loop after which it waits a millisecond between rounds, so that a
// request finishing on libuv's thread pool gets time without the loop spinning.
constexpr int kFastCloseRounds = 10;

}  // namespace

UVService::UVService(const std::string& name) : name_(name), owner_(std::this_thread::get_id()) {}

UVService::~UVService() = default;

bool UVService::IsOwn() { return owner_.load(std::memory_order_acquire) == std::this_thread::get_id(); }

bool UVService::AddTask(const std::shared_ptr<const SourceLocation>& location, std::function<void()> task,
                        bool sync)
{
    if (!sync) {
        return AddTaskImpl(UVTask{std::move(task), location});
    }
    CHECK(!IsOwn()) << "name:" << name_ << ",loc:" << Where(location) << ",do not add sync task in same thread!!!";
    // Only the queued task holds the promise: when Destroy drops the task unrun, the promise
    // breaks and the wait below ends instead of lasting for ever.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    std::function<void()> wrapper = [done = std::move(done), task = std::move(task)] {
        try {
            if (task) {
                task();
            }
        } catch (...) {
            done->set_exception(std::current_exception());
            throw;  // the queue logs it with the location
        }
        done->set_value();
    };
    if (!AddTaskImpl(UVTask{std::move(wrapper), location})) {
        return false;
    }
    try {
        future.get();
        return true;
    } catch (...) {
        // Broken promise (dropped unrun at Destroy) or the task's own exception.
        return false;
    }
}

bool UVService::AddTaskImpl(UVTask task)
{
    bool was_empty;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (closed_) {
            return false;
        }
        was_empty = queue_.empty();
        queue_.push_back(std::move(task));
    }
    // A pass runs until it finds the queue empty under the queue mutex, so a task that joins a
    // non-empty queue is already covered by the wake-up that its first task sent. Only the first
    // task pays for the state mutex and the wake-up.
    if (!was_empty) {
        return true;
    }
    std::lock_guard<std::recursive_mutex> state(state_mutex_);
    if (!stopped_.load(std::memory_order_acquire)) {
        CHECK(async_handle_ != nullptr) << "name:" << name_ << ", async handle unset !!!";
        async_handle_->send();
    }
    return true;
}

void UVService::OnAsync()
{
    Tick tick;
    uint64_t count = 0;
    while (DispatchTask()) {
        ++count;
    }
    const uint64_t elapsed = tick.Elapse();
    if (elapsed > kSlowPassMs) {
        LOG_WARN << "name:" << name_ << ", async elapse:" << elapsed << ", have ran task count:" << count;
    }
}

bool UVService::DispatchTask()
{
    UVTask task;
    size_t left = 0;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (queue_.empty()) {
            return false;
        }
        task = std::move(queue_.front());
        queue_.pop_front();
        left = queue_.size();
    }
    if (!task.task) {
        return true;
    }
    Tick tick;
    // A task that throws must not unwind through libuv's C frames: report it and go on.
    try {
        task.task();
    } catch (const std::exception& e) {
        LOG_ERROR << "name:" << name_ << ", location:" << Where(task.location) << ", task threw:" << e.what();
    } catch (...) {
        LOG_ERROR << "name:" << name_ << ", location:" << Where(task.location) << ", task threw a non-standard exception";
    }
    const uint64_t elapsed = tick.Elapse();
    if (elapsed > kSlowTaskMs) {
        LOG_WARN << "name:" << name_ << ", location:" << Where(task.location) << ", elapse:" << elapsed
                 << ", task count:" << left;
    }
    return true;
}

void UVService::Init()
{
    owner_.store(std::this_thread::get_id(), std::memory_order_release);
    auto& loop = GetLoop();
    loop = uvw::loop::create();
    CHECK(UVContext::GetLoop() != nullptr) << "name:" << name_ << ", Failed to create libuv loop !!!";
    auto async = loop->resource<uvw::async_handle>();
    CHECK(async != nullptr) << "name:" << name_ << ", async handle unset !!!";
    async->on<uvw::async_event>([this](uvw::async_event&, uvw::async_handle&) { OnAsync(); });
    {
        std::lock_guard<std::recursive_mutex> state(state_mutex_);
        async_handle_ = std::move(async);
    }
    std::lock_guard<std::mutex> lock(queue_mutex_);
    closed_ = false;
}

void UVService::Run()
{
    {
        std::lock_guard<std::recursive_mutex> state(state_mutex_);
        stopped_.store(false, std::memory_order_release);
        if (async_handle_) {
            async_handle_->send();  // tasks posted before Run go in the first iteration
        }
    }
    CHECK(UVContext::GetLoop() != nullptr) << "name:" << name_ << ", loop unset !!!";
    GetLoop()->run();
    std::lock_guard<std::recursive_mutex> state(state_mutex_);
    stopped_.store(true, std::memory_order_release);
}

void UVService::Finish()
{
    {
        std::lock_guard<std::recursive_mutex> state(state_mutex_);
        stopped_.store(true, std::memory_order_release);
    }
    CHECK(IsOwn()) << "name:" << name_ << ", only owner can stop the loop !!!";
    if (async_handle_) {
        async_handle_->reset();
        async_handle_->close();
    }
    if (const auto& loop = GetLoop()) {
        // Work that still arrives (a connect racing the clean-up) must fail rather than open
        // handles that nobody would ever close.
        loop->shut_down();
        loop->stop();
    }
}

void UVService::Destroy()
{
    CHECK(IsOwn()) << "name:" << name_ << ", only owner can destroy the loop !!!";
    auto& loop = GetLoop();
    if (!loop) {
        return;
    }
    OnAsync();  // what was posted after Finish still runs, here
    loop->shut_down();
    SettleDeferredCloses();
    {
        std::lock_guard<std::recursive_mutex> state(state_mutex_);
        stopped_.store(true, std::memory_order_release);
        loop->walk([this](uvw::base_handle& handle) {
            if (handle.closing()) {
                return;
            }
            LOG_WARN << "alive UV handle found (this shouldn't happen)"
                     << " name:" << name_ << ", type:" << static_cast<int>(handle.type())
                     << ", active:" << handle.active() << ", closing:" << handle.closing()
                     << ", referenced:" << handle.referenced();
            handle.close();
        });
    }
    CloseLoop();
    OnAsync();  // tasks posted by close listeners
    {
        std::lock_guard<std::recursive_mutex> state(state_mutex_);
        async_handle_.reset();
    }
    DropQueued();
    loop.reset();
    // The thread may end now and the system give its id to a later thread, which must not pass
    // for this loop's owner.
    owner_.store(std::thread::id(), std::memory_order_release);
}

void UVService::SettleDeferredCloses()
{
    auto& loop = GetLoop();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeferredCloseWaitMs);
    while (loop->deferred_closes() > 0 && std::chrono::steady_clock::now() < until) {
        loop->run(uvw::run_mode::NOWAIT);
        OnAsync();  // the async handle is closed: what the closes post runs only here
        if (loop->deferred_closes() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (const size_t pending = loop->deferred_closes(); pending > 0) {
        LOG_WARN << "name:" << name_ << ", deferred closes still pending at loop close, count:" << pending;
    }
}

void UVService::CloseLoop()
{
    auto& loop = GetLoop();
    auto settle = [&loop](int err) {
        for (int round = 0; err == UV_EBUSY && round < kCloseRounds; ++round) {
            if (round >= kFastCloseRounds) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            loop->run(uvw::run_mode::NOWAIT);
            err = loop->close();
        }
        return err;
    };
    int err = settle(loop->close());
    if (err == UV_EBUSY) {
        // Someone left handles open (code that used the loop directly and did not release them
        // before the thread stopped). Waiting longer would hang clean-up for ever: report each,
        // close it, and finish.
        uv_walk(
            loop->raw(),
            [](uv_handle_t* h, void* arg) {
                const auto* self = static_cast<const UVService*>(arg);
                LOG_ERROR << "name:" << self->name_ << ", UV handle left open at loop close, type:"
                          << static_cast<int>(h->type) << ", active:" << (uv_is_active(h) != 0)
                          << ", closing:" << (uv_is_closing(h) != 0) << ", referenced:" << (uv_has_ref(h) != 0);
                if (!uv_is_closing(h)) {
                    uv_close(h, nullptr);
                }
            },
            this);
        err = settle(loop->close());
    }
    if (err != 0) {
        LOG_ERROR << "name:" << name_ << ", Failed to close libuv loop:" << uv_err_name(err);
    }
}

void UVService::DropQueued()
{
    std::deque<UVTask> dropped;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        closed_ = true;
        dropped.swap(queue_);
    }
    if (!dropped.empty()) {
        LOG_WARN << "name:" << name_ << ", tasks posted after the loop closed were dropped, count:" << dropped.size();
    }
}

}  // namespace orrin::uvw2
