/*
 * Runs a scripted HTTP/1.1 server inside the test process, and drives the openssl command line for
 * certificates and for a second TLS server. An accept thread gives each connection its own worker,
 * which reads one request, records it, asks the handler for a reply, writes that and closes. The
 * recorded requests and the release flag are guarded by one mutex, whose condition variable wakes
 * both waiting tests and workers holding a reply. Stop() ends the accept thread before it collects
 * the workers, so that none can be added behind its back.
 */
#include "test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace orrin::net::test {

namespace {

std::string Lower(std::string s)
{
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

const char* Reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

}  // namespace

// Folds both sides for each comparison, so the stored names keep the spelling that was sent. An
// absent header and an empty one look the same here; HeaderCount() tells them apart.
std::string RecordedRequest::Header(const std::string& name) const
{
    const std::string wanted = Lower(name);
    for (const auto& [n, v] : headers) {
        if (Lower(n) == wanted) {
            return v;
        }
    }
    return {};
}

size_t RecordedRequest::HeaderCount(const std::string& name) const
{
    const std::string wanted = Lower(name);
    size_t count = 0;
    for (const auto& header : headers) {
        count += Lower(header.first) == wanted ? 1 : 0;
    }
    return count;
}

// Adds no header of its own, so a handler can build a head without a length. Head(204, {}) gives
// "HTTP/1.1 204 No Content\r\n\r\n".
std::string Reply::Head(int status, const HeaderList& headers)
{
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    for (const auto& [name, value] : headers) {
        head += name + ": " + value + "\r\n";
    }
    return head + "\r\n";
}

Reply Reply::Respond(int status, const std::string& body, const HeaderList& headers)
{
    HeaderList all = headers;
    all.emplace_back("Content-Length", std::to_string(body.size()));
    // Serve() handles one request per connection, so the client is told not to reuse it.
    all.emplace_back("Connection", "close");
    return Reply{Head(status, all) + body, false, {}};
}

// If the server's constructor throws after the context was made, tls_ is already a finished member
// and still frees it here.
struct TestHttpServer::TlsState {
    SSL_CTX* ctx = nullptr;
    ~TlsState()
    {
        if (ctx != nullptr) {
            SSL_CTX_free(ctx);
        }
    }
};

// Reads and writes one accepted connection, plain or TLS, and gives up when the server stops.
class Connection {
public:
    // Takes over fd and ssl (null for a plain connection). The stop flag is held by reference and
    // must outlive the object.
    Connection(int fd, SSL* ssl, const std::atomic<bool>& stopping) : fd_(fd), ssl_(ssl), stopping_(stopping) {}
    // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open and it needs its
    // own close.
    ~Connection()
    {
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
        }
        ::close(fd_);
    }

    // Appends what arrives to buffer; false at EOF, on error or when the server stops.
    bool ReadSome(std::string* buffer)
    {
        char chunk[4096];
        for (;;) {
            if (stopping_.load()) {
                return false;
            }
            // Bytes that OpenSSL has already decrypted no longer make the socket readable; polling
            // for them could wait for data that never comes.
            if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
                pollfd p{fd_, POLLIN, 0};
                // The short timeout bounds how long an idle connection takes to notice the stop
                // flag.
                const int r = ::poll(&p, 1, 20);
                if (r == 0) {
                    continue;
                }
                if (r < 0) {
                    return false;
                }
            }
            const int n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                                          : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
            if (n <= 0) {
                // Only part of a record, or one without application data, has arrived; the
                // connection is still good.
                if (ssl_ != nullptr && SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ) {
                    continue;
                }
                return false;
            }
            buffer->append(chunk, static_cast<size_t>(n));
            return true;
        }
    }

    // Loops because one call may take only part of the bytes. An error ends it silently, as the
    // client may have left on purpose. MSG_NOSIGNAL keeps a plain send to a closed peer from
    // raising SIGPIPE, which would end the test process.
    void Write(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const int n = ssl_ != nullptr
                              ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                              : static_cast<int>(::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
            if (n <= 0) {
                return;
            }
            done += static_cast<size_t>(n);
        }
    }

private:
    int fd_;
    SSL* ssl_;
    const std::atomic<bool>& stopping_;
};

