#include "common/uvw2/uvthread_pool.h"

#include <mutex>

namespace orrin::uvw2 {

void UVThreadPool::Create(const std::map<uint32_t, std::string>& names)
{
    for (const auto& [index, name] : names) {
        auto thread = std::make_shared<UVThread>(name);
        thread->Start();
        std::shared_ptr<UVThread> replaced;
        {
            std::unique_lock<std::shared_mutex> lock(mutex_);
            replaced = std::exchange(threads_[index], std::move(thread));
        }
        if (replaced) {
            replaced->Stop();
        }
    }
}

std::shared_ptr<UVThread> UVThreadPool::Get(uint32_t index)
{
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = threads_.find(index);
    return it == threads_.end() ? nullptr : it->second;
}

void UVThreadPool::Destroy()
{
    for (;;) {
        std::shared_ptr<UVThread> thread;
        {
            std::unique_lock<std::shared_mutex> lock(mutex_);
            if (threads_.empty()) {
                return;
            }
            auto first = threads_.begin();
            thread = std::move(first->second);
            threads_.erase(first);
        }
        thread->Stop();
    }
}

std::shared_ptr<UVThreadPool> GetUVThreadPool() { return UVThreadPool::GetInstance(); }

}  // namespace orrin::uvw2
