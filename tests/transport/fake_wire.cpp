/*
 * Plays the device's end of a link in memory: the link's network calls land in the overrides here,
 * which record them and answer from a script. Bytes going the other way enter through OnPBRead,
 * mostly as loop tasks queued by Deliver. What the test thread sets or reads, such as the scripted
 * replies, the write log and the counters, sits behind mutex_, while connected_ and refuse_code_
 * belong to the loop and take no lock. Callbacks run with mutex_ released, since they may come
 * back into this object. The free functions and StateLog let a test thread wait for what happens
 * on the loop.
 */
#include "fake_wire.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <utility>

namespace linktest {

using orrin::core::SdkError;

namespace {

// Type 1 together with the request's seq makes the envelope an answer; Push builds type 2 and sets
// no seq.
std::string AnswerBytes(uint32_t seq, uint64_t sub_type, const std::string& payload)
{
    qor_protobuf::CommonMessage answer;
    answer.set_type(1);
    answer.set_seq(seq);
    answer.set_sub_type(sub_type);
    answer.set_payload(payload);
    return answer.SerializeAsString();
}

}  // namespace

std::shared_ptr<FakeWire> FakeWire::Make(std::shared_ptr<orrin::uvw2::UVContext> loop, const std::string& name)
{
    return std::make_shared<FakeWire>(name, std::move(loop));
}

FakeWire::FakeWire(const std::string& name, std::shared_ptr<orrin::uvw2::UVContext> loop)
    : PBTransport(name, std::move(loop))
{
    type_ = 1;
}

// Replaces whatever is left of an earlier script instead of adding to it.
void FakeWire::ScriptConnects(std::vector<ConnectReply> replies)
{
    std::lock_guard lock(mutex_);
    replies_.assign(replies.begin(), replies.end());
}

void FakeWire::SetResponder(Responder responder)
{
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void FakeWire::CompleteHeldConnect(int64_t code)
{
    // The link enters NetworkConnecting before it calls NetworkConnect, so a test that saw the
    // state may get here first: wait for the held connect to arrive.
    Completion held;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        {
            std::lock_guard lock(mutex_);
            held = std::move(held_connect_);
            // A moved-from completion has no guaranteed value, so it is emptied explicitly;
            // otherwise a later call could take it for a held connect.
            held_connect_ = nullptr;
        }
        if (held || std::chrono::steady_clock::now() >= until) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!held) {
        std::fprintf(stderr, "fake wire: no connect was held\n");  // the test then waits in vain
        return;
    }
    // From the test thread: the link has to take it from here.
    if (code == 0) {
        // Set on the loop, and before the completion runs, because the link may send as soon as it
        // learns of the connect and NetworkSend refuses while this is false. A failure code leaves
        // the flag alone.
        Sync([](FakeWire& self) { self.connected_ = true; });
    }
    held(std::make_shared<SdkError>(code, SdkError::Text(code)));
}

// Takes one reply off the script per attempt. With {kError, kNever}, the first attempt fails from
// a loop task, the second hangs until CompleteHeldConnect, and the third finds the list empty and
// succeeds.
void FakeWire::NetworkConnect(const std::string&, uint16_t, Completion completion)
{
    ConnectReply reply = ConnectReply::kOk;
    {
        std::lock_guard lock(mutex_);
        ++connects_;
        if (!replies_.empty()) {
            reply = replies_.front();
            replies_.pop_front();
        }
        if (reply == ConnectReply::kNever) {
            held_connect_ = std::move(completion);
            return;
        }
    }
    // The lock is already released here: the completion runs inside this call and may lead
    // straight into NetworkSend, which locks the same non-recursive mutex.
    if (reply == ConnectReply::kOkAtOnce || reply == ConnectReply::kErrorAtOnce) {
        connected_ = reply == ConnectReply::kOkAtOnce;
        completion(connected_ ? std::make_shared<SdkError>(QOR_SDK_OK)
                              : SdkError::Err(QOR_SDK_ERR_CONNECTION_FAILED, "refused"));
        return;
    }
    // The queued task must not keep the wire alive. If the wire is gone when the task runs, the
    // completion is not called.
    std::weak_ptr<FakeWire> weak = std::static_pointer_cast<FakeWire>(shared_from_this());
    uv_context_->AddTask(
        UV_FROM_HERE,
        [weak, reply, completion = std::move(completion)] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            if (reply == ConnectReply::kOk) {
                self->connected_ = true;
                completion(std::make_shared<SdkError>(QOR_SDK_OK));
                return;
            }
            completion(SdkError::Err(QOR_SDK_ERR_CONNECTION_FAILED, "refused"));
            if (reply == ConnectReply::kErrorTwice) {
                completion(SdkError::Err(QOR_SDK_ERR_CONNECTION_FAILED, "refused"));
            }
        },
        false);
}

