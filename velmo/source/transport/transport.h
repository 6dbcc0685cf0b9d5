#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "common/uvw2/uvcontext.h"
#include "source/transport/transport_retry_strategy.h"
#include "source/transport/transport_state.h"
#include "source/utils/sdk_error.h"

namespace qor_protobuf {
class CommonMessage;
}

namespace orrin::core {

class BraskVersion;

namespace transport {

// Which link carries a request or notification; any other value means whichever link is ready.
enum LinkType : uint32_t {
    kLinkAny = 0,
    kLinkBusiness = 1,  // login, commands, notifications
    kLinkMedia = 2,     // stream control and raw media
};

// One control request as the device session describes it. Copies share the payload bytes.
struct Request {
    uint32_t link = kLinkAny;
    // Accepted past the pending-list limit.
    bool force = false;
    uint64_t sub_type = 0;
    // False lets the request leave while the link is still Authing (the login itself).
    bool need_ready = true;
    // 0: no time-out. Counted from queuing, so the wait for the link is part of it.
    uint64_t timeout_ms = 0;
    // The serialised inner message; null sends an envelope without payload.
    std::shared_ptr<std::string> payload;
};

// The owner's verdict on the auth step. retry is read only when ok is false.
struct AuthResult {
    bool ok = false;
    bool retry = false;
};

}  // namespace transport

// The wire-independent half of a device link: connection state machine with automatic
// reconnection, the owner's auth step, close, the request queue matched by sequence number and
// the dispatch of what arrives. Subclasses supply the wire. Lives on one loop: public operations
// post there from any thread; everything the wire calls runs there.
class PBTransport : public TransportState, public std::enable_shared_from_this<PBTransport> {
public:
    using Completion = std::function<void(const SdkErrorPtr&)>;
    using ResponseCallback = std::function<void(const SdkErrorPtr&, const char* payload, size_t length)>;
    using AuthCompletion = std::function<void(const transport::AuthResult&)>;
    using AuthFunc = std::function<void(AuthCompletion)>;
    using NotifyCallback = std::function<void(const qor_protobuf::CommonMessage&)>;
    using StreamCallback = std::function<void(bool is_video, const uint8_t* data, size_t length)>;
    using NetStatCallback = std::function<void(int32_t, float, float)>;

    // More pending records than this refuse ordinary requests.
    static constexpr size_t kPendingLimit = 10;

    PBTransport(const std::string& name, std::shared_ptr<uvw2::UVContext> uv_context);
    // The owner closes a transport before releasing it.
    ~PBTransport() override;

    virtual void SetStreamNotify(StreamCallback callback);
    virtual void SetBraskVersion(std::shared_ptr<BraskVersion> version);

    void Open(const std::string& host, uint16_t port, AuthFunc auth_func);
    void RetryOpen();
    void Auth();
    // Completes exactly once with code 0, also when the loop has stopped (then at once, on this
    // thread) or the transport is released before the close task runs.
    void Close(Completion completion);

    void SetOnNotify(NotifyCallback callback);
    void SetOnNetStat(NetStatCallback callback);
    int32_t type() const { return type_; }

    // Once the link is finished (closed, or refused for good) the callback gets 10014 at once.
    void SendRequest(const transport::Request& request, ResponseCallback callback);
    void SendNotify(uint64_t sub_type, std::shared_ptr<std::string> payload, std::shared_ptr<std::string> media);
    void SendNextReq();
    // One received envelope, from the subclass on the loop thread.
    void OnPBRead(const uint8_t* data, int32_t length);
    // An established connection was lost (from the subclass). On the loop thread nothing more is
    // written from then on; what the loss does to records and state follows in a posted task.
    void OnNetworkDisconnect();
    uint32_t NextSeqId();

protected:
    struct ReqRecord {
        transport::Request request;
        uint32_t seq = 0;
        bool sent = false;
        std::shared_ptr<const std::string> data;
        std::shared_ptr<uvw::timer_handle> timer;
        ResponseCallback callback;
    };
    using RecordPtr = std::shared_ptr<ReqRecord>;

    virtual void OnPbNotify(uint64_t sub_type, const std::string& payload);
    virtual void OnOpen() {}
    // Runs on the caller's thread of Close; must be safe on any thread.
    virtual void OnClose() {}
    // Must call the completion exactly once: code 0 connected, any other code failed.
    virtual void NetworkConnect(const std::string& host, uint16_t port, Completion completion) = 0;
    // The completion may be empty.
    virtual void NetworkDisconnect(Completion completion) = 0;
    // Never null; code 0 means the bytes were accepted.
    virtual SdkErrorPtr NetworkSend(const std::string& bytes) = 0;
    virtual SdkErrorPtr NetworkSendMedia(uint64_t sub_type, const std::string& bytes) = 0;

    // The callback of the removed record, or an empty one when no record has that seq.
    ResponseCallback EraseCacheBySeq(uint32_t seq);
    void SetTimeout(const RecordPtr& req_record, uint32_t milliseconds);
    // Ends every pending record, sent or not, with 10014.
    void ClearCache();

    const std::shared_ptr<uvw2::UVContext> uv_context_;
    int32_t type_ = 0;
    StreamCallback stream_callback_;
    NetStatCallback net_stat_callback_;
    NotifyCallback notify_callback_;
    uint32_t next_seq_ = 0;
    std::list<RecordPtr> pending_;
    const std::shared_ptr<TransportRetryStrategy> retry_strategy_;

private:
    // Runs work on the loop with the transport, or not at all once it is gone.
    void Post(const std::shared_ptr<const uvw2::SourceLocation>& location, std::function<void(PBTransport&)> work);
    // At once on the loop thread, else posted.
    void RunOnLoop(const std::shared_ptr<const uvw2::SourceLocation>& location,
                   std::function<void(PBTransport&)> work);
    void ConnectTask();
    void OnConnected(uint64_t attempt, const SdkErrorPtr& error);
    void AuthTask();
    void OnAuthDone(uint64_t attempt, const transport::AuthResult& result);
    void CloseTask();
    void RequestTask(const transport::Request& request, ResponseCallback callback);
    void SendStep();
    void NotifyTask(uint64_t sub_type, const std::shared_ptr<std::string>& payload,
                    const std::shared_ptr<std::string>& media);
    void LossTask();
    void OnRequestTimeout(uint32_t seq, uint32_t milliseconds);
    static void StopTimer(ReqRecord& record);
    uint64_t RetryKey() const { return reinterpret_cast<uint64_t>(retry_strategy_.get()); }
    bool CanWrite() const { return GetState() == Ready && !wire_lost_; }

    std::mutex open_mutex_;  // host, port and auth function: written by Open, read on the loop
    std::string host_;
    uint16_t port_ = 0;
    AuthFunc auth_func_;

    // Loop only. Each connect attempt has its number; a completion of an older attempt, or a
    // second one of the same attempt, is ignored.
    uint64_t connect_attempt_ = 0;
    bool connect_done_ = false;
    bool auth_done_ = false;
    // Loop only. Set when the wire reports the loss of a Ready connection, before the loss task
    // has run; nothing is written until the next connect attempt.
    bool wire_lost_ = false;
};

}  // namespace orrin::core
