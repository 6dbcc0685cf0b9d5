#include "common/uvw2/uvservice.h"

#include <chrono>
#include <exception>
#include <future>
#include <new>

#include "common/uvw2/clock.h"
#include "common/uvw2/logger.h"

namespace orrin::uvw2 {

namespace {

std::string Where(const SourceLocation* location) { return location ? location->ToString() : std::string(); }

std::string Where(const std::shared_ptr<const SourceLocation>& location) { return Where(location.get()); }

UVService::UVTask MakeTask(const std::shared_ptr<const SourceLocation>& location, std::function<void()>&& task)
{
    if (location && !location->pinned()) {
        return UVService::UVTask{[held = location, task = std::move(task)] {
                                     if (task) {
                                         task();
                                     }
                                 },
                                 location.get()};
    }
    return UVService::UVTask{std::move(task), location.get()};
}

// Rounds of Destroy's close loop after which it waits a millisecond between rounds, so that a
// request finishing on libuv's thread pool gets time without the loop spinning.
constexpr int kFastCloseRounds = 10;

}  // namespace

// A fixed run of task slots, the first count of them built; blocks chain into a list.
struct UVService::Block {
    Block* next = nullptr;
    size_t count = 0;
    alignas(UVTask) unsigned char slots[kBlockTasks * sizeof(UVTask)];

    UVTask& At(size_t i) { return *std::launder(reinterpret_cast<UVTask*>(slots) + i); }
    void Add(UVTask&& task)
    {
        new (slots + count * sizeof(UVTask)) UVTask(std::move(task));
        ++count;
    }
    // Destroys the tasks (run ones are empty shells) and leaves the block unchained.
    void Clear()
    {
        for (size_t i = 0; i < count; ++i) {
            At(i).~UVTask();
        }
        count = 0;
        next = nullptr;
    }
    // Tasks in this block from index from on, and in the blocks chained after it.
    size_t CountFrom(size_t from) const
    {
        size_t n = count - from;
        for (const Block* b = next; b != nullptr; b = b->next) {
            n += b->count;
        }
        return n;
    }
    static void FreeChain(Block* block)
    {
        while (block != nullptr) {
            Block* next = block->next;
            block->Clear();
            delete block;
            block = next;
        }
    }
};

UVService::UVService(const std::string& name) : name_(name), owner_(std::this_thread::get_id()) {}

UVService::~UVService()
{
    // Never run (a context never started, or left to the process's end): released as they are.
    Block::FreeChain(running_);
    Block::FreeChain(ran_);
    Block::FreeChain(pending_);
    Block::FreeChain(spare_);
}

bool UVService::IsOwn() { return owner_.load(std::memory_order_acquire) == std::this_thread::get_id(); }

bool UVService::AddTask(const std::shared_ptr<const SourceLocation>& location, std::function<void()> task,
                        bool sync)
{
    if (!sync) {
        return AddTaskImpl(MakeTask(location, std::move(task)));
    }
    CHECK(!IsOwn()) << "name:" << name_ << ",loc:" << Where(location) << ",do not add sync task in same thread!!!";
    // Only the queued task holds the promise: when Destroy drops the task unrun, the promise
    // breaks and the wait below ends instead of lasting for ever. A task that throws is told as
    // false: its exception stays on the loop, which logs it, and is not shared with the poster.
    auto done = std::make_shared<std::promise<bool>>();
    auto future = done->get_future();
    std::function<void()> wrapper = [done = std::move(done), task = std::move(task)] {
        try {
            if (task) {
                task();
            }
        } catch (...) {
            done->set_value(false);
            throw;  // the queue logs it with the location
        }
        done->set_value(true);
    };
    if (!AddTaskImpl(MakeTask(location, std::move(wrapper)))) {
        return false;
    }
    try {
        return future.get();
    } catch (const std::future_error&) {
        // Broken promise: dropped unrun at Destroy.
        return false;
    }
}

bool UVService::AddTaskImpl(UVTask&& task)
{
    bool was_empty;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (closed_) {
            return false;
        }
        was_empty = pending_ == nullptr;
        if (pending_last_ == nullptr || pending_last_->count == kBlockTasks) {
            Block* block = spare_;
            if (block != nullptr) {
                spare_ = block->next;
                block->next = nullptr;
                --spare_count_;
            } else {
                block = new Block;
            }
            (pending_last_ != nullptr ? pending_last_->next : pending_) = block;
            pending_last_ = block;
        }
        pending_last_->Add(std::move(task));
    }
    // A pass runs until it finds the pending list empty under the queue mutex, so a task that
    // joins a non-empty list is already covered by the wake-up that its first task sent. The
    // first task wakes the loop only when no pass is running or already woken: a running pass
    // clears awake_ before its last look at the list, so a list it did not see is woken for.
    if (!was_empty || awake_.exchange(true, std::memory_order_acq_rel)) {
        return true;
    }
    std::lock_guard<std::recursive_mutex> state(state_mutex_);
    if (!stopped_.load(std::memory_order_acquire)) {
        CHECK(wake_handle_ != nullptr) << "name:" << name_ << ", async handle unset !!!";
        wake_handle_->send();
    }
    return true;
}