TestHttpServer::TestHttpServer(Handler handler, std::optional<Tls> tls) : handler_(std::move(handler))
{
    if (tls) {
        tls_ = std::make_unique<TlsState>();
        tls_->ctx = SSL_CTX_new(TLS_server_method());
        if (tls_->ctx == nullptr ||
            SSL_CTX_use_certificate_chain_file(tls_->ctx, tls->cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_->ctx, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("test server: cannot load certificate " + tls->cert_file);
        }
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname reads back below.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 512) != 0) {
        throw std::runtime_error("test server: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, because the thread uses both descriptors and the TLS context. Clients
    // connecting before it runs wait in the listen backlog.
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestHttpServer::~TestHttpServer() { Stop(); }

std::string TestHttpServer::Url(const std::string& path, const std::string& host) const
{
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

// The flag is never reset, so a reply held after this call goes straight on to its after_release
// part.
void TestHttpServer::Release()
{
    std::lock_guard<std::mutex> guard(mutex_);
    released_ = true;
    changed_.notify_all();
}

void TestHttpServer::Stop()
{
    // Makes a second call, such as the destructor's after an explicit Stop(), return at once.
    if (stopping_.exchange(true)) {
        return;
    }
    {
        // The flag was set without the mutex, so a worker may have just tested it and not be
        // asleep yet. Taking the mutex puts the notification after that worker has begun to wait;
        // otherwise it could sleep through it.
        std::lock_guard<std::mutex> guard(mutex_);
        changed_.notify_all();
    }
    const uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake_fd_, &one, sizeof one);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> guard(workers_mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) {
        worker.join();
    }
    ::close(listen_fd_);
    ::close(wake_fd_);
}

std::vector<RecordedRequest> TestHttpServer::requests() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

// Counts connections accepted so far, closed ones included, not those open now. False means the
// timeout passed first.
bool TestHttpServer::WaitForConnections(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return connections_.load() >= count; });
}

// A request counts once it is fully read, before the handler runs, so true does not mean that a
// reply was sent.
bool TestHttpServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void TestHttpServer::AcceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // The wake descriptor is looked at first, so connections still in the backlog are not
        // accepted once Stop() has written to it.
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
            return;
        }
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::lock_guard<std::mutex> guard(workers_mutex_);
        workers_.emplace_back([this, fd] { Serve(fd); });
    }
}

void TestHttpServer::Serve(int fd)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const size_t open = ++open_;
        ++connections_;
        size_t seen = max_concurrent_.load();
        // Raises the maximum without losing a larger value. A failed exchange reloads seen: with
        // open 3 and a stored 2 it writes 3, but if 4 has been stored meanwhile the loop ends.
        while (open > seen && !max_concurrent_.compare_exchange_weak(seen, open)) {
        }
        changed_.notify_all();
    }
    SSL* ssl = nullptr;
    if (tls_) {
        ssl = SSL_new(tls_->ctx);
        SSL_set_fd(ssl, fd);
    }
    {
        // The inner block closes the socket before open_ is lowered, so a connection is counted as
        // open until it is really closed.
        Connection connection(fd, ssl, stopping_);
        if (ssl != nullptr && SSL_accept(ssl) != 1) {
            ++handshake_failures_;
            ERR_clear_error();
        } else {
            std::string buffer;
            size_t head_end = std::string::npos;
            bool complete = false;
            RecordedRequest request;
            while (!complete && connection.ReadSome(&buffer)) {
                if (head_end == std::string::npos) {
                    // Searches the whole buffer again after each read, so a blank line split over
                    // two reads is found.
                    head_end = buffer.find("\r\n\r\n");
                    if (head_end == std::string::npos) {
                        continue;
                    }
                    size_t line_end = buffer.find("\r\n");
                    const std::string line = buffer.substr(0, line_end);
                    const size_t s1 = line.find(' ');
                    const size_t s2 = line.rfind(' ');
                    request.method = line.substr(0, s1);
                    request.target = line.substr(s1 + 1, s2 - s1 - 1);
                    request.version = line.substr(s2 + 1);
                    size_t pos = line_end + 2;
                    // For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" line_end is 14, pos starts at 16 and
                    // head_end is 23. The last header's line end is also the start of the blank
                    // line, so pos becomes 25 and the loop stops.
                    while (pos < head_end) {
                        const size_t end = buffer.find("\r\n", pos);
                        const std::string h = buffer.substr(pos, end - pos);
                        const size_t colon = h.find(':');
                        std::string value = h.substr(colon + 1);
                        // For an empty or all-space value the search gives npos, and erase then
                        // clears the string.
                        value.erase(0, value.find_first_not_of(' '));
                        request.headers.emplace_back(h.substr(0, colon), value);
                        pos = end + 2;
                    }
                }
                const std::string length = request.Header("Content-Length");
                const size_t want = length.empty() ? 0 : std::stoul(length);
                // The 4 skips the blank line. With head_end 23 and a length of 5, the request is
                // complete at 32 bytes; without a Content-Length it is complete as soon as the
                // head is.
                if (buffer.size() - (head_end + 4) >= want) {
                    request.body = buffer.substr(head_end + 4, want);
                    complete = true;
                }
            }
            if (complete) {
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    requests_.push_back(request);
                    changed_.notify_all();
                }
                // Called without the mutex, so a handler may itself use requests() or Release().
                // Handlers of different connections can run at the same time.
                const Reply reply = handler_(request);
                connection.Write(reply.first);
                if (reply.hold) {
                    std::unique_lock<std::mutex> lock(mutex_);
                    changed_.wait(lock, [&] { return released_ || stopping_.load(); });
                    // Copied under the lock, which is dropped before the write because that can
                    // block. A stop without a release writes nothing more.
                    const bool released = released_;
                    lock.unlock();
                    if (released) {
                        connection.Write(reply.after_release);
                    }
                }
            }
        }
    }
    std::lock_guard<std::mutex> guard(mutex_);
    --open_;
    changed_.notify_all();
}

