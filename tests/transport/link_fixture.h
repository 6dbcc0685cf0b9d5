#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "common/uvw2/uvthread.h"
#include "fake_wire.h"
#include "log_capture.h"

namespace linktest {

// A link on its own loop thread with the library log captured. The login (sub_type 1) is answered
// at once unless a test sets its own responder.
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_.emplace();
        loop_ = std::make_shared<orrin::uvw2::UVThread>("bsthread");
        loop_->Start();
        wire_ = FakeWire::Make(loop_);
        states_.Attach(*wire_);
        wire_->SetResponder(AnswerLogin);
    }

    void TearDown() override
    {
        if (wire_) {
            CloseAndWait();
        }
        wire_.reset();
        loop_->Stop();
    }

    static void AnswerLogin(FakeWire& wire, const qor_protobuf::CommonMessage& message)
    {
        if (message.type() == 0 && message.sub_type() == 1) {
            wire.Answer(message.seq(), 1, "");
        }
    }

    void Open(bool retry_on_failure = true)
    {
        wire_->Open("127.0.0.1", 9, LoginAuth(wire_, retry_on_failure));
    }

    void OpenReady()
    {
        Open();
        ASSERT_TRUE(states_.WaitFor(TransportState::Ready));
    }

    // The error the close completed with; fails the test if it never completes.
    orrin::core::SdkErrorPtr CloseAndWait()
    {
        auto result = linktest::CloseAndWait(*wire_);
        if (!result) {
            ADD_FAILURE() << "close never completed";
        }
        return result;
    }

    // Flushes the log and returns the lines of the transport's source files.
    std::vector<std::string> Lines(std::string_view file = "transport.cpp") { return log_->Lines(file); }

    std::optional<testsupport::LogCapture> log_;
    std::shared_ptr<orrin::uvw2::UVThread> loop_;
    std::shared_ptr<FakeWire> wire_;
    StateLog states_;
};

}  // namespace linktest
