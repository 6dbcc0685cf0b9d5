#pragma once

#include <memory>

namespace orrin::uvw2 {

// Base of every process-wide service. The pure virtual member makes T abstract, so the only way
// to obtain a T is GetInstance(), whose local class is the one type that fills it in.
template <typename T>
class SingletonBase {
public:
    virtual ~SingletonBase() = default;
    virtual void ProhibitConstructFromDerived() const = 0;

    static std::shared_ptr<T> GetInstance()
    {
        struct Instance final : T {
            void ProhibitConstructFromDerived() const override {}
        };
        // Thread-safe static initialisation serialises concurrent first callers; the instance is
        // released at exit in reverse order of creation.
        static const std::shared_ptr<T> instance = std::make_shared<Instance>();
        return instance;
    }

protected:
    SingletonBase() = default;
    SingletonBase(const SingletonBase&) = delete;
    SingletonBase& operator=(const SingletonBase&) = delete;
};

}  // namespace orrin::uvw2