TestCa::TestCa()
{
    // A writable array, because mkdtemp replaces the X characters in place. On failure dir_ stays
    // empty and ok_ false, so Issue() refuses and the destructor removes nothing.
    char pattern[] = "/tmp/velmo-test-ca-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return;
    }
    dir_ = pattern;
    ca_file_ = dir_ + "/ca.pem";
    ca_key_ = dir_ + "/ca.key";
    ok_ = Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
              " -subj '/CN=Velmo Test CA' -addext basicConstraints=critical,CA:TRUE"
              " -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
              ca_key_ + " -out " + ca_file_);
}

// Issued certificates and keys go too, so the object must live until a server has loaded them. The
// error_code overload reports failure without throwing from the destructor.
TestCa::~TestCa()
{
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

// The command goes through the shell, so callers quote their arguments. Its output is dropped, and
// a failure shows only as false.
bool TestCa::Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The counter keeps files and serial numbers apart: the first call makes server1.pem with serial
// 1001. The name stands inside single quotes in the command and must not contain one.
std::optional<TestHttpServer::Tls> TestCa::Issue(const std::string& dns_name, bool rsa)
{
    if (!ok_) {
        return std::nullopt;
    }
    const std::string base = dir_ + "/server" + std::to_string(++serial_);
    {
        // The block closes the stream, so the extensions are on disk before openssl reads them.
        std::ofstream ext(base + ".ext");
        ext << "subjectAltName=DNS:" << dns_name << "\n"
            << "basicConstraints=CA:FALSE\n"
            << "keyUsage=critical,digitalSignature\n"
            << "extendedKeyUsage=serverAuth\n";
    }
    const bool made =
        Run(std::string("openssl req ") +
            (rsa ? "-newkey rsa:2048" : "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1") + " -nodes -subj '/CN=" +
            dns_name +
            "' -keyout " + base + ".key -out " + base + ".csr") &&
        Run("openssl x509 -req -days 2 -in " + base + ".csr -CA " + ca_file_ + " -CAkey " + ca_key_ +
            " -set_serial " + std::to_string(1000 + serial_) + " -extfile " + base + ".ext -out " + base + ".pem");
    if (!made) {
        return std::nullopt;
    }
    return TestHttpServer::Tls{base + ".pem", base + ".key"};
}

OpensslServer::OpensslServer(const TestHttpServer::Tls& cert, const std::vector<std::string>& args)
{
    std::vector<std::string> words = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.cert_file,
                                      "-key",    cert.key_file, "-www"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into words, which must not change until the process is spawned.
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int pipe_fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the dup2 copy on its
    // standard output does not carry the flag and stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // Stored before the spawn result is checked, so the destructor closes it either way. With this
    // process's write end closed, read() reports the end once the child has exited.
    output_ = pipe_fds[0];
    if (spawned != 0) {
        return;
    }
    pid_ = pid;

    // It names the port it was given on a line of its own: "ACCEPT 127.0.0.1:<port>".
    const std::string prefix = "ACCEPT 127.0.0.1:";
    auto port_line_read = [&prefix](const std::string& text) {
        const size_t at = text.find(prefix);
        return at != std::string::npos && text.find('\n', at) != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string seen;
    while (!port_line_read(seen) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{output_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        char chunk[256];
        const ssize_t n = ::read(output_, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        seen.append(chunk, static_cast<size_t>(n));
    }
    if (port_line_read(seen)) {
        const size_t at = seen.find(prefix);
        port_ = static_cast<uint16_t>(std::strtoul(seen.c_str() + at + prefix.size(), nullptr, 10));
    }
}

OpensslServer::~OpensslServer()
{
    // The check matters: kill with -1 would signal every process it may reach. waitpid then reaps
    // the child so that no zombie is left.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (output_ >= 0) {
        ::close(output_);
    }
}

}  // namespace orrin::net::test
