#pragma once

#include <QObject>

class QorLoopThread;

// The context object of a QorLoopThread: a queued call of drain() runs the task queue. The call is
// made by name, so no per-call data crosses threads through Qt.
class QorLoopWaker : public QObject {
    Q_OBJECT
public:
    explicit QorLoopWaker(QorLoopThread* owner) : _owner(owner) {}
    Q_INVOKABLE void drain();

private:
    QorLoopThread* _owner;
};
