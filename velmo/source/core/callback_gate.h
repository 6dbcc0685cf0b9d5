#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace orrin::core {

// Lets a caller's callbacks through until Close, and lets Close return only once no callback of
// another thread is still running. A callback may itself call Close (a host stopping real play
// from inside a frame callback): Close then does not wait for its own thread, and what the
// delivering code would do after that callback returns finds the gate closed.
//
// No lock is held while a callback runs, so a callback may take any lock of the library without
// ordering against the closing thread.
class CallbackGate {
public:
    // True when the gate is open: the caller then must call Leave once it is done.
    bool Enter();
    void Leave();
    // Closes the gate for good; returns once every other thread's callback has left.
    void Close();
    bool closed() const { return closed_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::condition_variable left_;
    int active_ = 0;  // mutex_
    std::atomic<bool> closed_{false};
};

// Enter and Leave of one scope.
class GatePass {
public:
    explicit GatePass(CallbackGate& gate) : gate_(gate), open_(gate.Enter()) {}
    ~GatePass()
    {
        if (open_) {
            gate_.Leave();
        }
    }
    GatePass(const GatePass&) = delete;
    GatePass& operator=(const GatePass&) = delete;
    // Checked before each callback: the previous one may have closed the gate.
    explicit operator bool() const { return open_ && !gate_.closed(); }

private:
    CallbackGate& gate_;
    const bool open_;
};

}  // namespace orrin::core
