#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QTimer>

class QEvent;

// Holds the input meant for the web engine's widgets while a question about it is open, so that
// the page can act on it before the engine does: a key waits until the page has said where the
// keyboard stands (and put it back where the user left it), a press of the pointer until the page
// knows where it lands; any input that comes meanwhile waits behind them, so the engine still gets
// it in the order the user gave it. An answer that does not come is asked for again (the engine
// drops a question whose document went away); the first answer decides. Main thread.
class InputGate : public QObject {
public:
    enum class Question { none, key, press };
    // Asks about an event held for `target`; `answer(deliver)` is called later (or at once), at most
    // once per ask.
    using Ask = std::function<void(Question question, QObject& target, const QEvent& event,
                                   std::function<void(bool deliver)> answer)>;

    explicit InputGate(Ask ask, std::chrono::milliseconds askAgainAfter = std::chrono::milliseconds(500),
                       QObject* parent = nullptr);

    // The question an event raises; Question::none for input that only waits behind the held one,
    // and for every other event.
    static Question questionOf(const QEvent& event);
    // Whether `event` is input that waits behind a held event.
    static bool isInput(const QEvent& event);

    // From the event filter of `target`: true when the gate took the event (it reaches `target`
    // later, or is dropped when its answer says so); false lets it through now, as it does for the
    // events the gate itself delivers.
    bool take(QObject* target, QEvent* event);
    // Lets go of what is held without delivering it (the page's renderer is gone).
    void clear();
    std::size_t held() const { return queue_.size(); }

private:
    struct Held {
        QPointer<QObject> target;
        std::unique_ptr<QEvent> event;
        Question question;
    };
    // Delivers the held events up to the next one with a question, and asks that one.
    void release();
    void askFront();
    void answered(std::uint64_t ticket, bool deliver);
    void deliver(Held& held);

    Ask ask_;
    std::deque<Held> queue_;
    // The front's ticket while its question is open (0: none).
    std::uint64_t open_ = 0;
    std::uint64_t nextTicket_ = 1;
    // The held event being delivered now.
    const QEvent* delivering_ = nullptr;
    QTimer askAgain_;
};
