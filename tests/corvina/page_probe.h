#pragma once

// The test's side of a patched copy of the built-in page: a small HTTP server on 127.0.0.1 that
// the page reports to (every text handed to window.receiveNativeMessage, and the answers of the
// test's scripts) and that hands the page scripts to run (cmd.js, asked for 200 ms after the last
// one came). The page's own wiring is untouched: the patch wraps the receiving function and
// exposes the page's own post function, nothing else.
//
// The page talks to the server with fetch() only. An image or a script element delays the page's
// load event until it has loaded; polled every 200 ms, a server that took longer than that to
// answer (a busy machine) kept one always pending, and the page never finished loading.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>

#include <nlohmann/json.hpp>

#include "test_files.h"

namespace apptest {

class PageProbe {
public:
    using Clock = std::chrono::steady_clock;

    PageProbe()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~PageProbe()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    PageProbe(const PageProbe&) = delete;
    PageProbe& operator=(const PageProbe&) = delete;

    uint16_t port() const { return port_; }

    // Patches the page's script in an installed web folder: the receiver reports what it gets,
    // the page's post function is reachable from the test's scripts, and cmd.js is polled.
    std::string PatchPage(const std::filesystem::path& webFolder) const
    {
        const auto file = webFolder / "app.js";
        std::string script = testsupport::ReadFile(file);
        const std::string strict = "'use strict';";
        const size_t at = script.find(strict);
        if (at == std::string::npos || script.find("window.receiveNativeMessage") == std::string::npos) {
            return "the page's script has no strict-mode line or no receiver";
        }
        script.insert(at + strict.size(), "\n  window.__e2ePost = function (type, data) { post(type, data); };");
        script += R"JS(
(function () {
  var base = 'http://127.0.0.1:)JS" + std::to_string(port_) + R"JS(';
  var seq = 0;
  function beacon(path) {
    fetch(base + path, { mode: 'no-cors', cache: 'no-store' }).catch(function () {});
  }
  // The same page opened as a pop-up (an address with a suffix) reports apart and takes no scripts.
  var popup = location.hash.length > 1 || location.search.length > 1;
  var received = window.receiveNativeMessage;
  window.receiveNativeMessage = function (text) {
    beacon((popup ? '/pm?' : '/m?') + (seq++) + '&' +
           encodeURIComponent(typeof text === 'string' ? text : JSON.stringify(text)));
    return received.apply(this, arguments);
  };
  window.__e2eReport = function (id, value) { beacon('/r?' + id + '&' + encodeURIComponent(String(value))); };
  // One request at a time; its scripts run in the page's global scope, as a script element's would.
  var n = 0;
  function poll() {
    fetch(base + '/cmd.js?n=' + (n++), { cache: 'no-store' })
      .then(function (response) { return response.text(); })
      .then(function (text) { if (text) (0, eval)(text); })
      .catch(function () {})
      .then(function () { setTimeout(poll, 200); });
  }
  if (!popup) setTimeout(poll, 200);
})();
)JS";
        testsupport::WriteFile(file, script);
        return {};
    }