void UVService::OnAsync()
{
    Tick tick;
    uint64_t count = 0;
    uint64_t mark = Time::NowCoarse();
    awake_.store(true, std::memory_order_relaxed);
    for (;;) {
        while (DispatchTask(mark)) {
            ++count;
        }
        // From here a post that finds the list empty sends a wake-up; one that came before is
        // seen by this last look (both go through the queue mutex).
        awake_.store(false, std::memory_order_seq_cst);
        if (!DispatchTask(mark)) {
            break;
        }
        ++count;
        awake_.store(true, std::memory_order_relaxed);
    }
    const uint64_t elapsed = tick.Elapse();
    if (elapsed > kSlowPassMs) {
        LOG_WARN << "name:" << name_ << ", async elapse:" << elapsed << ", have ran task count:" << count;
    }
}

bool UVService::DispatchTask(uint64_t& mark)
{
    while (running_ == nullptr || next_ == running_->count) {
        if (running_ == nullptr) {
            if (!TakePending()) {
                return false;
            }
            continue;
        }
        Block* done = running_;
        running_ = done->next;
        next_ = 0;
        done->Clear();
        done->next = ran_;
        ran_ = done;
    }
    // Moved out before it runs: a task may run a nested pass (Destroy's drain) that goes on with
    // this list.
    UVTask task = std::move(running_->At(next_++));
    if (!task.task) {
        return true;
    }
    // A task that throws must not unwind through libuv's C frames: report it and go on.
    try {
        task.task();
    } catch (const std::exception& e) {
        LOG_ERROR << "name:" << name_ << ", location:" << Where(task.where) << ", task threw:" << e.what();
    } catch (...) {
        LOG_ERROR << "name:" << name_ << ", location:" << Where(task.where) << ", task threw a non-standard exception";
    }
    // One read a task: the end of this one is the start of the next.
    const uint64_t now = Time::NowCoarse();
    const uint64_t elapsed = now - mark;
    mark = now;
    if (elapsed > kSlowTaskMs) {
        LOG_WARN << "name:" << name_ << ", location:" << Where(task.where) << ", elapse:" << elapsed
                 << ", task count:" << Waiting();
    }
    return true;
}

bool UVService::TakePending()
{
    Block* extra = nullptr;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        while (ran_ != nullptr) {
            Block* block = ran_;
            ran_ = block->next;
            if (spare_count_ < kSpareBlocks) {
                block->next = spare_;
                spare_ = block;
                ++spare_count_;
            } else {
                block->next = extra;
                extra = block;
            }
        }
        running_ = pending_;
        next_ = 0;
        pending_ = nullptr;
        pending_last_ = nullptr;
    }
    Block::FreeChain(extra);
    return running_ != nullptr;
}

size_t UVService::Waiting()
{
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return (running_ != nullptr ? running_->CountFrom(next_) : 0) + (pending_ != nullptr ? pending_->CountFrom(0) : 0);
}

void UVService::Init()
{
    owner_.store(std::this_thread::get_id(), std::memory_order_release);
    auto& loop = GetLoop();
    loop = uvw::loop::create();
    CHECK(UVContext::GetLoop() != nullptr) << "name:" << name_ << ", Failed to create libuv loop !!!";
    auto wake = loop->resource<uvw::wake_handle>();
    CHECK(wake != nullptr) << "name:" << name_ << ", async handle unset !!!";
    wake->on<uvw::wake_event>([this](uvw::wake_event&, uvw::wake_handle&) { OnAsync(); });
    {
        std::lock_guard<std::recursive_mutex> state(state_mutex_);
        wake_handle_ = std::move(wake);
    }
    awake_.store(false, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(queue_mutex_);
    closed_ = false;
}

void UVService::Run()
{
    {
        std::lock_guard<std::recursive_mutex> state(state_mutex_);
        stopped_.store(false, std::memory_order_release);
        if (wake_handle_) {
            wake_handle_->send();  // tasks posted before Run go in the first iteration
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
    if (wake_handle_) {
        wake_handle_->reset();
        wake_handle_->close();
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
        wake_handle_.reset();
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
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::milliseconds(kDeferredCloseWaitMs);
    if (loop->deferred_closes() > 0) {
        LOG_DEBUG << "name:" << name_ << ", waiting for deferred closes, limit:"
                  << std::chrono::duration_cast<std::chrono::milliseconds>(until - start).count() << " ms";
    }
    while (loop->deferred_closes() > 0 && std::chrono::steady_clock::now() < until) {
        loop->run(uvw::run_mode::NOWAIT);
        OnAsync();  // the wake handle is closed: what the closes post runs only here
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
    Block* dropped = nullptr;
    Block* spare = nullptr;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        closed_ = true;
        dropped = pending_;
        pending_ = nullptr;
        pending_last_ = nullptr;
        spare = spare_;
        spare_ = nullptr;
        spare_count_ = 0;
    }
    // The running list is empty after the final drain; anything left in it goes too.
    const size_t count = (dropped != nullptr ? dropped->CountFrom(0) : 0) + (running_ != nullptr ? running_->CountFrom(next_) : 0);
    Block::FreeChain(dropped);
    Block::FreeChain(spare);
    Block::FreeChain(running_);
    Block::FreeChain(ran_);
    running_ = nullptr;
    ran_ = nullptr;
    next_ = 0;
    if (count > 0) {
        LOG_WARN << "name:" << name_ << ", tasks posted after the loop closed were dropped, count:" << count;
    }
}

}  // namespace orrin::uvw2
