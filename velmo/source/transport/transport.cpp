/*
 * Runs the protocol side of a device link over a wire supplied by a derived class. Opening posts a
 * connect task; a connected wire leads to the auth step, whose result makes the link Ready, Lost
 * or Finish, and Lost asks the retry strategy for another attempt. Requests with a callback wait
 * as pending records until an answer, time-out, failed write, loss or close ends them. Pending
 * records and attempt flags are handled on the loop, while host, port and auth function are shared
 * under a lock. Tasks hold weak references, so the link must be owned by a shared pointer.
 */
#include "source/transport/transport.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "common/sdk/protocol/pb_lite/qor_common.pb.h"
#include "common/sdk/protocol/pb_type_name.h"
#include "common/uvw2/logger.h"

namespace orrin::core {

namespace {

constexpr uint32_t kTypeRequest = 0;
constexpr uint32_t kTypeResponse = 1;
constexpr uint32_t kTypeNotification = 2;
constexpr uint64_t kSubTypeLogin = 1;
constexpr uint64_t kSubTypeQuit = 2;
constexpr uint64_t kSubTypeRefreshAuthorize = 3;
constexpr uint64_t kSubTypeTouch = 10001;
constexpr uint64_t kSubTypeTouchMove = 10002;

// Serves log lines. The value is cut to its low 32 bits, so 2^32 + 1 would be printed under the
// name of 1.
std::string SubTypeName(uint64_t sub_type)
{
    return qor_protobuf::PbRequestTypeToString(static_cast<int>(static_cast<uint32_t>(sub_type)));
}

// Touch streams are the bulk of the traffic; a line per event would drown the log.
bool Quiet(uint64_t sub_type) { return sub_type == kSubTypeTouch || sub_type == kSubTypeTouchMove; }

// Never destroyed: a link's loop may still answer while static objects go away at exit.
const SdkErrorPtr& Ok()
{
    static const auto* ok = new SdkErrorPtr(std::make_shared<SdkError>(QOR_SDK_OK));
    return *ok;
}

SdkErrorPtr Code(int64_t code) { return std::make_shared<SdkError>(code, SdkError::Text(code)); }

// Completes a close exactly once: when the close task runs, or, when the task never runs (the
// loop has stopped, or drops it on its way down), when the last copy of the task goes away.
class CloseTicket {
public:
    explicit CloseTicket(PBTransport::Completion completion) : completion_(std::move(completion)) {}
    ~CloseTicket() { Fire(); }
    // Two copies would each have their own flag and could both complete the close, so the ticket
    // is shared through a pointer instead.
    CloseTicket(const CloseTicket&) = delete;
    CloseTicket& operator=(const CloseTicket&) = delete;

