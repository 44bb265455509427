// Object life, connections, state and the address properties.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "Address.h"
#include "Errors.h"
#include "Loop.h"
#include "Sys.h"
#include "WinsockObject.h"

namespace tethra {
namespace {

std::atomic<int> g_liveObjects{0};

// Catches any error of an operation and raises it again as a library error, source "Winsock".
template <class F>
void AsSocketError(F f) {
    try {
        f();
    } catch (const WinsockError& e) {
        RaiseSocketError(e.Number, e.Description);
    }
}

void CheckPort(int32_t port) {
    if (port < 0 || port > 65535) RaiseStandard(380);
}

}  // namespace

int LiveObjects() {
    return g_liveObjects.load();
}

WinsockObject::WinsockObject() : loop_(Loop::Shared()) {
    ++g_liveObjects;
    Start();
}

WinsockObject::~WinsockObject() {
    --g_liveObjects;
}

void WinsockObject::AddRef() {
    ++refs_;
}

void WinsockObject::Release() {
    if (--refs_ == 0 && !dying_) {
        dying_ = true;  // messages pumped during the end steps must not end the object again
        // The host has let go: nothing may call back into it while the object winds down.
        events_ = WinsockEvents{};
        eventHandler_.reset();
        End();
        delete this;
    }
}

void WinsockObject::Start() {
    SetProtocol(sckTCPProtocol);
    // POSIX sockets need no versioned start-up; the interface is always 2.0 or later.
    started_ = true;
}

void WinsockObject::End() {
    Debug("Terminating object instance.");
    started_ = false;
    Teardown();
}

void WinsockObject::Teardown() {
    abortWait_ = -1;
    PumpOwnWindow();
    CloseSocket();
    DestroyPrivateWindow();
    NewSendQueue();
}

Variant WinsockObject::Initialize() {
    Start();
    return {};
}

Variant WinsockObject::Terminate() {
    End();
    return {};
}

// Drops whatever is still queued; a drain under way notices and keeps its block to itself.
void WinsockObject::NewSendQueue() {
    sendQueue_.clear();
    ++queueGeneration_;
}

void WinsockObject::SetState(SocketStates state) {
    state_ = state;
    abortWait_ = (state == sckClosed || state == sckClosing) ? -1 : 0;
}

Loop& WinsockObject::OwnLoop() const {
    // Only the creating thread runs the object's notifications; once it has ended, nothing that
    // needs them can work.
    auto loop = loop_.lock();
    if (!loop) RaiseSocketError(sckInvalidOp);
    return *loop;
}

// Hands one waiting message of the object's window to it. Does nothing when there is no window
// or the creating thread's loop has gone; never raises, for the end and close steps.
void WinsockObject::PumpOwnWindow() noexcept {
    try {
        if (auto loop = loop_.lock(); loop && notifyWindow_) loop->PumpOne(notifyWindow_);
    } catch (...) {
    }
}

void WinsockObject::CreatePrivateWindow() {
    Loop& loop = OwnLoop();
    if (notifyWindow_ && loop.IsWindow(notifyWindow_)) return;
    notifyWindow_ = loop.CreateWindow(this);
}

void WinsockObject::DestroyPrivateWindow() {
    // A window dies with its loop: then there is nothing left to remove.
    if (auto loop = loop_.lock(); loop && notifyWindow_) loop->DestroyWindow(notifyWindow_);
    notifyWindow_ = 0;
}

void WinsockObject::RequestNotifications() {
    if (int code = OwnLoop().Select(notifyWindow_, socket_, eventMask_)) {
        SetLastError(code);
        RaiseApiError(code, kSourceWinsock);
    }
}

int WinsockObject::EnsureSocket() {
    if (socket_ > 0) return socket_;
    CreatePrivateWindow();
    int type = (protocol_ == sckUDPProtocol ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC;
    int fd = sys::Calls().socket(AF_INET, type, 0);
    if (fd >= 0 && fd < 3) {
        // 0 means "no socket" to callers; keep clear of the standard descriptors.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        sys::Calls().close(fd);
        fd = moved;
    }
    if (fd < 0) {
        int code = LastErrorFromErrno();
        DestroyPrivateWindow();
        RaiseApiError(code, kSourceWinsock, "Could not create socket.");
    }
    socket_ = fd;
    SetState(sckOpen);
    return socket_;
}

void WinsockObject::SetEventHandler(std::shared_ptr<clsWinsockEvents> value) {
    eventHandler_ = std::move(value);
}

void WinsockObject::Bind(int32_t LocalPort, const std::string& LocalIP) {
    if (state_ != sckClosed) RaiseSocketError(sckBadState);
    AsSocketError([&] {
        if (LocalPort > 65535) RaiseSocketError(sckOutOfRange);
        EnsureSocket();
        SetState(sckOpen);
        sockaddr_in a = local_;
        a.sin_family = AF_INET;
        // The text is parsed, never looked up; text that is not an address fails the bind.
        if (!LocalIP.empty()) {
            in_addr parsed{};
            if (inet_pton(AF_INET, LocalIP.c_str(), &parsed) != 1)
                RaiseApiError(sckAddressNotAvailable, kSourceWinsock);
            a.sin_addr = parsed;
        }
        if (LocalPort > 0) a.sin_port = htons(static_cast<uint16_t>(LocalPort));
        if (protocol_ == sckTCPProtocol) {
            // A listener must be able to come back while old connections linger in TIME_WAIT.
            int on = 1;
            sys::Calls().setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        }
        if (sys::Calls().bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            RaiseApiError(LastErrorFromErrno(), kSourceWinsock);
        if (protocol_ == sckUDPProtocol) {
            // A bound UDP object is ready for datagrams both ways: each one that arrives raises
            // DataArrival, and SendData sends to RemoteHost and RemotePort.
            NewSendQueue();
            eventMask_ = kRead;
            RequestNotifications();
        }
    });
}

void WinsockObject::Listen() {
    if (state_ != sckClosed && state_ != sckOpen) RaiseSocketError(sckBadState);
    try {
        if (state_ != sckOpen) Bind(0, {});
        if (sys::Calls().listen(socket_, 0x7FFFFFFF) != 0 && errno != EWOULDBLOCK)
            RaiseApiError(LastErrorFromErrno(), kSourceWinsock);
        NewSendQueue();
        eventMask_ = kAccept | kClose;
        RequestNotifications();
        SetState(sckListening);
    } catch (const WinsockError& e) {
        CloseSocket();
        RaiseSocketError(e.Number, e.Description);
    }
}

void WinsockObject::Accept(int32_t RequestID) {
    if (state_ != sckClosed && state_ != sckListening) RaiseSocketError(sckBadState);
    if (protocol_ != sckTCPProtocol) RaiseSocketError(sckBadState);
    try {
        // Only a listening socket of this library on this thread is accepted on, so that a
        // stray number cannot take connections from someone else's socket.
        if (!OwnLoop().IsListening(RequestID)) RaiseApiError(sckNotSocket, kSourceWinsock);
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = sys::Retry([&] {
            return sys::Calls().accept4(RequestID, reinterpret_cast<sockaddr*>(&peer), &len,
                                        SOCK_CLOEXEC);
        });
        int code = fd < 0 ? LastErrorFromErrno() : 0;
        OwnLoop().Reenable(RequestID, kAccept);
        if (fd < 0) RaiseApiError(code, kSourceWinsock);
        remote_ = peer;
        CloseSocket();
        socket_ = fd;
        CreatePrivateWindow();
        NewSendQueue();
        eventMask_ = kRead | kWrite | kClose;
        RequestNotifications();
        SetState(sckConnected);
        DispatchEvent(evConnect);
    } catch (const WinsockError& e) {
        CloseSocket();
        RaiseSocketError(e.Number, e.Description);
    }
}

void WinsockObject::ConnectBlocking(int fd) {
    // Blocks until the system has connected or failed; a signal does not abandon the attempt.
    if (sys::Calls().connect(fd, reinterpret_cast<sockaddr*>(&remote_), sizeof remote_) == 0)
        return;
    if (errno != EINTR && errno != EINPROGRESS) RaiseApiError(LastErrorFromErrno(), kSourceWinsock);
    pollfd p{fd, POLLOUT, 0};
    if (sys::Retry([&] { return sys::Calls().poll(&p, 1, -1); }) < 0)
        RaiseApiError(LastErrorFromErrno(), kSourceWinsock);
    int err = 0;
    socklen_t len = sizeof err;
    sys::Calls().getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) {
        SetLastError(WsaFromErrno(err));
        RaiseApiError(WsaFromErrno(err), kSourceWinsock);
    }
}

void WinsockObject::Connect(const std::string& RemoteHost, int32_t RemotePort, bool Synchronous) {
    if (state_ != sckClosed) RaiseSocketError(sckBadState);
    try {
        const std::string host = RemoteHost.empty() ? this->RemoteHost() : RemoteHost;
        const int32_t port = RemotePort > 0 ? RemotePort : this->RemotePort();
        if (port > 65535) RaiseSocketError(sckOutOfRange);
        int fd = EnsureSocket();
        remote_.sin_family = AF_INET;
        remote_.sin_port = htons(static_cast<uint16_t>(port));
        SetState(sckResolvingHost);
        remote_.sin_addr.s_addr = ResolveAddress(host);
        SetState(sckHostResolved);
        if (!Synchronous) {
            eventMask_ = kRead | kConnect | kClose;
            RequestNotifications();
        }
        SetState(sckConnecting);
        if (Synchronous) {
            ConnectBlocking(fd);
            SetState(sckConnected);
        } else if (sys::Calls().connect(fd, reinterpret_cast<sockaddr*>(&remote_),
                                        sizeof remote_) == 0) {
            SetState(sckConnected);
        } else if (errno == EINPROGRESS || errno == EINTR) {
            // Completes in the background; the connect notification reports the outcome.
            OwnLoop().ExpectConnect(fd);
        } else {
            RaiseApiError(LastErrorFromErrno(), kSourceWinsock);
        }
        NewSendQueue();
        if (Synchronous) {
            eventMask_ = kRead | kClose;
            RequestNotifications();
        }
    } catch (const WinsockError& e) {
        CloseSocket();
        RaiseSocketError(e.Number, e.Description);
    }
}

void WinsockObject::Disconnect() {
    if (state_ == sckClosed) return;
    CloseSocket();
    DispatchEvent(evDisconnect);
}

void WinsockObject::CloseSocket() {
    if (socket_ == 0 || socket_ == -1) return;
    try {
        if (BytesReceived() > 0) {
            Variant discard = ByteArray{};
            GetData(discard, vtByteArray, 0);
        }
    } catch (...) {
    }
    PumpOwnWindow();
    // A handler run by the pump may have closed the socket already.
    if (socket_ == 0 || socket_ == -1) return;
    if (sys::Calls().shutdown(socket_, SHUT_RDWR) != 0 && errno == EINPROGRESS) {
        try {
            if (auto loop = loop_.lock()) loop->Pause(3000, nullptr);
        } catch (...) {
        }
        PumpOwnWindow();
        if (socket_ == 0 || socket_ == -1) return;
    }
    const int fd = socket_;
    // Without its loop (the creating thread has ended) the socket is simply closed.
    if (auto loop = loop_.lock()) loop->Forget(fd);
    sys::Calls().close(fd);
    socket_ = -1;
    SetState(sckClosed);
}

std::string WinsockObject::LocalHostName() {
    return HostName();
}

std::string WinsockObject::LocalIP() {
    return IpToString(ResolveHostName(LocalHostName()));
}

int32_t WinsockObject::LocalPort() {
    return ntohs(local_.sin_port);
}

void WinsockObject::SetLocalPort(int32_t value) {
    if (state_ != sckClosed) RaiseSocketError(sckBadState);
    CheckPort(value);
    local_.sin_port = htons(static_cast<uint16_t>(value));
}

void WinsockObject::SetProtocol(int32_t value) {
    if (state_ != sckClosed) RaiseSocketError(sckBadState);
    if (value != sckTCPProtocol && value != sckUDPProtocol) RaiseStandard(sckInvalidPropertyValue);
    protocol_ = static_cast<SocketProtocols>(value);
    local_.sin_family = AF_INET;
}

void WinsockObject::SetTextMode(int32_t value) {
    if (value != tmAnsi && value != tmUnicode) RaiseStandard(sckInvalidPropertyValue);
    textMode_ = static_cast<TextModes>(value);
}

std::string WinsockObject::RemoteHost() {
    if (!remoteHostText_.empty()) return remoteHostText_;
    return ReverseLookup(remote_.sin_addr.s_addr);
}

void WinsockObject::SetRemoteHost(const std::string& value) {
    if (protocol_ == sckTCPProtocol && state_ != sckClosed) RaiseSocketError(sckBadState);
    uint32_t address = ResolveHostName(value);
    remote_.sin_family = AF_INET;
    remote_.sin_addr.s_addr = address;
    remoteHostText_ = value;
}

std::string WinsockObject::RemoteHostIP() {
    return IpToString(remote_.sin_addr.s_addr);
}

int32_t WinsockObject::RemotePort() {
    return ntohs(remote_.sin_port);
}

void WinsockObject::SetRemotePort(int32_t value) {
    if (protocol_ == sckTCPProtocol && state_ != sckClosed) RaiseSocketError(sckBadState);
    CheckPort(value);
    remote_.sin_port = htons(static_cast<uint16_t>(value));
}

int32_t WinsockObject::GetTimeout(int option) {
    if (socket_ == 0 || socket_ == -1) return 0;
    timeval tv{};
    socklen_t len = sizeof tv;
    if (sys::Calls().getsockopt(socket_, SOL_SOCKET, option, &tv, &len) != 0)
        RaiseStandard(LastErrorFromErrno());
    return static_cast<int32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

void WinsockObject::SetTimeout(int option, int32_t value) {
    if (socket_ == 0 || socket_ == -1) RaiseSocketError(sckBadState);
    if (value < 0) RaiseStandard(sckInvalidPropertyValue);
    timeval tv{};
    tv.tv_sec = value / 1000;
    tv.tv_usec = (value % 1000) * 1000;
    if (sys::Calls().setsockopt(socket_, SOL_SOCKET, option, &tv, sizeof tv) != 0)
        RaiseStandard(LastErrorFromErrno());
}

int WinsockObject::NotificationFd() {
    return Loop::Current().Fd();
}
void WinsockObject::DoEvents() {
    Loop::Current().DoEvents();
}
void WinsockObject::SetHostPump(std::function<void()> pump) {
    Loop::Current().SetHostPump(std::move(pump));
}

}  // namespace tethra
