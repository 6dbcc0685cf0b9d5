// The gate that holds the web engine's input while the page looks at it: what reaches the widget,
// in which order, and what is asked, with answers the test gives by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QObject>
#include <QPointingDevice>

#include "InputGate.h"

namespace {

using namespace std::chrono_literals;
using Question = InputGate::Question;

// A widget's stand-in: writes down the input that reaches it.
class Recorder : public QObject {
public:
    std::vector<std::string> got;
    // Runs after each input event it records.
    std::function<void()> onEvent;
    bool event(QEvent* e) override
    {
        const bool handled = record(e);
        if (handled && onEvent) onEvent();
        return handled || QObject::event(e);
    }

private:
    bool record(QEvent* e)
    {
        switch (e->type()) {
        case QEvent::KeyPress:
            got.push_back("down " + static_cast<QKeyEvent*>(e)->text().toStdString());
            return true;
        case QEvent::KeyRelease:
            got.push_back("up " + static_cast<QKeyEvent*>(e)->text().toStdString());
            return true;
        case QEvent::MouseButtonPress:
            got.push_back("press " + std::to_string(static_cast<int>(static_cast<QMouseEvent*>(e)->position().x())));
            return true;
        case QEvent::MouseButtonRelease:
            got.push_back("release");
            return true;
        case QEvent::MouseMove:
            got.push_back("move");
            return true;
        case QEvent::FocusIn:
            got.push_back("focus");
            return true;
        default:
            return false;
        }
    }
};

// The gate between the test's events and the recorders, as the view's event filter puts it, and
// the questions it asked, each with its answer to give.
class GateTest : public ::testing::Test {
protected:
    struct Asked {
        Question question;
        std::string event;
        std::function<void(bool)> answer;
    };

    class Filter : public QObject {
    public:
        explicit Filter(InputGate& gate) : gate_(gate) {}
        bool eventFilter(QObject* watched, QEvent* event) override { return gate_.take(watched, event); }

    private:
        InputGate& gate_;
    };

    explicit GateTest(std::chrono::milliseconds askAgainAfter = 60s)
        : gate([this](Question q, QObject& target, const QEvent& e,
                      std::function<void(bool)> answer) {
              EXPECT_TRUE(&target == &widget || &target == second.get() || &target == third);
              asked.push_back({q, describe(e), std::move(answer)});
          },
               askAgainAfter),
          filter(gate)
    {
        widget.installEventFilter(&filter);
        second->installEventFilter(&filter);
    }

    static std::string describe(const QEvent& e)
    {
        if (e.type() == QEvent::KeyPress || e.type() == QEvent::KeyRelease) {
            return (e.type() == QEvent::KeyPress ? "down " : "up ") + static_cast<const QKeyEvent&>(e).text().toStdString();
        }
        return e.type() == QEvent::MouseButtonPress ? "press" : "other";
    }
    void key(QObject& to, const char* text, bool down = true)
    {
        QKeyEvent e(down ? QEvent::KeyPress : QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, QString::fromLatin1(text));
        QCoreApplication::sendEvent(&to, &e);
    }
    void mouse(QEvent::Type type, double x = 0)
    {
        QMouseEvent e(type, QPointF(x, 5), QPointF(x, 5), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      type == QEvent::MouseButtonRelease || type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      Qt::NoModifier);
        QCoreApplication::sendEvent(&widget, &e);
    }
    using Got = std::vector<std::string>;

    Recorder widget;
    std::unique_ptr<Recorder> second = std::make_unique<Recorder>();
    QObject* third = nullptr;
    std::vector<Asked> asked;
    InputGate gate;
    Filter filter;
};

// Keys and presses wait for their answers, everything after them waits behind, and all of it
// reaches the widget in the order it came; a key the answer refuses is dropped alone.
TEST_F(GateTest, InputReachesTheWidgetInItsOrderOnceTheQuestionsBeforeItAreAnswered)
{
    mouse(QEvent::MouseMove);
    EXPECT_EQ(widget.got, Got({"move"})) << "input that raises no question passes while nothing is held";
    EXPECT_TRUE(asked.empty());

    key(widget, "a");
    mouse(QEvent::MouseMove);
    key(widget, "a", false);
    key(widget, "b");
    mouse(QEvent::MouseButtonPress, 40);
    mouse(QEvent::MouseButtonRelease);
    EXPECT_EQ(widget.got, Got({"move"})) << "nothing passes the held key";
    ASSERT_EQ(asked.size(), 1u) << "only the front is asked";
    EXPECT_EQ(asked[0].question, Question::key);
    EXPECT_EQ(asked[0].event, "down a");
    EXPECT_EQ(gate.held(), 6u);

    // A focus change is no input: it passes the held keys.
    QFocusEvent focus(QEvent::FocusIn);
    QCoreApplication::sendEvent(&widget, &focus);
    EXPECT_EQ(widget.got.back(), "focus");

    asked[0].answer(true);
    EXPECT_EQ(widget.got, Got({"move", "focus", "down a", "move"}));
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].event, "up a");
    asked[1].answer(true);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[2].event, "down b");
    asked[2].answer(false);
    EXPECT_EQ(widget.got, Got({"move", "focus", "down a", "move", "up a"})) << "the refused key is dropped";
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[3].question, Question::press);
    asked[3].answer(true);
    EXPECT_EQ(widget.got, Got({"move", "focus", "down a", "move", "up a", "press 40", "release"}));
    EXPECT_EQ(gate.held(), 0u);

    // Answers given twice, or again after the gate moved on, change nothing.
    asked[3].answer(true);
    asked[0].answer(true);
    EXPECT_EQ(widget.got.size(), 7u);
    mouse(QEvent::MouseMove);
    EXPECT_EQ(widget.got.back(), "move");
}