    void Fire()
    {
        // The exchange returns the old value, so exactly one caller sees false and goes on, even
        // if the task and the closing thread get here together.
        if (fired_.exchange(true)) {
            return;
        }
        if (completion_) {
            completion_(Ok());
        }
    }

private:
    PBTransport::Completion completion_;
    std::atomic<bool> fired_{false};
};

}  // namespace

// The retry strategy receives uv_context_ rather than the moved-from parameter, which requires
// uv_context_ to be declared before retry_strategy_ in the class.
PBTransport::PBTransport(const std::string& name, std::shared_ptr<uvw2::UVContext> uv_context)
    : TransportState(name),
      uv_context_(std::move(uv_context)),
      retry_strategy_(std::make_shared<TransportRetryStrategy>(name, uv_context_))
{
    retry_strategy_->Init();
    // ConnectTask accepts Init and Lost, so this state is what lets the first Open through.
    ChangeState(Init);
}

PBTransport::~PBTransport() { retry_strategy_->Destroy(); }

// Queues the work even when called on the loop, so it runs after the current task has finished.
// The result of AddTask is not passed on; Close, which has to know it, calls AddTask itself.
void PBTransport::Post(const std::shared_ptr<const uvw2::SourceLocation>& location,
                       std::function<void(PBTransport&)> work)
{
    std::weak_ptr<PBTransport> weak = weak_from_this();
    uv_context_->AddTask(
        location,
        [weak, work = std::move(work)] {
            if (auto self = weak.lock()) {
                work(*self);
            }
        },
        false);
}

// Unlike Post, runs the work inside the call when already on the loop. Callers must be ready for
// its effects, such as a state change, before this returns.
void PBTransport::RunOnLoop(const std::shared_ptr<const uvw2::SourceLocation>& location,
                            std::function<void(PBTransport&)> work)
{
    if (uv_context_->IsOwn()) {
        work(*this);
    } else {
        Post(location, std::move(work));
    }
}

void PBTransport::SetStreamNotify(StreamCallback callback)
{
    // The callback is written and read on the loop, which is why it needs no lock. Set from
    // another thread, it takes effect once the tasks queued before it have run.
    RunOnLoop(UV_FROM_HERE, [callback = std::move(callback)](PBTransport& self) { self.stream_callback_ = callback; });
}

// The version is ignored unless a derived wire overrides this, as the KCP one does.
void PBTransport::SetBraskVersion(std::shared_ptr<BraskVersion>) {}

void PBTransport::SetOnNotify(NotifyCallback callback)
{
    RunOnLoop(UV_FROM_HERE, [callback = std::move(callback)](PBTransport& self) { self.notify_callback_ = callback; });
}

void PBTransport::SetOnNetStat(NetStatCallback callback)
{
    RunOnLoop(UV_FROM_HERE,
              [callback = std::move(callback)](PBTransport& self) { self.net_stat_callback_ = callback; });
}

// Hook for derived classes; OnPBRead calls it before the notification callback.
void PBTransport::OnPbNotify(uint64_t, const std::string&) {}

// ---- opening, auth, closing ------------------------------------------------------------------

void PBTransport::Open(const std::string& host, uint16_t port, AuthFunc auth_func)
{
    {
        std::lock_guard lock(open_mutex_);
        host_ = host;
        port_ = port;
        auth_func_ = std::move(auth_func);
    }
    OnOpen();
    std::weak_ptr<PBTransport> weak = weak_from_this();
    // The retry action and the state callback are both installed before the first connect is
    // posted, so that even an immediate failure leads to a retry.
    retry_strategy_->SetRetryAction([weak] {
        if (auto self = weak.lock()) {
            self->RetryOpen();
        }
    });
    std::weak_ptr<TransportRetryStrategy> strategy = retry_strategy_;
    AddStateChangeCallback(RetryKey(), [strategy](State, State new_state) {
        auto s = strategy.lock();
        if (!s) {
            return;
        }
        // Reaching Ready resets the retry count, and Lost asks for a new attempt. Other states,
        // Finish among them, do nothing here.
        if (new_state == Ready) {
            s->ResetRetryCount();
        } else if (new_state == Lost) {
            s->NeedRetry();
        }
    });
    RetryOpen();
}

void PBTransport::RetryOpen()
{
    Post(UV_FROM_HERE, [](PBTransport& self) { self.ConnectTask(); });
}

void PBTransport::ConnectTask()
{
    const State state = GetState();
    // A second Open or a late retry is dropped while an attempt runs or the link is up, and a
    // finished link cannot be opened again.
    if (state != Init && state != Lost) {
        LOG_WARN << name_ << "open in error state:" << StatusToName(state);
        return;
    }
    ChangeState(NetworkConnecting);
    // Completions carry this number. If attempt 3 answers when the count is already 4, it is
    // ignored. The flags below start afresh because they describe one attempt.
    const uint64_t attempt = ++connect_attempt_;
    connect_done_ = false;
    auth_done_ = false;
    wire_lost_ = false;
    std::string host;
    uint16_t port;
    {
        std::lock_guard lock(open_mutex_);
        // Copied so that the lock is not held while the wire runs its own code.
        host = host_;
        port = port_;
    }
    std::weak_ptr<PBTransport> weak = weak_from_this();
    // A wire may complete on another thread, or at once on the loop; in the second case
    // OnConnected runs before NetworkConnect returns.
    NetworkConnect(host, port, [weak, attempt](const SdkErrorPtr& error) {
        if (auto self = weak.lock()) {
            self->RunOnLoop(UV_FROM_HERE, [attempt, error](PBTransport& s) { s.OnConnected(attempt, error); });
        }
    });
}

void PBTransport::OnConnected(uint64_t attempt, const SdkErrorPtr& error)
{
    // A wire that answers twice, or an attempt overtaken by a close, would otherwise turn into a
    // second Lost (and a second retry) or revive a finished link.
    if (attempt != connect_attempt_ || connect_done_) {
        LOG_WARN << name_ << "connect completion ignored, attempt:" << attempt;
        return;
    }
    connect_done_ = true;
    const State state = GetState();
    if (state != NetworkConnecting) {
        LOG_WARN << name_ << "connect completion in state:" << StatusToName(state) << ", ignored";
        return;
    }
    // A null error counts as success.
    if (error && !error->ok()) {
        LOG_WARN << name_ << "network connect error, code:" << error->code() << ",msg:" << error->message();
        ChangeState(Lost);
        return;
    }
    // Both calls post tasks, and their order matters: AuthTask runs first and sets Authing, so the
    // send step behind it can already write requests that do not need Ready.
    Auth();
    SendNextReq();
}

void PBTransport::Auth()
{
    Post(UV_FROM_HERE, [](PBTransport& self) { self.AuthTask(); });
}

void PBTransport::AuthTask()
{
    // This ran as a separate task, so a close may have come in between.
    if (GetState() != NetworkConnecting) {
        return;
    }
    ChangeState(Authing);
    AuthFunc auth;
    {
        std::lock_guard lock(open_mutex_);
        auth = auth_func_;
    }
    const uint64_t attempt = connect_attempt_;
    // With no auth function the step counts as passed and the link becomes Ready directly.
    if (!auth) {
        OnAuthDone(attempt, transport::AuthResult{true, false});
        return;
    }
    std::weak_ptr<PBTransport> weak = weak_from_this();
    auth([weak, attempt](const transport::AuthResult& result) {
        if (auto self = weak.lock()) {
            self->RunOnLoop(UV_FROM_HERE, [attempt, result](PBTransport& s) { s.OnAuthDone(attempt, result); });
        }
    });
}

void PBTransport::OnAuthDone(uint64_t attempt, const transport::AuthResult& result)
{
    // An auth function that answers twice, or answers for an earlier attempt, must not move the
    // current state.
    if (attempt != connect_attempt_ || auth_done_) {
        LOG_WARN << name_ << "auth completion ignored, attempt:" << attempt;
        return;
    }
    auth_done_ = true;
    const State state = GetState();
    if (state == Finish) {
        // Closed while the auth step ran: Finish is final.
        return;
    }
    if (result.ok) {
        if (state != Authing) {
            LOG_WARN << name_ << "auth ok in state:" << StatusToName(state) << ", ignored";
            return;
        }
        ChangeState(Ready);
        SendNextReq();
        return;
    }
    // The wire is taken down before the state changes, because Lost starts the retry and the next
    // connect expects no old session. Without retry the link ends in Finish.
    NetworkDisconnect({});
    if (!result.retry) {
        ChangeState(Finish);
    } else if (state != Lost) {
        ChangeState(Lost);
    }
}

void PBTransport::Close(Completion completion)
{
    OnClose();
    // Removed ahead of the close task, so that a state change during closing no longer asks for a
    // retry.
    RemoveStateChangeCallback(RetryKey());
    auto ticket = std::make_shared<CloseTicket>(std::move(completion));
    std::weak_ptr<PBTransport> weak = weak_from_this();
    const bool posted = uv_context_->AddTask(
        UV_FROM_HERE,
        [weak, ticket] {
            if (auto self = weak.lock()) {
                self->CloseTask();
            }
            // Fires even if the link itself is already gone, so the caller still gets its
            // completion.
            ticket->Fire();
        },
        false);
    if (!posted) {
        // The loop is gone: nothing can be sent or cancelled there, but the link is over.
        LOG_WARN << name_ << "close on a stopped loop";
        retry_strategy_->SetRetryAction({});
        ChangeState(Finish);
        ticket->Fire();
    }
}

void PBTransport::CloseTask()
{
    // The quit message has to go out before the disconnect below, while there is a wire to carry
    // it.
    if (CanWrite()) {
        qor_protobuf::CommonMessage quit;
        quit.set_type(kTypeRequest);
        quit.set_sub_type(kSubTypeQuit);
        quit.set_seq(NextSeqId());
        NetworkSend(quit.SerializeAsString());
    }
    retry_strategy_->SetRetryAction({});
    // Finish is set before the wire and the records are taken down. A cancelled callback that
    // sends a new request then gets it refused in RequestTask, and a late connect or auth
    // completion finds a state it may not change.
    ChangeState(Finish);
    NetworkDisconnect({});
    ClearCache();
}

// ---- requests -------------------------------------------------------------------------------

uint32_t PBTransport::NextSeqId() { return next_seq_++; }

// The request is queued even on the loop, so the callback does not run inside this call. If the
// link is gone when the task runs, the callback is not called.
void PBTransport::SendRequest(const transport::Request& request, ResponseCallback callback)
{
    std::weak_ptr<PBTransport> weak = weak_from_this();
    uv_context_->AddTask(
        UV_FROM_HERE,
        [weak, request, callback = std::move(callback)]() mutable {
            if (auto self = weak.lock()) {
                self->RequestTask(request, std::move(callback));
            }
        },
        false);
}

void PBTransport::RequestTask(const transport::Request& request, ResponseCallback callback)
{
    const uint64_t sub_type = request.sub_type;
    if (GetState() == Finish) {
        // Nothing would ever send, answer or cancel a record queued now, for instance by a
        // callback of the close's own cancellation.
        LOG_WARN << name_ << "sub_type:" << SubTypeName(sub_type) << ", cancel, link finished";
        if (callback) {
            callback(Code(kCodeCancelledByClose), nullptr, 0);
        }
        return;
    }
    // Records already sent but unanswered count too. Because the size is compared before adding,
    // and with >, ordinary requests can fill the list up to kPendingLimit + 1; login, quit,
    // refresh and forced requests are added beyond that.
    if (pending_.size() > kPendingLimit && sub_type != kSubTypeLogin && sub_type != kSubTypeQuit &&
        sub_type != kSubTypeRefreshAuthorize && !request.force) {
        LOG_ERROR << name_ << "sub_type:" << SubTypeName(sub_type) << ", dropped by cache full!";
        if (callback) {
            callback(Code(kCodeDroppedCacheFull), nullptr, 0);
        }
        return;
    }
    // Taken after the refusals above, so a rejected request uses up no number.
    const uint32_t seq = NextSeqId();
    qor_protobuf::CommonMessage message;
    message.set_type(kTypeRequest);
    message.set_seq(seq);
    message.set_sub_type(sub_type);
    if (request.payload) {
        message.set_payload(*request.payload);
    }
    if (!Quiet(sub_type)) {
        LOG_DEBUG << name_ << "--> seq:" << seq << ", sub_type:" << SubTypeName(sub_type)
                  << ",timeout:" << request.timeout_ms << " ms";
    }
    // Without a callback there is nobody to tell the outcome, so the message is written now, ahead
    // of queued records, or dropped if the link cannot write. It leaves no record and has no
    // time-out.
    if (!callback) {
        if (CanWrite()) {
            NetworkSend(message.SerializeAsString());
        }
        return;
    }
    auto record = std::make_shared<ReqRecord>();
    record->request = request;
    record->seq = seq;
    record->data = std::make_shared<const std::string>(message.SerializeAsString());
    record->callback = std::move(callback);
    // The time runs from queuing, not from sending, so waiting for a connection counts towards it.
    // With 0 there is no timer, and the record stays until an answer, a failed write, a loss after
    // sending or a close.
    if (request.timeout_ms != 0) {
        // Clamped: taken modulo 2^32, a time-out of 2^32 ms would fire at once.
        SetTimeout(record, static_cast<uint32_t>(
                               std::min<uint64_t>(request.timeout_ms, std::numeric_limits<uint32_t>::max())));
    }
    pending_.push_back(std::move(record));
    const State state = GetState();
    // In other states nothing is started; OnConnected and OnAuthDone set sending going when the
    // link gets that far.
    if (state == Authing || state == Ready) {
        SendNextReq();
    }
}

void PBTransport::SendNextReq()
{
    Post(UV_FROM_HERE, [](PBTransport& self) { self.SendStep(); });
}

// Each step writes one record and posts the next step; the chain ends when nothing can be sent. A
// new request or progress of the connection starts it again.
void PBTransport::SendStep()
{
    const State state = GetState();
    if ((state != Authing && state != Ready) || wire_lost_) {
        return;
    }
    // Takes the oldest record that may go now. During Authing those that need Ready are passed
    // over, so of a queue with A needing Ready and B not, B is sent first and A follows once the
    // link is Ready.
    auto it = std::find_if(pending_.begin(), pending_.end(), [state](const RecordPtr& record) {
        return !record->sent && (state == Ready || !record->request.need_ready);
    });
    if (it == pending_.end()) {
        return;
    }
    // A copy of the pointer, which keeps the record alive if the write causes it to be erased from
    // the list.
    RecordPtr record = *it;
    SdkErrorPtr result = NetworkSend(*record->data);
    // The wire may have re-entered the link while writing (an answer read at once ends the
    // record): the iterator is not to be trusted past the write.
    it = std::find(pending_.begin(), pending_.end(), record);
    if (it == pending_.end()) {
        // Already ended; its callback has run.
    } else if (result && !result->ok()) {
        // A failed write ends the request; it is not tried again. The record leaves the list
        // before its callback runs, so nothing else can end it a second time.
        StopTimer(*record);
        pending_.erase(it);
        record->callback(result, nullptr, 0);
    } else {
        // It stays in the list to be matched with its answer, and the mark tells LossTask to fail
        // it if the connection goes.
        record->sent = true;
    }
    // One record per task: received data and timers get their turn between two sends.
    SendNextReq();
}

void PBTransport::SendNotify(uint64_t sub_type, std::shared_ptr<std::string> payload,
                             std::shared_ptr<std::string> media)
{
    Post(UV_FROM_HERE, [sub_type, payload = std::move(payload), media = std::move(media)](PBTransport& self) {
        self.NotifyTask(sub_type, payload, media);
    });
}

void PBTransport::NotifyTask(uint64_t sub_type, const std::shared_ptr<std::string>& payload,
                             const std::shared_ptr<std::string>& media)
{
    // Notifications are not kept for later: one that finds the link unable to write is dropped
    // together with its media.
    if (!CanWrite()) {
        return;
    }
    qor_protobuf::CommonMessage message;
    message.set_type(kTypeNotification);
    message.set_seq(NextSeqId());
    message.set_sub_type(sub_type);
    if (payload) {
        message.set_payload(*payload);
    }
    NetworkSend(message.SerializeAsString());
    // The raw data carries no description of its own, so it follows its notification within the
    // same task and no other task of this loop can write in between.
    if (media) {
        NetworkSendMedia(sub_type, *media);
    }
}

// ---- receiving ------------------------------------------------------------------------------

void PBTransport::OnPBRead(const uint8_t* data, int32_t length)
{
    CHECK(uv_context_->IsOwn());
    qor_protobuf::CommonMessage message;
    // Bad lengths are refused before parsing. A zero length with a null pointer is let through to
    // the parser.
    if (length < 0 || (length > 0 && data == nullptr) || !message.ParseFromArray(data, length)) {
        LOG_ERROR << name_ << "CommonMessage ParseFromArray error!";
        return;
    }
    switch (message.type()) {
        case kTypeResponse: {
            if (!Quiet(message.sub_type())) {
                LOG_DEBUG << name_ << "<-- seq:" << message.seq() << ", sub_type:" << SubTypeName(message.sub_type());
            }
            // The answer is matched by number alone. If its request has already timed out or been
            // cancelled, the returned function is empty and the answer is dropped.
            if (auto callback = EraseCacheBySeq(message.seq())) {
                callback(Ok(), message.payload().data(), message.payload().size());
            }
            break;
        }
        case kTypeNotification:
            OnPbNotify(message.sub_type(), message.payload());
            if (notify_callback_) {
                notify_callback_(message);
            }
            break;
        // Incoming requests and unknown types are ignored.
        default:
            break;
    }
}

void PBTransport::OnNetworkDisconnect()
{
    // The wire is gone now, but the loss task runs only after the tasks already queued, send
    // steps among them. Were they still to write, records the wire never carried would fail
    // (or count as sent and fail with 7) instead of waiting for the next connection.
    if (uv_context_->IsOwn() && GetState() == Ready) {
        // Limited to Ready because LossTask then moves the link to Lost and the next ConnectTask
        // clears the flag. Set during Authing, it would still block sending after the same attempt
        // became Ready.
        wire_lost_ = true;
    }
    Post(UV_FROM_HERE, [](PBTransport& self) { self.LossTask(); });
}

void PBTransport::LossTask()
{
    // Sent records cannot be answered on a new connection; unsent ones wait for it.
    std::vector<RecordPtr> failed;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if ((*it)->sent) {
            StopTimer(**it);
            failed.push_back(std::move(*it));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    // Callbacks run after the scan, so they cannot disturb the iteration. They still see the state
    // from before the change to Lost.
    for (const auto& record : failed) {
        record->callback(SdkError::Err(QOR_SDK_ERR_NETWORK, "network error!"), nullptr, 0);
    }
    const State state = GetState();
    // A loss during Authing leaves the state alone; the outcome of the auth step decides what
    // follows.
    if (state == Ready) {
        ChangeState(Lost);
    } else {
        LOG_WARN << name_ << "network disconnect," << " current state:" << StatusToName(state)
                 << ", no need call retry open.";
    }
}

// ---- pending records ------------------------------------------------------------------------

void PBTransport::StopTimer(ReqRecord& record)
{
    // A record without a time-out, or one already stopped, has no timer, so this may be called
    // more than once.
    if (!record.timer) {
        return;
    }
    // On the handle, reset drops the listeners, so no time-out can be reported any more. The
    // handle must also be closed, since releasing the pointer alone does not remove it from the
    // loop; the last line merely lets go of the pointer.
    record.timer->reset();
    record.timer->stop();
    record.timer->close();
    record.timer.reset();
}

// Answers and time-outs both end a record through here, and whichever comes first takes the
// callback. If the answer to seq 7 arrives, a later time-out for 7 finds no record and gets an
// empty function.
PBTransport::ResponseCallback PBTransport::EraseCacheBySeq(uint32_t seq)
{
    CHECK(uv_context_->IsOwn());
    auto it = std::find_if(pending_.begin(), pending_.end(), [seq](const RecordPtr& r) { return r->seq == seq; });
    if (it == pending_.end()) {
        return {};
    }
    RecordPtr record = std::move(*it);
    pending_.erase(it);
    StopTimer(*record);
    return std::move(record->callback);
}

void PBTransport::SetTimeout(const RecordPtr& req_record, uint32_t milliseconds)
{
    CHECK(uv_context_->IsOwn());
    CHECK(req_record->timer == nullptr);
    const RecordPtr& record = req_record;
    record->timer = uv_context_->GetResource<uvw::timer_handle>();
    // The request goes on without a time limit rather than failing.
    if (!record->timer) {
        LOG_ERROR << name_ << "seq:" << record->seq << ", timer create failed, no time-out";
        return;
    }
    std::weak_ptr<PBTransport> weak = weak_from_this();
    // The listener keeps the number instead of the record, since a record that owns its timer
    // would otherwise be kept alive by that timer's listener.
    const uint32_t seq = record->seq;
    record->timer->on<uvw::timer_event>([weak, seq, milliseconds](const uvw::timer_event&, uvw::timer_handle&) {
        if (auto self = weak.lock()) {
            self->OnRequestTimeout(seq, milliseconds);
        }
    });
    // A repeat of 0 makes the timer fire once.
    record->timer->start(uvw::timer_handle::time{milliseconds}, uvw::timer_handle::time{0});
    // Read back from the loop, so that the log shows when the request will be given up on, not only
    // the time-out it asked for.
    if (!Quiet(record->request.sub_type)) {
        LOG_DEBUG << name_ << "seq:" << seq << ", sub_type:" << SubTypeName(record->request.sub_type)
                  << ", time-out due in " << record->timer->due_in().count() << " ms";
    }
}

void PBTransport::OnRequestTimeout(uint32_t seq, uint32_t milliseconds)
{
    // This search is just for the log line; EraseCacheBySeq looks the record up again and ends it.
    // The request may still be unsent at this point.
    auto it = std::find_if(pending_.begin(), pending_.end(), [seq](const RecordPtr& r) { return r->seq == seq; });
    if (it != pending_.end()) {
        LOG_WARN << name_ << "<-- seq:" << seq << ", sub_type:" << SubTypeName((*it)->request.sub_type)
                 << " timeout (" << milliseconds << " ms)";
    }
    if (auto callback = EraseCacheBySeq(seq)) {
        callback(Code(QOR_SDK_ERR_TIMEOUT), nullptr, 0);
    }
}

void PBTransport::ClearCache()
{
    CHECK(uv_context_->IsOwn());
    std::list<RecordPtr> cancelled;
    // Swapping empties pending_ first, so callbacks cannot reach the cancelled records or upset
    // the loops below.
    cancelled.swap(pending_);
    for (const auto& record : cancelled) {
        LOG_WARN << name_ << "<-- seq:" << record->seq << ", sub_type:" << SubTypeName(record->request.sub_type)
                 << " cancel";
        StopTimer(*record);
    }
    // A second pass, so that every timer is stopped before the first callback runs.
    for (const auto& record : cancelled) {
        record->callback(Code(kCodeCancelledByClose), nullptr, 0);
    }
}

}  // namespace orrin::core
