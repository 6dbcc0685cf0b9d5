#include "InputGate.h"

#include <utility>

#include <QCoreApplication>
#include <QEvent>

InputGate::InputGate(Ask ask, std::chrono::milliseconds askAgainAfter, QObject* parent)
    : QObject(parent), ask_(std::move(ask))
{
    askAgain_.setSingleShot(true);
    askAgain_.setInterval(askAgainAfter);
    connect(&askAgain_, &QTimer::timeout, this, [this] {
        if (open_ != 0) {
            askFront();
        }
    });
}

InputGate::Question InputGate::questionOf(const QEvent& event)
{
    switch (event.type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::InputMethod:
        return Question::key;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::TouchBegin:
        return Question::press;
    default:
        return Question::none;
    }
}

bool InputGate::isInput(const QEvent& event)
{
    switch (event.type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::ContextMenu:
        return true;
    default:
        return false;
    }
}

bool InputGate::take(QObject* target, QEvent* event)
{
    if (event == delivering_ || !isInput(*event)) {
        return false;
    }
    const Question question = questionOf(*event);
    if (question == Question::none && queue_.empty()) {
        return false;
    }
    queue_.push_back(Held{target, std::unique_ptr<QEvent>(event->clone()), question});
    if (open_ == 0) {
        release();
    }
    return true;
}

void InputGate::clear()
{
    queue_.clear();
    open_ = 0;
    askAgain_.stop();
}

void InputGate::deliver(Held& held)
{
    if (!held.target) {
        return;
    }
    // Only this event passes the filter on its way (a key the widget leaves goes on to its parents
    // as the same event); input that comes while it is handled, in an event loop it runs, waits.
    const QEvent* outer = std::exchange(delivering_, held.event.get());
    QCoreApplication::sendEvent(held.target, held.event.get());
    delivering_ = outer;
}

void InputGate::release()
{
    // A delivery may run the event loop (a menu, a dialog) and so reach the gate again.
    while (open_ == 0 && !queue_.empty()) {
        if (queue_.front().question != Question::none && queue_.front().target) {
            open_ = nextTicket_++;
            askFront();
            return;
        }
        Held held = std::move(queue_.front());
        queue_.pop_front();
        deliver(held);
    }
}

void InputGate::askFront()
{
    const std::uint64_t ticket = open_;
    askAgain_.start();
    if (!queue_.front().target) {
        // Its widget went away while the question was open: nothing to ask about any more.
        answered(ticket, false);
        return;
    }
    ask_(queue_.front().question, *queue_.front().target, *queue_.front().event,
         [gate = QPointer<InputGate>(this), ticket](bool deliver) {
             if (gate) {
                 gate->answered(ticket, deliver);
             }
         });
}

void InputGate::answered(std::uint64_t ticket, bool deliver)
{
    if (ticket != open_ || queue_.empty()) {
        return;
    }
    open_ = 0;
    askAgain_.stop();
    Held held = std::move(queue_.front());
    queue_.pop_front();
    if (deliver) {
        this->deliver(held);
    }
    release();
}
