#pragma once

// Messages from the native side to the web page. The web bridge installs the implementation
// (InstalledService<Native2WebMessageSender>); until then nothing is sent. Main thread.
class Native2WebMessageSender {
public:
    virtual ~Native2WebMessageSender() = default;

    // "batch-control-status" with the input-sync state as its data: 0 paused, 1 started or
    // resumed, 2 stopped.
    virtual void sendBatchControlStatus(int /*state*/) {}
};
