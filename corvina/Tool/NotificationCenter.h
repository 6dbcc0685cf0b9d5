#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// A posted notification: its name and its user info (a JSON object, null when there is none).
struct Notification {
    std::string name;
    nlohmann::json userInfo;
};

// Named notifications between the application's components, delivered synchronously on the
// posting thread, to the observers of that name in the order they were added.
//
// Observers may be added and removed from any thread, also from inside a delivery: an observer
// removed before a post is reached is not called by it, one added during a delivery is called
// from the next post on.
class NotificationCenter {
public:
    using ObserverId = uint64_t;
    using Handler = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    ObserverId addObserver(const std::string& name, Handler handler);
    void removeObserver(ObserverId id);
    void post(const std::string& name, nlohmann::json userInfo = nullptr);

    // Removes its observer when it goes away, so a handler that captures its owner is never
    // called after the owner is gone.
    class Observation {
    public:
        Observation() = default;
        Observation(NotificationCenter& center, ObserverId id) : center_(&center), id_(id) {}
        ~Observation() { reset(); }
        Observation(Observation&& other) noexcept { *this = std::move(other); }
        Observation& operator=(Observation&& other) noexcept;
        Observation(const Observation&) = delete;
        Observation& operator=(const Observation&) = delete;
        void reset();

    private:
        NotificationCenter* center_ = nullptr;
        ObserverId id_ = 0;
    };
    Observation observe(const std::string& name, Handler handler);

private:
    struct Entry {
        ObserverId id;
        std::string name;
        Handler handler;
        bool removed = false;
    };

    std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    ObserverId nextId_ = 1;
};
