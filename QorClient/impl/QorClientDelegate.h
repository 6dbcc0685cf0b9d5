#pragma once

// Receiver of client-wide messages. The client sends none yet; the host may still set one.
class QorClientDelegate {
public:
    virtual ~QorClientDelegate() = default;
};
