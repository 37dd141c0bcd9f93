/*
 * Provides an in-process HTTP server for reporting tests. The constructor binds a free loopback
 * port and starts one thread that polls the listener, an eventfd and every open connection. Bytes
 * from each connection are buffered until whole requests can be parsed; each request is recorded,
 * then either answered from the shared script or, in hang mode, left unanswered. The script is the
 * only state both the test and the serving thread change, so it sits under the mutex. The
 * destructor signals the eventfd and joins the thread before closing any descriptor.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Recorder.h"

// A small HTTP/1.1 server on 127.0.0.1 that records every request. It answers from a script of statuses
// (then 200), or, hanging, accepts and reads requests and never answers.
class LoopbackServer {
  public:
    struct Request {
        std::chrono::steady_clock::time_point arrived;
        std::string method;
        std::string target;
        // Names are lower-cased when parsed, so lookups must use lower case; a repeated header
        // keeps its last value.
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
    };
    struct Response {
        int status = 200;
        std::string extraHeaders;  // whole lines, each ending "\r\n"
    };
    enum class Mode { answer, hang };

    explicit LoopbackServer(Mode mode = Mode::answer) : mode_(mode) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // sin_port is left at 0, so the kernel picks a free port, and getsockname reads back which
        // one.
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on the loopback address");
        port_ = ntohs(address.sin_port);
        // Writing to this eventfd makes the blocking poll return, which is how the destructor
        // stops the thread.
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { serve(); });
    }

    ~LoopbackServer() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
        // Joining first matters: connections_ belongs to the serving thread and may only be closed
        // once it has stopped.
        thread_.join();
        for (const auto& connection : connections_) ::close(connection.fd);
        ::close(listener_);
        ::close(wake_);
    }

    std::uint16_t port() const { return port_; }
    std::string dsn(const std::string& key = "testkey", const std::string& project = "42") const {
        return "http://" + key + "@127.0.0.1:" + std::to_string(port_) + "/" + project;
    }

    // The next answers, in order; 200 once they are used up.
    void script(std::vector<Response> responses) {
        std::lock_guard lock(mutex_);
        script_.assign(responses.begin(), responses.end());
    }

    // Filled from the serving thread, once for each complete request and in arrival order per
    // connection.
    Recorder<Request> requests;

  private:
    struct Connection {
        int fd;
        std::string buffer;
    };

    void serve() {
        for (;;) {
            // The poll set is rebuilt each pass because connections come and go; the wake
            // descriptor sits at index 0 and the listener at index 1.
            std::vector<pollfd> watched{{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const auto& connection : connections_) watched.push_back({connection.fd, POLLIN, 0});
            // A failed poll, for example one interrupted by a signal, is simply retried.
            if (::poll(watched.data(), watched.size(), -1) < 0) continue;
            // Shutdown is checked before anything else, so a pending wake ends the loop even while
            // requests are waiting.
            if (watched[0].revents) return;
            if (watched[1].revents & POLLIN) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) connections_.push_back({fd, {}});
            }
            for (std::size_t i = 2; i < watched.size(); ++i) {
                if (!watched[i].revents) continue;
                auto found = std::find_if(connections_.begin(), connections_.end(),
                                          [&](const Connection& c) { return c.fd == watched[i].fd; });
                char chunk[4096];
                const auto got = ::recv(found->fd, chunk, sizeof chunk, 0);
                // Zero means the peer closed and a negative value an error; either way the
                // connection is closed and dropped.
                if (got <= 0) {
                    ::close(found->fd);
                    connections_.erase(found);
                    continue;
                }
                found->buffer.append(chunk, static_cast<std::size_t>(got));
                // One read can carry several pipelined requests, so parsing repeats until
                // handleOne finds no complete one.
                while (handleOne(*found)) {
                }
            }
        }
    }

    // Takes one whole request off the connection's buffer, records it and answers it.
    bool handleOne(Connection& connection) {
        const auto headerEnd = connection.buffer.find("\r\n\r\n");
        if (headerEnd == std::string::npos) return false;
        Request request;
        request.arrived = std::chrono::steady_clock::now();
        std::size_t lineStart = 0;
        bool first = true;
        while (lineStart < headerEnd) {
            const auto lineEnd = connection.buffer.find("\r\n", lineStart);
            const auto line = connection.buffer.substr(lineStart, lineEnd - lineStart);
            lineStart = lineEnd + 2;
            if (first) {
                first = false;
                const auto space1 = line.find(' ');
                const auto space2 = line.find(' ', space1 + 1);
                request.method = line.substr(0, space1);
                request.target = line.substr(space1 + 1, space2 - space1 - 1);
                continue;
            }
            const auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            auto value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers[name] = value;
        }
        const auto lengthHeader = request.headers.find("content-length");
        const std::size_t bodyLength =
            lengthHeader == request.headers.end() ? 0 : std::stoul(lengthHeader->second);
        if (connection.buffer.size() < headerEnd + 4 + bodyLength) return false;
        request.body = connection.buffer.substr(headerEnd + 4, bodyLength);
        connection.buffer.erase(0, headerEnd + 4 + bodyLength);
        requests.add(std::move(request));
        // In hang mode the request is recorded and consumed but never answered.
        if (mode_ == Mode::hang) return true;

        Response response;
        {
            std::lock_guard lock(mutex_);
            if (!script_.empty()) {
                response = script_.front();
                script_.pop_front();
            }
        }
        // Every answer carries the body "{}" with a matching Content-Length of 2. Extra headers go
        // in before the blank line.
        const std::string answer = "HTTP/1.1 " + std::to_string(response.status) + " Scripted\r\n" +
                                   "Content-Length: 2\r\n" + response.extraHeaders + "\r\n{}";
        // MSG_NOSIGNAL stops a client that has already closed from raising SIGPIPE in the test
        // process.
        [[maybe_unused]] auto sent = ::send(connection.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        return true;
    }

    const Mode mode_;
    int listener_ = -1;
    int wake_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::deque<Response> script_;
    // Only the serving thread touches this until the destructor has joined it.
    std::vector<Connection> connections_;  // the serving thread's own
    std::thread thread_;
};

// A loopback port with nobody listening: connections to it are refused.
inline std::uint16_t closedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}
