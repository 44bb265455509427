// Helpers for the socket library tests: pumping until something happened, plain loopback
// sockets to play the peer, and an event recorder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Factory.h"
#include "tethra/Winsock.h"

namespace tethra::test {

using namespace std::chrono_literals;

// Pumps the thread's notifications until pred holds or the limit passes.
inline bool RunUntil(Winsock& any, const std::function<bool()>& pred,
                     std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        pollfd p{any.NotificationFd(), POLLIN, 0};
        ::poll(&p, 1, 10);
        any.DoEvents();
    }
    return true;
}

// Pumps for a while, for checks that something does not happen.
inline void RunFor(Winsock& any, std::chrono::milliseconds span) {
    RunUntil(
        any, [] { return false; }, span);
}

// A plain descriptor that closes itself.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (fd >= 0) ::close(fd);
        fd = std::exchange(o.fd, -1);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

inline sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline int PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A plain TCP listener on 127.0.0.1 and a free port.
inline Fd PlainListener(int* port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto a = Loopback(0);
    ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s.fd, 16);
    *port = PortOf(s.fd);
    return s;
}

// A port on 127.0.0.1 where nothing listens (it was free a moment ago).
inline int FreePort() {
    int port = 0;
    Fd s = PlainListener(&port);
    return port;
}

inline Fd AcceptWithin(int listener, int ms = 3000) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return Fd();
    return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

inline Fd PlainConnect(int port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto a = Loopback(port);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) s.Close();
    return s;
}

inline void SendAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t r = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (r <= 0) return;
        off += static_cast<size_t>(r);
    }
}

// Reads exactly n bytes, or what arrived before the limit.
inline std::string ReadN(int fd, size_t n, int ms = 3000) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        char buf[65536];
        ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

// Records every event of an object as text, with the state the object had at that moment.
struct Recorder {
    std::vector<std::string> log;
    std::vector<SocketStates> states;
    int32_t errorNumber = 0;
    std::string errorText;
    int32_t requestId = 0;

    void Attach(Winsock& w) {
        auto* obj = &w;
        auto add = [this, obj](std::string s) {
            log.push_back(std::move(s));
            states.push_back(obj->State());
        };
        auto& e = w.Events();
        e.Connect = [add] { add("Connect"); };
        e.Disconnect = [add] { add("Disconnect"); };
        e.ConnectionRequest = [this, add](int32_t id) {
            requestId = id;
            add("ConnectionRequest");
        };
        e.DataArrival = [add](int32_t n) { add("DataArrival(" + std::to_string(n) + ")"); };
        e.Error = [this, add](int32_t n, const std::string& d) {
            errorNumber = n;
            errorText = d;
            add("Error(" + std::to_string(n) + ")");
        };
        e.SendComplete = [add] { add("SendComplete"); };
        e.SendProgress = [add](int32_t s, int32_t r) {
            add("SendProgress(" + std::to_string(s) + "," + std::to_string(r) + ")");
        };
    }
    bool Has(const std::string& s) const {
        for (const auto& l : log)
            if (l == s) return true;
        return false;
    }
    int Count(const std::string& s) const {
        int n = 0;
        for (const auto& l : log) n += l == s;
        return n;
    }
};

// Runs f and returns the error it raised (Number 0 when it raised none).
template <class F>
WinsockError Raised(F f) {
    try {
        f();
    } catch (const WinsockError& e) {
        return e;
    }
    return WinsockError(0, "", "");
}

// A library client connected to a plain peer.
struct ConnectedPair {
    std::shared_ptr<Winsock> client = NewWinsock();
    Fd listener;
    Fd peer;
    Recorder events;

    bool Open() {
        int port = 0;
        listener = PlainListener(&port);
        events.Attach(*client);
        client->Connect("127.0.0.1", port, true);
        peer = AcceptWithin(listener.fd);
        return peer.fd >= 0 && client->State() == sckConnected;
    }
};

}  // namespace tethra::test
