/*
 * Looks up a host's IPv4 addresses with one UDP exchange on the caller's loop. Start writes the
 * query, opens a socket and a cancel timer, sends, and begins to listen; the reply then passes
 * through OnDatagram into Finish, which closes both handles and calls one of the stored handlers.
 * Cancel reaches Finish too, by way of the timer, while Reset and the destructor end a lookup
 * silently. Nothing is locked, so the calls belong on the loop's thread.
 */
#include "udp_dns_resolver.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/uvw2/uvw.h"

namespace testsupport {

namespace {

// Deleter for the lists OnDatagram builds: nodes and addresses come from new there, so
// freeaddrinfo must not be given them. A null list frees nothing.
void FreeAnswer(addrinfo* ai)
{
    while (ai != nullptr) {
        addrinfo* next = ai->ai_next;
        delete reinterpret_cast<sockaddr_in*>(ai->ai_addr);
        delete ai;
        ai = next;
    }
}

}  // namespace

UdpDnsResolver::~UdpDnsResolver() { CloseSocket(); }

orrin::net::DnsResolverFactory UdpDnsResolver::Factory(uint16_t server_port)
{
    return [server_port] { return std::make_shared<UdpDnsResolver>(server_port); };
}

int UdpDnsResolver::Start(orrin::uvw2::UVContext& context, const std::string& host, const addrinfo&, Handlers handlers)
{
    unsigned char query[512];
    // Gives the query's length, or a negative value when the host cannot be encoded; no handle
    // exists at that point, so there is nothing to close.
    const int length = res_mkquery(QUERY, host.c_str(), C_IN, T_A, nullptr, 0, nullptr, query, sizeof query);
    if (length < 0) {
        return UV_EINVAL;
    }
    auto loop = context.GetUvLoop();
    if (!loop) {
        return UV_ENOMEM;
    }
    socket_ = new uv_udp_t{};
    if (uv_udp_init(loop->raw(), socket_) != 0) {
        // A handle whose init failed is deleted directly; once init has succeeded, it must go
        // through uv_close.
        delete socket_;
        socket_ = nullptr;
        return UV_ENOMEM;
    }
    socket_->data = this;
    cancel_ = new uv_timer_t{};
    uv_timer_init(loop->raw(), cancel_);
    cancel_->data = this;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(server_port_);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uv_buf_t buffer = uv_buf_init(reinterpret_cast<char*>(query), static_cast<unsigned int>(length));
    // Sends at once or fails, so the query on the stack need not outlive Start. Success is a byte
    // count, hence the test for >= 0.
    int err = uv_udp_try_send(socket_, &buffer, 1, reinterpret_cast<const sockaddr*>(&server));
    if (err >= 0) {
        err = uv_udp_recv_start(
            socket_,
            [](uv_handle_t*, size_t, uv_buf_t* buf) {
                buf->base = static_cast<char*>(std::malloc(1500));
                buf->len = buf->base != nullptr ? 1500 : 0;
            },
            [](uv_udp_t* handle, ssize_t n, const uv_buf_t* buf, const sockaddr*, unsigned) {
                // Empty reads and receive errors are skipped and the lookup keeps waiting. Nothing
                // of the resolver is touched after OnDatagram, as a handler may have destroyed it.
                if (n > 0 && handle->data != nullptr) {
                    static_cast<UdpDnsResolver*>(handle->data)->OnDatagram(buf->base, static_cast<size_t>(n));
                }
                std::free(buf->base);
            });
    }
    if (err < 0) {
        CloseSocket();
        return err;
    }
    handlers_ = std::move(handlers);
    return 0;
}

void UdpDnsResolver::OnDatagram(const char* data, size_t length)
{
    ns_msg message;
    if (ns_initparse(reinterpret_cast<const unsigned char*>(data), static_cast<int>(length), &message) != 0) {
        Finish(UV_EAI_FAIL, Answer(nullptr, &FreeAnswer));
        return;
    }
    if (ns_msg_getflag(message, ns_f_rcode) != ns_r_noerror) {
        Finish(UV_EAI_NONAME, Answer(nullptr, &FreeAnswer));
        return;
    }
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
        ns_rr record;
        // Keeps only A records with a 4-byte address: one CNAME and two A records give a list of
        // two, in the reply's order. With none left, on_answer gets a null list.
        if (ns_parserr(&message, ns_s_an, i, &record) != 0 || ns_rr_type(record) != ns_t_a || ns_rr_rdlen(record) != 4) {
            continue;
        }
        auto* in = new sockaddr_in{};
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, ns_rr_rdata(record), 4);
        auto* ai = new addrinfo{};
        ai->ai_family = AF_INET;
        ai->ai_addrlen = sizeof *in;
        ai->ai_addr = reinterpret_cast<sockaddr*>(in);
        *tail = ai;
        tail = &ai->ai_next;
    }
    Finish(0, Answer(head, &FreeAnswer));
}

void UdpDnsResolver::Finish(int error, Answer answer)
{
    // Closed before the handlers run, so neither a late datagram nor a pending cancel can finish
    // the lookup twice.
    CloseSocket();
    auto handlers = std::move(handlers_);  // the session may Reset us from inside
    handlers_ = {};
    if (error != 0) {
        if (handlers.on_error) {
            handlers.on_error(error);
        }
    } else if (handlers.on_answer) {
        handlers.on_answer(std::move(answer));
    }
}

void UdpDnsResolver::Cancel()
{
    if (cancel_ != nullptr) {
        uv_timer_start(
            cancel_,
            [](uv_timer_t* timer) {
                static_cast<UdpDnsResolver*>(timer->data)->Finish(UV_EAI_CANCELED, Answer(nullptr, &FreeAnswer));
            },
            0, 0);
    }
}

void UdpDnsResolver::Reset()
{
    handlers_ = {};
    CloseSocket();
}

void UdpDnsResolver::CloseSocket()
{
    if (socket_ != nullptr) {
        // uv_close is asynchronous: the memory must last until its callback deletes it, by which
        // time the resolver may be gone. Nulling the members makes a second call do nothing.
        socket_->data = nullptr;
        uv_close(reinterpret_cast<uv_handle_t*>(socket_),
                 [](uv_handle_t* handle) { delete reinterpret_cast<uv_udp_t*>(handle); });
        socket_ = nullptr;
    }
    if (cancel_ != nullptr) {
        uv_close(reinterpret_cast<uv_handle_t*>(cancel_),
                 [](uv_handle_t* handle) { delete reinterpret_cast<uv_timer_t*>(handle); });
        cancel_ = nullptr;
    }
}

}  // namespace testsupport
