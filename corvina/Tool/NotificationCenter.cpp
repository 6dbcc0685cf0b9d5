/*
 * Keeps observers in one list and calls the matching ones on the posting thread. A mutex guards
 * the list, the ids and each entry's removed flag, but is never held while a handler runs. post()
 * therefore works on a copy of the matching entries, and the flag tells it which of them were
 * removed meanwhile.
 */
#include "NotificationCenter.h"

#include <algorithm>

NotificationCenter& NotificationCenter::defaultCenter()
{
    // Allocated and never deleted, so static objects destroyed at exit can still remove their
    // observers.
    static NotificationCenter* const center = new NotificationCenter();
    return *center;
}

NotificationCenter::ObserverId NotificationCenter::addObserver(const std::string& name, Handler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const ObserverId id = nextId_++;
    // Shared ownership keeps an entry alive for a post() that has copied it, even after its
    // removal from the list.
    entries_.push_back(std::make_shared<Entry>(Entry{id, name, std::move(handler)}));
    return id;
}

void NotificationCenter::removeObserver(ObserverId id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(), [id](const auto& e) { return e->id == id; });
    // An unknown or already removed id does nothing.
    if (it != entries_.end()) {
        (*it)->removed = true;
        entries_.erase(it);
    }
}

void NotificationCenter::post(const std::string& name, nlohmann::json userInfo)
{
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : entries_) {
            if (entry->name == name) {
                targets.push_back(entry);
            }
        }
    }
    const Notification notification{name, std::move(userInfo)};
    // Handlers run without the lock, so they may post, add and remove; each is checked again
    // just before its call, since an earlier handler may have removed it.
    for (const auto& entry : targets) {
        bool removed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            removed = entry->removed;
        }
        if (!removed) {
            entry->handler(notification);
        }
    }
}

NotificationCenter::Observation NotificationCenter::observe(const std::string& name, Handler handler)
{
    // The Observation keeps a pointer to this center, which must outlive it.
    return Observation(*this, addObserver(name, std::move(handler)));
}

NotificationCenter::Observation& NotificationCenter::Observation::operator=(Observation&& other) noexcept
{
    if (this != &other) {
        // Drops the observer held so far, which would otherwise stay registered with nobody left
        // to remove it.
        reset();
        center_ = other.center_;
        id_ = other.id_;
        // Leaves the source empty, so that its destructor doesn't remove the observer just taken
        // over.
        other.center_ = nullptr;
    }
    return *this;
}

void NotificationCenter::Observation::reset()
{
    if (center_ != nullptr) {
        center_->removeObserver(id_);
        center_ = nullptr;
    }
}
