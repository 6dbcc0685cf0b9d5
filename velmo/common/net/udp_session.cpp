#include "common/net/udp_session.h"

#include <future>

#include "common/uvw2/logger.h"

namespace orrin::net {

namespace {

UdpSession::Bytes CopyBytes(const char* data, size_t length)
{
    return std::make_shared<std::string>(data, length);
}

}  // namespace

UdpSession::UdpSession(std::shared_ptr<uvw2::UVContext> uv_context, std::string peer_ip, uint16_t peer_port)
    : peer_ip_(std::move(peer_ip)), peer_port_(peer_port), uv_context_(std::move(uv_context))
{
    // Parsed once here rather than on every send.
    peer_address_valid_ = uvw::to_sockaddr(peer_ip_, peer_port_, peer_address_);
}

template <typename F>
void UdpSession::OnLoop(const std::shared_ptr<const uvw2::SourceLocation>& location, F task)
{
    if (uv_context_->IsOwn()) {
        task(*this);
        return;
    }
    uv_context_->AddTask(
        location,
        [weak = weak_from_this(), task = std::move(task)]() mutable {
            if (auto self = weak.lock()) {
                task(*self);
            }
        },
        false);
}

void UdpSession::AddCallback(const SentCallback& sent, const RecvCallback& recv, const InvalidCallback& invalid)
{
    CHECK(uv_context_ != nullptr);
    OnLoop(UV_FROM_HERE, [sent, recv, invalid](UdpSession& self) {
        self.sent_callback_ = sent;
        self.recv_callback_ = recv;
        self.sent_back_callback_ = nullptr;
        self.datagram_callback_ = nullptr;
        self.read_end_callback_ = nullptr;
        self.invalid_callback_ = invalid;
    });
}

void UdpSession::AddDatagramCallback(const SentBackCallback& sent, const DatagramCallback& recv,
                                     const InvalidCallback& invalid, const ReadEndCallback& read_end)
{
    CHECK(uv_context_ != nullptr);
    OnLoop(UV_FROM_HERE, [sent, recv, invalid, read_end](UdpSession& self) {
        self.sent_callback_ = nullptr;
        self.recv_callback_ = nullptr;
        self.sent_back_callback_ = sent;
        self.datagram_callback_ = recv;
        self.read_end_callback_ = read_end;
        self.invalid_callback_ = invalid;
    });
}

void UdpSession::RemoveCallback()
{
    CHECK(uv_context_ != nullptr);
    OnLoop(UV_FROM_HERE, [](UdpSession& self) {
        self.sent_callback_ = nullptr;
        self.recv_callback_ = nullptr;
        self.sent_back_callback_ = nullptr;
        self.datagram_callback_ = nullptr;
        self.read_end_callback_ = nullptr;
        self.invalid_callback_ = nullptr;
    });
}

bool UdpSession::Init()
{
    CHECK(uv_context_ != nullptr);
    udp_handle_ = uv_context_->GetResource<uvw::udp_handle>();
    if (!udp_handle_) {
        LOG_ERROR << peer_ip_ << ":" << peer_port_ << ",udp socket create fail";
        return false;
    }
    udp_handle_->recv_buffer_size(kRecvBufferSize);

    const std::weak_ptr<UdpSession> weak = weak_from_this();
    udp_handle_->on<uvw::udp_datagram_event>([weak](uvw::udp_datagram_event& event, uvw::udp_handle&) {
        auto self = weak.lock();
        if (!self || self->IsInvalid()) {
            return;
        }
        // Did not fit the receive buffer: the rest of it is lost, so none of it is passed on.
        if (event.partial) {
            return;
        }
        // Only the peer may talk to us; anything else on this port is stray or spoofed. Compared
        // as addresses: the text form is made only for the copying callback.
        if (!self->peer_address_valid_ ||
            !uvw::same_address(*event.sender, reinterpret_cast<const sockaddr&>(self->peer_address_))) {
            return;
        }
        if (self->datagram_callback_) {
            self->datagram_callback_(reinterpret_cast<const uint8_t*>(event.data), event.length);
        } else if (self->recv_callback_) {
            const uvw::socket_address sender = uvw::from_sockaddr(event.sender);
            self->recv_callback_(sender.ip, static_cast<uint16_t>(sender.port), CopyBytes(event.data, event.length));
        }
    });
    udp_handle_->on<uvw::udp_read_end_event>([weak](uvw::udp_read_end_event&, uvw::udp_handle&) {
        auto self = weak.lock();
        if (self && !self->IsInvalid() && self->read_end_callback_) {
            self->read_end_callback_();
        }
    });
    udp_handle_->on<uvw::error_event>([weak](const uvw::error_event& error, uvw::udp_handle&) {
        auto self = weak.lock();
        if (!self || self->IsInvalid()) {
            return;
        }
        LOG_ERROR << self->peer_ip_ << ":" << self->peer_port_ << ",udp error, code:" << error.code()
                  << ",name:" << error.name() << ",msg:" << error.what();
        self->OnInvalidImpl();
    });
    // Closed by someone else (the loop's clean-up closes what its owners left open): the socket
    // is gone, and later sends must not reach it.
    udp_handle_->on<uvw::close_event>([weak](uvw::close_event&, uvw::udp_handle&) {
        if (auto self = weak.lock()) {
            self->udp_handle_.reset();
        }
    });
    udp_handle_->on<uvw::send_event>([weak](uvw::send_event& event, uvw::udp_handle&) {
        auto self = weak.lock();
        if (!self || self->IsInvalid()) {
            return;
        }
        if (self->sent_back_callback_) {
            self->sent_back_callback_(std::move(event.shared));
        } else if (self->sent_callback_) {
            // Without a listener the copy would only be thrown away.
            self->OnSendedImpl(CopyBytes(event.shared->data(), event.shared->size()));
        }
    });
    return true;
}

std::pair<bool, uint16_t> UdpSession::Bind(const std::string& ip, uint16_t port)
{
    CHECK(udp_handle_ != nullptr);
    auto bind = [ip, port](UdpSession& self) -> std::pair<bool, uint16_t> {
        if (!self.udp_handle_) {
            return {false, 0};  // closed by Uninit before the posted bind ran
        }
        const int err = self.udp_handle_->bind(ip, port);
        if (err != 0) {
            LOG_ERROR << "bind error:" << err;
        } else {
            self.udp_handle_->socket_recv_buffer_size(kSocketBufferSize);
            self.udp_handle_->socket_send_buffer_size(kSocketBufferSize);
        }
        return {err == 0, static_cast<uint16_t>(self.udp_handle_->sock().port)};
    };
    if (uv_context_->IsOwn()) {
        return bind(*this);
    }
    auto promise = std::make_shared<std::promise<std::pair<bool, uint16_t>>>();
    auto result = promise->get_future();
    const bool posted = uv_context_->AddTask(
        UV_FROM_HERE,
        [weak = weak_from_this(), promise, bind] {
            auto self = weak.lock();
            promise->set_value(self ? bind(*self) : std::pair<bool, uint16_t>{false, 0});
        },
        false);
    if (!posted) {
        return {false, 0};
    }
    try {
        return result.get();
    } catch (const std::future_error&) {
        return {false, 0};  // the loop was torn down with the task unrun
    }
}

void UdpSession::StartRecv()
{
    CHECK(udp_handle_ != nullptr);
    OnLoop(UV_FROM_HERE, [](UdpSession& self) {
        if (!self.udp_handle_) {
            return;
        }
        const int err = self.udp_handle_->recv();
        if (err != 0) {
            LOG_ERROR << self.peer_ip_ << ":" << self.peer_port_ << ",udp recv start fail, error:" << err;
            self.OnInvalidImpl();
        }
    });
}

void UdpSession::SetRecvBufferSize(size_t size)
{
    CHECK(udp_handle_ != nullptr);
    OnLoop(UV_FROM_HERE, [size](UdpSession& self) {
        if (self.udp_handle_) {
            self.udp_handle_->recv_buffer_size(size);
        }
    });
}

void UdpSession::Send(Bytes data)
{
    OnLoop(UV_FROM_HERE, [data = std::move(data)](UdpSession& self) { self.SendImpl(data); });
}

void UdpSession::SendImpl(const Bytes& data)
{
    CHECK(uv_context_->IsOwn());
    if (!udp_handle_ || IsInvalid() || !data) {
        return;
    }
    const int err =
        peer_address_valid_ ? udp_handle_->send(reinterpret_cast<const sockaddr&>(peer_address_), data) : UV_EINVAL;
    if (err != 0) {
        LOG_ERROR << peer_ip_ << ":" << peer_port_ << ",udp send fail, error:" << err;
        OnInvalidImpl();
    }
}

void UdpSession::OnInvalidImpl()
{
    invalid_.store(true, std::memory_order_release);
    if (invalid_callback_) {
        invalid_callback_();
    }
}

void UdpSession::OnSendedImpl(Bytes data)
{
    if (sent_callback_) {
        sent_callback_(peer_ip_, peer_port_, std::move(data));
    }
}

void UdpSession::Uninit()
{
    CHECK(uv_context_ != nullptr);
    if (!udp_handle_ || close_timer_) {
        return;
    }
    close_timer_ = uv_context_->GetResource<uvw::timer_handle>();
    udp_handle_->stop();
    if (!close_timer_) {
        // No timer to wait with: close now rather than leave the socket open.
        udp_handle_->close();
        udp_handle_.reset();
        return;
    }
    auto ticks = std::make_shared<int>(0);
    // The strong reference keeps the session (and so its callbacks' owners' view of it) alive
    // until the socket is closed; the token tells the loop that this close is still under way.
    close_timer_->on<uvw::timer_event>([self = shared_from_this(), ticks, pending = close_timer_->parent().defer_close()](
                                           uvw::timer_event&, uvw::timer_handle& timer) {
        (void)pending;  // released with this listener, once the socket is closed
        if (self->udp_handle_ && self->udp_handle_->send_queue_count() > 0 && (*ticks)++ < kCloseDrainTicks) {
            return;
        }
        if (self->udp_handle_) {
            self->udp_handle_->close();
            self->udp_handle_.reset();
        }
        timer.reset();  // drops this listener and with it the session reference
        timer.stop();
        timer.close();
    });
    // A loop torn down before the last tick closes the timer itself; drop the listener then too,
    // or the session and its timer would hold each other for ever.
    close_timer_->on<uvw::close_event>([](uvw::close_event&, uvw::timer_handle& timer) { timer.reset(); });
    close_timer_->start(uvw::timer_handle::time{2}, uvw::timer_handle::time{10});
}

}  // namespace orrin::net