// A widget that goes while its input is held loses that input; the others' input goes on.
TEST_F(GateTest, AWidgetGoneWhileHeldLosesItsInputAndTheRestGoesOn)
{
    key(*second, "x");
    key(widget, "y");
    ASSERT_EQ(asked.size(), 1u);
    second.reset();
    asked[0].answer(true);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].event, "down y");
    asked[1].answer(true);
    EXPECT_EQ(widget.got, Got({"down y"}));

    // Gone before its question is asked: not asked at all.
    second = std::make_unique<Recorder>();
    second->installEventFilter(&filter);
    key(widget, "p");
    key(*second, "q");
    key(widget, "r");
    second.reset();
    asked[2].answer(true);
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[3].event, "down r");
    asked[3].answer(true);
    EXPECT_EQ(widget.got, Got({"down y", "down p", "down r"}));
}

// Clearing lets go of everything held; an answer to a question from before is then ignored.
TEST_F(GateTest, ClearingDropsWhatIsHeldAndIgnoresLateAnswers)
{
    key(widget, "a");
    mouse(QEvent::MouseMove);
    gate.clear();
    EXPECT_EQ(gate.held(), 0u);
    mouse(QEvent::MouseMove);
    EXPECT_EQ(widget.got, Got({"move"}));
    key(widget, "b");
    asked[0].answer(true);
    EXPECT_EQ(widget.got, Got({"move"})) << "the old answer let the new key through";
    ASSERT_EQ(asked.size(), 2u);
    asked[1].answer(true);
    EXPECT_EQ(widget.got, Got({"move", "down b"}));
}

// Input that comes while a held event is handled (in an event loop its handler runs, here sent
// from inside it) waits like any other, while the delivered event itself passes.
TEST_F(GateTest, InputThatComesWhileAHeldEventIsHandledWaitsToo)
{
    Recorder nested;
    nested.installEventFilter(&filter);
    third = &nested;
    bool sent = false;
    widget.onEvent = [&] {
        if (!std::exchange(sent, true)) key(nested, "n");
    };
    key(widget, "a");
    ASSERT_EQ(asked.size(), 1u);
    asked[0].answer(true);
    EXPECT_EQ(widget.got, Got({"down a"}));
    EXPECT_EQ(nested.got, Got({})) << "the key that came meanwhile passed the gate";
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].event, "down n");
    asked[1].answer(true);
    EXPECT_EQ(nested.got, Got({"down n"}));
}

class GateAskingAgainTest : public GateTest {
protected:
    GateAskingAgainTest() : GateTest(50ms) {}
};

// An answer that does not come is asked for again after the gate's interval (not before), and the
// first of the answers decides.
TEST_F(GateAskingAgainTest, AQuestionLeftUnansweredIsAskedAgainAndAnsweredOnce)
{
    key(widget, "a");
    ASSERT_EQ(asked.size(), 1u);
    QElapsedTimer since;
    since.start();
    while (asked.size() < 3 && since.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    const auto waited = since.elapsed();
    ASSERT_EQ(asked.size(), 3u) << "asked again " << asked.size() - 1 << " times in " << waited << " ms";
    EXPECT_GE(waited, 90) << "asked again before the interval";
    EXPECT_EQ(asked[1].event, "down a");
    EXPECT_EQ(asked[2].event, "down a");
    asked[1].answer(true);
    asked[0].answer(true);
    asked[2].answer(false);
    EXPECT_EQ(widget.got, Got({"down a"}));
    // Answered: no more asking.
    const size_t count = asked.size();
    since.restart();
    while (since.elapsed() < 200) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    EXPECT_EQ(asked.size(), count);
}

}  // namespace