void FakeWire::NetworkDisconnect(Completion completion)
{
    connected_ = false;
    {
        std::lock_guard lock(mutex_);
        ++disconnects_;
    }
    if (completion) {
        completion(std::make_shared<SdkError>(QOR_SDK_OK));
    }
}

// A write attempted while disconnected fails without being logged. One refused by the responder is
// logged, because the entry is made before the responder runs.
SdkErrorPtr FakeWire::NetworkSend(const std::string& bytes)
{
    if (!connected_) {
        return SdkError::Err(QOR_SDK_ERR_NOT_CONNECTED, "not connected");
    }
    Written written;
    written.bytes = bytes;
    written.message.ParseFromString(bytes);
    written.sub_type = written.message.sub_type();
    Responder responder;
    {
        std::lock_guard lock(mutex_);
        writes_.push_back(written);
        // Copied out so that it runs without the lock: a responder may call Writes or replace
        // itself through SetResponder.
        responder = responder_;
    }
    // Cleared for each write so that a refusal applies to one write only. A write nested inside
    // the responder, for example one caused by AnswerInline, clears it too, so RefuseThisWrite has
    // to come after such a call.
    refuse_code_ = 0;
    if (responder) {
        responder(*this, written.message);
    }
    if (refuse_code_ != 0) {
        return std::make_shared<SdkError>(std::exchange(refuse_code_, 0), "refused by the peer");
    }
    return std::make_shared<SdkError>(QOR_SDK_OK);
}

// Media bypasses both the connected check and the responder; the entry keeps an empty envelope, so
// Seqs yields the default seq for it.
SdkErrorPtr FakeWire::NetworkSendMedia(uint64_t sub_type, const std::string& bytes)
{
    std::lock_guard lock(mutex_);
    writes_.push_back(Written{true, sub_type, {}, bytes});
    return std::make_shared<SdkError>(QOR_SDK_OK);
}