    // Runs an expression in the page; its value as text, nothing when no answer came in time.
    std::optional<std::string> Eval(const std::string& expression, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        const std::string id = Ask(expression);
        auto answer = Answer(id, limit);
        if (!answer) {
            std::lock_guard lock(mutex_);
            abandoned_.insert(id);
        }
        return answer;
    }
    // The same in two steps: the question's id, then its answer, waited for as often as needed.
    std::string Ask(const std::string& expression)
    {
        std::lock_guard lock(mutex_);
        const std::string id = "q" + std::to_string(++nextId_);
        commands_.push_back("try { __e2eReport('" + id + "', (function () { return " + expression +
                            "; })()); } catch (e) { __e2eReport('" + id + "', 'ERR:' + e); }");
        asked_[id] = Clock::now();
        return id;
    }
    std::optional<std::string> Answer(const std::string& id, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return reports_.count(id) != 0; })) return std::nullopt;
        return reports_[id];
    }
    // Posts a message through the page's own post function.
    void Post(const std::string& type, const nlohmann::json& data)
    {
        std::lock_guard lock(mutex_);
        commands_.push_back("__e2ePost(" + nlohmann::json(type).dump() + ", " + data.dump() + ");");
    }

    // The messages the page received so far, in the order it received them.
    std::vector<nlohmann::json> Messages()
    {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::json> out;
        for (const auto& [seq, text] : messages_) {
            out.push_back(nlohmann::json::parse(text, nullptr, false));
        }
        return out;
    }
    size_t MessageCount()
    {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }
    // Waits for a message of `type` received after the first `from` messages, accepted by `match`.
    std::optional<nlohmann::json> WaitMessage(const std::string& type, size_t from, std::chrono::milliseconds limit,
                                              const std::function<bool(const nlohmann::json&)>& match = nullptr)
    {
        std::optional<nlohmann::json> found;
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] {
            size_t index = 0;
            for (const auto& [seq, text] : messages_) {
                if (index++ < from) continue;
                auto message = nlohmann::json::parse(text, nullptr, false);
                if (message.is_object() && message.value("type", "") == type && (!match || match(message))) {
                    found = message;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    size_t ScriptLoads() const { return scriptLoads_.load(); }
    // What the server saw, for a failure's message: requests, connections that brought none, the
    // page's last poll for scripts, scripts not yet fetched, answers slow or missing, and the
    // messages the page received.
    std::string Describe()
    {
        std::lock_guard lock(mutex_);
        const auto ago = [](Clock::time_point t) {
            if (t == Clock::time_point{}) return std::string("never");
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
            return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s ago";
        };
        std::string types;
        for (const auto& [seq, text] : messages_) {
            const auto message = nlohmann::json::parse(text, nullptr, false);
            types += " " + (message.is_object() ? message.value("type", "?") : std::string("?"));
        }
        return "page probe: " + std::to_string(requests_) + " requests (the last " + ago(lastRequest_) + "), " +
               std::to_string(emptyConnections_) + " connections without one, " + std::to_string(scriptLoads_.load()) +
               " polls for scripts (the last " + ago(lastScriptLoad_) + "), " + std::to_string(commands_.size()) +
               " scripts waiting, " + std::to_string(reports_.size()) + " answers (the slowest after " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(slowestAnswer_).count()) + " ms; " +
               std::to_string(abandoned_.size() + lateAnswers_) + " given up on, " + std::to_string(lateAnswers_) +
               " of them answered later, " + std::to_string(asked_.size()) +
               " unanswered); messages received:" + (types.empty() ? " none" : types);
    }
    // Messages a pop-up of the page received.
    size_t PopupMessageCount() const { return popupMessages_.load(); }

private:
    // Every connection at once: one the page opened ahead and left idle, or one whose request is
    // slow to come, holds up no other.
    void Serve()
    {
        struct Client {
            int fd;
            std::string request;
            Clock::time_point since;
        };
        std::vector<Client> clients;
        while (!stop_) {
            std::vector<pollfd> polled{{fd_, POLLIN, 0}};
            for (const Client& c : clients) polled.push_back({c.fd, POLLIN, 0});
            if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
            for (size_t i = 1; i < polled.size(); ++i) {
                Client& c = clients[i - 1];
                if (polled[i].revents == 0) continue;
                char buffer[4096];
                const ssize_t n = ::read(c.fd, buffer, sizeof buffer);
                if (n > 0) c.request.append(buffer, static_cast<size_t>(n));
                if (c.request.find("\r\n\r\n") != std::string::npos) {
                    Reply(c.fd, Handle(c.request));
                } else if ((n > 0 && c.request.size() < (1 << 22)) || (n < 0 && (errno == EAGAIN || errno == EINTR))) {
                    continue;
                } else {
                    std::lock_guard lock(mutex_);
                    ++emptyConnections_;
                }
                ::close(c.fd);
                c.fd = -1;
            }
            // The page keeps a connection it opened ahead for a few seconds at most: one that
            // brought no request in a minute will bring none.
            for (Client& c : clients) {
                if (c.fd >= 0 && Clock::now() - c.since > std::chrono::seconds(60)) {
                    ::close(c.fd);
                    c.fd = -1;
                    std::lock_guard lock(mutex_);
                    ++emptyConnections_;
                }
            }
            std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
            if (polled[0].revents & POLLIN) {
                const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (client >= 0) clients.push_back({client, {}, Clock::now()});
            }
        }
        for (const Client& c : clients) ::close(c.fd);
    }
    void Reply(int client, const std::pair<std::string, std::string>& answer)
    {
        // The page's origin is the package's own scheme: its scripts are read across origins.
        const std::string text = "HTTP/1.1 200 OK\r\nContent-Type: " + answer.first +
                                  "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                                  std::to_string(answer.second.size()) + "\r\n\r\n" + answer.second;
        size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = ::send(client, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EAGAIN) {
                pollfd p{client, POLLOUT, 0};
                if (::poll(&p, 1, 2000) > 0) continue;
            }
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    }
    // (content type, body) for a request's head.
    std::pair<std::string, std::string> Handle(const std::string& request)
    {
        const size_t start = request.find(' ');
        const size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
        if (end == std::string::npos) return {"text/plain", ""};
        const std::string target = request.substr(start + 1, end - start - 1);
        const size_t query = target.find('?');
        const std::string path = target.substr(0, query);
        const std::string rest = query == std::string::npos ? "" : target.substr(query + 1);
        const size_t amp = rest.find('&');
        const std::string key = rest.substr(0, amp);
        const std::string value =
            amp == std::string::npos ? "" : QByteArray::fromPercentEncoding(QByteArray::fromStdString(rest.substr(amp + 1))).toStdString();
        std::lock_guard lock(mutex_);
        ++requests_;
        lastRequest_ = Clock::now();
        if (path == "/cmd.js") {
            ++scriptLoads_;
            lastScriptLoad_ = lastRequest_;
            std::string body;
            while (!commands_.empty()) {
                body += commands_.front() + "\n";
                commands_.pop_front();
            }
            return {"text/javascript", body};
        }
        if (path == "/m") {
            messages_[std::stoull("0" + key)] = value;
        } else if (path == "/pm") {
            ++popupMessages_;
        } else if (path == "/r") {
            lateAnswers_ += abandoned_.erase(key);
            if (const auto asked = asked_.find(key); asked != asked_.end()) {
                slowestAnswer_ = std::max(slowestAnswer_, Clock::now() - asked->second);
                asked_.erase(asked);
            }
            reports_[key] = value;
        }
        changed_.notify_all();
        return {"image/gif", ""};
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> commands_;
    std::map<uint64_t, std::string> messages_;
    std::map<std::string, std::string> reports_;
    std::atomic<size_t> scriptLoads_{0};
    std::atomic<size_t> popupMessages_{0};
    uint64_t nextId_ = 0;
    size_t requests_ = 0;
    size_t emptyConnections_ = 0;
    std::map<std::string, Clock::time_point> asked_;
    std::set<std::string> abandoned_;
    size_t lateAnswers_ = 0;
    Clock::duration slowestAnswer_{};
    Clock::time_point lastRequest_;
    Clock::time_point lastScriptLoad_;
};

}  // namespace apptest
