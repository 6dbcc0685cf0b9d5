#pragma once

// A device link over an in-memory wire, on a real loop thread. The scripted peer answers connect
// attempts (ok, error, never), sees every written message, answers, drops or delays it, pushes
// notifications and drops the link.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/sdk/protocol/pb_lite/qor_common.pb.h"
#include "common/uvw2/uvcontext.h"
#include "source/transport/transport.h"

namespace linktest {

using orrin::core::PBTransport;
using orrin::core::SdkErrorPtr;
using orrin::core::TransportState;

// kErrorTwice: a faulty wire that reports one failed attempt twice. The AtOnce replies complete
// inside the connect call itself, before it returns.
enum class ConnectReply { kOk, kError, kNever, kErrorTwice, kOkAtOnce, kErrorAtOnce };

// One write as the peer received it.
struct Written {
    bool media = false;
    uint64_t sub_type = 0;
    qor_protobuf::CommonMessage message;  // for envelopes
    std::string bytes;
};

class FakeWire : public PBTransport {
public:
    // Runs on the loop for every envelope written while connected.
    using Responder = std::function<void(FakeWire&, const qor_protobuf::CommonMessage&)>;

    static std::shared_ptr<FakeWire> Make(std::shared_ptr<orrin::uvw2::UVContext> loop,
                                          const std::string& name = "|dev|business| ");

    FakeWire(const std::string& name, std::shared_ptr<orrin::uvw2::UVContext> loop);

    // Replies to the next connect attempts, in order; ok once the list is used up.
    void ScriptConnects(std::vector<ConnectReply> replies);
    // The peer's script may be swapped at any time, but the link reconnects on its own within a
    // loop turn or two after a loss (no back-off on the first retries): a swap from the test
    // thread that must be in place for the next connection's login comes too late. A script
    // that drops the link keeps answering the login itself.
    void SetResponder(Responder responder);
    // Completes a connect attempt the script left hanging ("never").
    void CompleteHeldConnect(int64_t code);
    // From a responder, for the write it is looking at: the answer read at once, inside the write,
    // as a wire that reads while it writes would; and the write reported failed with this code.
    void AnswerInline(uint32_t seq, uint64_t sub_type, const std::string& payload);
    void RefuseThisWrite(int64_t code) { refuse_code_ = code; }

    // Peer actions; each reaches the link as a task of its loop, like data off a socket.
    void Answer(uint32_t seq, uint64_t sub_type, const std::string& payload, uint32_t delay_ms = 0);
    void Push(uint64_t sub_type, const std::string& payload);
    void PushBytes(std::string bytes);
    void DropLink();
    // The same, from a task already on the loop (a responder).
    void DropLinkOnLoop();
    // Sub_types handed to OnPbNotify, in order, with the notify callback's own entries.
    std::vector<std::string> Dispatched();
    void RecordDispatch(std::string what);

    std::vector<Written> Writes();
    int Connects();
    int Disconnects();

    // On the loop, waiting for it.
    void Sync(const std::function<void(FakeWire&)>& work);
    size_t PendingCount();
    void SetNextSeq(uint32_t seq);
    void ExpireRetry() { retry_strategy_->ExpireArmedRetry(); }
    uint64_t ArmedRetryDueInMs() const { return retry_strategy_->LastArmedDueInMs(); }

    using PBTransport::EraseCacheBySeq;

protected:
    void OnPbNotify(uint64_t sub_type, const std::string& payload) override;
    void NetworkConnect(const std::string& host, uint16_t port, Completion completion) override;
    void NetworkDisconnect(Completion completion) override;
    SdkErrorPtr NetworkSend(const std::string& bytes) override;
    SdkErrorPtr NetworkSendMedia(uint64_t sub_type, const std::string& bytes) override;

private:
    void Deliver(std::string bytes, uint32_t delay_ms);

    std::mutex mutex_;
    std::deque<ConnectReply> replies_;
    Responder responder_;
    std::vector<Written> writes_;
    int connects_ = 0;
    int disconnects_ = 0;
    Completion held_connect_;
    std::vector<std::string> dispatched_;
    bool connected_ = false;  // loop only
    int64_t refuse_code_ = 0;  // loop only
};

orrin::core::transport::Request Req(uint64_t sub_type, uint64_t timeout_ms = 0, bool need_ready = true,
                                    bool force = false);
// The seq of each write, in order.
std::vector<uint32_t> Seqs(const std::vector<Written>& writes);

// Polls until the predicate holds or the time is up.
bool Eventually(const std::function<bool()>& predicate,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

// The owner's auth step as the device session does it: a login request (sub_type 1) that may
// leave while Authing, 3000 ms; refused with retry unless the code says otherwise.
PBTransport::AuthFunc LoginAuth(const std::weak_ptr<PBTransport>& link, bool retry_on_failure = true);

// Closes the link and waits for the close to complete: its result, or null when it does not
// complete within the time. A completion that comes after the wait gave up finds nothing gone.
SdkErrorPtr CloseAndWait(PBTransport& link, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

// Records every state the link enters, readable from the test thread. The record belongs to the
// link's callback as much as to the log: a link that outlives a log declared in a test's body
// (an early return, a close not waited for) still writes to a live record, never to the stack.
class StateLog {
public:
    void Attach(PBTransport& link);
    void Detach(PBTransport& link);
    std::vector<TransportState::State> States();
    bool WaitFor(TransportState::State state, int occurrences = 1,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // When the link entered the state for the given time, read on the loop as it happened (a
    // test thread that polls for it may see it much later); the epoch if it has not.
    std::chrono::steady_clock::time_point At(TransportState::State state, int occurrence = 1);

private:
    struct Record {
        std::mutex mutex;
        std::vector<TransportState::State> states;
        std::vector<std::chrono::steady_clock::time_point> at;
    };
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

}  // namespace linktest