// Delays are independent of each other, which lets a test reorder answers: seq 1 sent with 50 ms
// and then seq 2 with 0 are normally read as 2, 1.
void FakeWire::Deliver(std::string bytes, uint32_t delay_ms)
{
    std::weak_ptr<FakeWire> weak = std::static_pointer_cast<FakeWire>(shared_from_this());
    auto read = [weak, bytes = std::move(bytes)] {
        if (auto self = weak.lock()) {
            self->OnPBRead(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
        }
    };
    if (delay_ms == 0) {
        uv_context_->AddTask(UV_FROM_HERE, std::move(read), false);
        return;
    }
    // The timer is created and started from a loop task because libuv handles may not be touched
    // from another thread.
    uv_context_->AddTask(
        UV_FROM_HERE,
        [loop = uv_context_, delay_ms, read = std::move(read)] {
            auto timer = loop->GetResource<uvw::timer_handle>();
            timer->on<uvw::timer_event>([read](const uvw::timer_event&, uvw::timer_handle& t) {
                t.close();
                read();
            });
            timer->start(uvw::timer_handle::time{delay_ms}, uvw::timer_handle::time{0});
        },
        false);
}

void FakeWire::Answer(uint32_t seq, uint64_t sub_type, const std::string& payload, uint32_t delay_ms)
{
    Deliver(AnswerBytes(seq, sub_type, payload), delay_ms);
}

// Must be called on the loop. The link handles the answer before NetworkSend has returned for the
// request it belongs to.
void FakeWire::AnswerInline(uint32_t seq, uint64_t sub_type, const std::string& payload)
{
    const std::string bytes = AnswerBytes(seq, sub_type, payload);
    OnPBRead(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
}

void FakeWire::Push(uint64_t sub_type, const std::string& payload)
{
    qor_protobuf::CommonMessage notice;
    notice.set_type(2);
    notice.set_sub_type(sub_type);
    notice.set_payload(payload);
    Deliver(notice.SerializeAsString(), 0);
}

void FakeWire::PushBytes(std::string bytes) { Deliver(std::move(bytes), 0); }

void FakeWire::DropLink()
{
    Sync([](FakeWire& self) { self.DropLinkOnLoop(); });
}

void FakeWire::DropLinkOnLoop()
{
    // Cleared first, so anything the link tries to send while handling the loss is refused.
    connected_ = false;
    OnNetworkDisconnect();
}

void FakeWire::OnPbNotify(uint64_t sub_type, const std::string& payload)
{
    // Sub_type 7 with payload "x" is recorded as "OnPbNotify 7 x".
    RecordDispatch("OnPbNotify " + std::to_string(sub_type) + " " + payload);
}

void FakeWire::RecordDispatch(std::string what)
{
    std::lock_guard lock(mutex_);
    dispatched_.push_back(std::move(what));
}

std::vector<std::string> FakeWire::Dispatched()
{
    std::lock_guard lock(mutex_);
    return dispatched_;
}

std::vector<Written> FakeWire::Writes()
{
    std::lock_guard lock(mutex_);
    return writes_;
}

int FakeWire::Connects()
{
    std::lock_guard lock(mutex_);
    return connects_;
}

int FakeWire::Disconnects()
{
    std::lock_guard lock(mutex_);
    return disconnects_;
}

void FakeWire::Sync(const std::function<void(FakeWire&)>& work)
{
    // Capturing by reference is sound only because the last argument makes AddTask wait for the
    // task; without the wait, work could be gone before it ran.
    uv_context_->AddTask(UV_FROM_HERE, [this, &work] { work(*this); }, true);
}

size_t FakeWire::PendingCount()
{
    size_t count = 0;
    Sync([&count](FakeWire& self) { count = self.pending_.size(); });
    return count;
}

void FakeWire::SetNextSeq(uint32_t seq)
{
    Sync([seq](FakeWire& self) { self.next_seq_ = seq; });
}

orrin::core::transport::Request Req(uint64_t sub_type, uint64_t timeout_ms, bool need_ready, bool force)
{
    orrin::core::transport::Request request;
    request.sub_type = sub_type;
    request.timeout_ms = timeout_ms;
    request.need_ready = need_ready;
    request.force = force;
    return request;
}

std::vector<uint32_t> Seqs(const std::vector<Written>& writes)
{
    std::vector<uint32_t> seqs;
    for (const auto& w : writes) {
        seqs.push_back(w.message.seq());
    }
    return seqs;
}

// The predicate is tried before the clock is checked, so it runs at least once even with a zero
// timeout. It runs on the calling thread and has to do its own locking.
bool Eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

PBTransport::AuthFunc LoginAuth(const std::weak_ptr<PBTransport>& link, bool retry_on_failure)
{
    // Holds the link weakly, since a link that stores this function would otherwise own itself. If
    // the link is gone, done is not called.
    return [link, retry_on_failure](PBTransport::AuthCompletion done) {
        auto self = link.lock();
        if (!self) {
            return;
        }
        orrin::core::transport::Request login;
        login.link = orrin::core::transport::kLinkBusiness;
        login.sub_type = 1;
        login.need_ready = false;
        login.timeout_ms = 3000;
        self->SendRequest(login, [done, retry_on_failure](const SdkErrorPtr& error, const char*, size_t) {
            done(orrin::core::transport::AuthResult{error->ok(), retry_on_failure});
        });
    };
}

SdkErrorPtr CloseAndWait(PBTransport& link, std::chrono::milliseconds timeout)
{
    // A promise can only be moved, so sharing it keeps the callback copyable.
    auto closed = std::make_shared<std::promise<SdkErrorPtr>>();
    auto done = closed->get_future();
    link.Close([closed](const SdkErrorPtr& error) { closed->set_value(error); });
    if (done.wait_for(timeout) != std::future_status::ready) {
        return nullptr;
    }
    return done.get();
}

void StateLog::Attach(PBTransport& link)
{
    // The record's address is the callback's key, which is how Detach finds the same registration.
    link.AddStateChangeCallback(reinterpret_cast<uint64_t>(record_.get()),
                                [record = record_](TransportState::State, TransportState::State s) {
                                    // Read before locking, so a reader holding the mutex does not
                                    // shift the recorded time.
                                    const auto now = std::chrono::steady_clock::now();
                                    std::lock_guard lock(record->mutex);
                                    record->states.push_back(s);
                                    // Both vectors grow under one lock and stay the same length,
                                    // which lets At use one index for both.
                                    record->at.push_back(now);
                                });
}

void StateLog::Detach(PBTransport& link) { link.RemoveStateChangeCallback(reinterpret_cast<uint64_t>(record_.get())); }

std::chrono::steady_clock::time_point StateLog::At(TransportState::State state, int occurrence)
{
    std::lock_guard lock(record_->mutex);
    for (size_t i = 0; i < record_->states.size(); ++i) {
        // The countdown moves only on a match: for Ready, Authing, Ready and occurrence 2 it drops
        // to 1 at index 0 and to 0 at index 2, whose time is returned. Occurrences count from 1; 0
        // matches nothing.
        if (record_->states[i] == state && --occurrence == 0) {
            return record_->at[i];
        }
    }
    return {};
}

std::vector<TransportState::State> StateLog::States()
{
    std::lock_guard lock(record_->mutex);
    return record_->states;
}

// Counts from the moment of attaching, not from this call: after one Ready has been seen, waiting
// for the next one takes occurrences 2.
bool StateLog::WaitFor(TransportState::State state, int occurrences, std::chrono::milliseconds timeout)
{
    return Eventually(
        [&] {
            auto all = States();
            return std::count(all.begin(), all.end(), state) >= occurrences;
        },
        timeout);
}

}  // namespace linktest
