// Notifications turned into events, event delivery, and the late-bound entry.
#include <cmath>
#include <string>

#include "Errors.h"
#include "Loop.h"
#include "WinsockObject.h"

namespace tethra {
namespace {

constexpr int32_t kCloseWindowMessage = 16;

}  // namespace

int32_t WinsockObject::WindowProc(int64_t /*hWnd*/, int32_t uMsg, int64_t wParam, int64_t lParam) {
    try {
        if (uMsg == kCloseWindowMessage) {
            DestroyPrivateWindow();
        } else if (uMsg == SocketMessage()) {
            const int code = static_cast<int16_t>(lParam & 0xFFFF);
            const int error = static_cast<int>((lParam >> 16) & 0xFFFF);
            Debug("ErrorCode=" + std::to_string(error) + "; RequestID=" + std::to_string(wParam));
            HandleNotification(wParam, code, error);
        }
    } catch (const WinsockError& e) {
        if (socket_ != 0 && socket_ != -1) DispatchEvent(evError, e.Number, 0, e.Description);
    } catch (const std::bad_alloc&) {
        if (socket_ != 0 && socket_ != -1)
            DispatchEvent(evError, sckOutOfMemory, 0, StandardText(sckOutOfMemory));
    }
    return 1;
}

void WinsockObject::HandleNotification(int64_t /*socket*/, int code, int error) {
    switch (code) {
        case kAccept:
            Debug("FD_ACCEPT");
            if (error) {
                CloseSocket();
                DispatchEvent(evError, error, 0,
                              "Unable to accept incoming connection. " + SystemErrorText(error));
            } else {
                DispatchEvent(evConnectionRequest, socket_);
            }
            break;
        case kWrite:
            Debug("FD_WRITE");
            if (error)
                DispatchEvent(evError, error, 0, SystemErrorText(error));
            else
                DrainSendQueue();
            break;
        case kRead:
            Debug("FD_READ");
            if (error) {
                DispatchEvent(evError, error, 0, SystemErrorText(error));
            } else if (int32_t n = BytesReceived(); n > 0) {
                DispatchEvent(evDataArrival, n);
            }
            // Renewing the request makes a read notification follow while data remains.
            if (socket_ != 0 && socket_ != -1) {
                eventMask_ &= ~kConnect;
                RequestNotifications();
            }
            break;
        case kConnect:
            Debug("FD_CONNECT");
            if (error) {
                CloseSocket();
                DispatchEvent(evError, error, 0, SystemErrorText(error));
            } else {
                SetState(sckConnected);
                DispatchEvent(evConnect);
            }
            break;
        case kClose:
            Debug("FD_CLOSE(" + std::to_string(socket_) + ")");
            if (error) DispatchEvent(evError, error, 0, SystemErrorText(error));
            CloseSocket();
            DispatchEvent(evDisconnect);
            break;
        default:
            break;
    }
}

void WinsockObject::DispatchEvent(EventKind kind, int32_t a, int32_t b, const std::string& text) {
    // Copies: a handler may replace the handler, or the subscription, while it runs.
    auto handler = eventHandler_;
    try {
        if (!handler) {
            Debug("RaiseEvent(" + std::to_string(kind) + ")");
            switch (kind) {
                case evDisconnect:
                    if (auto f = events_.Disconnect) f();
                    break;
                case evConnect:
                    if (auto f = events_.Connect) f();
                    break;
                case evConnectionRequest:
                    if (auto f = events_.ConnectionRequest) f(a);
                    break;
                case evDataArrival:
                    if (auto f = events_.DataArrival) f(a);
                    break;
                case evError:
                    if (auto f = events_.Error) f(a, text);
                    break;
                case evSendComplete:
                    if (auto f = events_.SendComplete) f();
                    break;
                case evSendProgress:
                    if (auto f = events_.SendProgress) f(a, b);
                    break;
            }
        } else {
            Debug("EventHandler(" + std::to_string(kind) + ")");
            switch (kind) {
                case evDisconnect:
                    handler->Disconnect(*this);
                    break;
                case evConnect:
                    handler->Connect(*this);
                    break;
                case evConnectionRequest:
                    handler->ConnectionRequest(*this, a);
                    break;
                case evDataArrival:
                    handler->DataArrival(*this, a);
                    break;
                case evError:
                    handler->Error(*this, a, text);
                    break;
                case evSendComplete:
                    handler->SendComplete(*this);
                    break;
                case evSendProgress:
                    handler->SendProgress(*this, a, b);
                    break;
            }
        }
    } catch (...) {
        // The host's handler failed; delivery never does.
    }
}

// ---- Late binding -------------------------------------------------------------------------

namespace {

[[noreturn]] void NotOptional() {
    RaiseSocketError(449);
}

// A write to a member that can only be read: refused before anything runs.
[[noreturn]] void ReadOnly() {
    RaiseSocketError(sckSetNotSupported, "Property is read-only");
}

int32_t ToLong(const Variant& v) {
    return std::visit(
        [](const auto& x) -> int32_t {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return 0;
            } else if constexpr (std::is_same_v<T, int32_t>) {
                return x;
            } else if constexpr (std::is_same_v<T, bool>) {
                return x ? -1 : 0;
            } else if constexpr (std::is_same_v<T, double>) {
                if (!(x > -2147483649.0 && x < 2147483648.0)) RaiseSocketError(6);  // overflow
                return static_cast<int32_t>(std::nearbyint(x));
            } else if constexpr (std::is_same_v<T, std::string>) {
                try {
                    size_t used = 0;
                    long long n = std::stoll(x, &used, 10);
                    if (x.find_first_not_of(' ', used) != std::string::npos) RaiseSocketError(13);
                    if (n < INT32_MIN || n > INT32_MAX) RaiseSocketError(6);
                    return static_cast<int32_t>(n);
                } catch (const std::logic_error&) {
                    RaiseSocketError(13);
                }
            } else {
                RaiseSocketError(13);
            }
        },
        v.value());
}

std::string ToText(const Variant& v) {
    if (v.IsEmpty()) return {};
    if (v.Is<std::string>()) return v.As<std::string>();
    if (v.Is<int32_t>()) return std::to_string(v.As<int32_t>());
    if (v.Is<bool>()) return v.As<bool>() ? "True" : "False";
    RaiseSocketError(13);
}

bool ToBool(const Variant& v) {
    return ToLong(v) != 0;
}

}  // namespace

Variant WinsockObject::Invoke(int32_t memberId, InvokeKind kind, std::span<Variant> args) {
    auto has = [&](size_t i) { return i < args.size() && !args[i].IsEmpty(); };
    auto lng = [&](size_t i, int32_t def) { return has(i) ? ToLong(args[i]) : def; };
    auto txt = [&](size_t i) { return has(i) ? ToText(args[i]) : std::string(); };
    auto value = [&]() -> const Variant& {
        if (args.empty()) NotOptional();
        return args[0];
    };
    const bool put = kind == InvokeKind::PropertyPut || kind == InvokeKind::PropertyPutRef;

    switch (memberId) {
        case idRemoteHost:
            if (put) {
                SetRemoteHost(ToText(value()));
                return {};
            }
            return RemoteHost();
        case idEventHandler:
            if (put) {
                // The value must hold a clsWinsockEvents implementation (or nothing).
                const Variant& v = value();
                if (v.IsEmpty())
                    SetEventHandler(nullptr);
                else if (v.Is<ObjectRef>())
                    SetEventHandler(std::static_pointer_cast<clsWinsockEvents>(v.As<ObjectRef>()));
                else
                    RaiseSocketError(13);
                return {};
            }
            return eventHandler_ ? Variant(ObjectRef(eventHandler_)) : Variant();
        case idAccept:
            if (!has(0)) NotOptional();
            Accept(lng(0, 0));
            return {};
        case idBind:
            Bind(lng(0, 0), txt(1));
            return {};
        case idDisconnect:
            Disconnect();
            return {};
        case idConnect:
            Connect(txt(0), lng(1, 0), has(2) && ToBool(args[2]));
            return {};
        case idGetData:
        case idPeekData: {
            if (args.empty()) NotOptional();
            if (memberId == idGetData)
                GetData(args[0], lng(1, 0), lng(2, 0));
            else
                PeekData(args[0], lng(1, 0), lng(2, 0));
            return {};
        }
        case idGetDataAsString:
            return GetDataAsString(lng(0, 0));
        case idPeekDataAsString:
            return PeekDataAsString(lng(0, 0));
        case idListen:
            Listen();
            return {};
        case idSendData:
            if (args.empty()) NotOptional();
            SendData(args[0], lng(1, -1), has(2) && ToBool(args[2]));
            return {};
        case idBytesReceived:
            if (put) ReadOnly();
            return BytesReceived();
        case idLocalHostName:
            if (put) ReadOnly();
            return LocalHostName();
        case idLocalIP:
            if (put) ReadOnly();
            return LocalIP();
        case idLocalPort:
            if (put) {
                SetLocalPort(ToLong(value()));
                return {};
            }
            return LocalPort();
        case idProtocol:
            if (put) {
                SetProtocol(ToLong(value()));
                return {};
            }
            return static_cast<int32_t>(Protocol());
        case idRemoteHostIP:
            if (put) ReadOnly();
            return RemoteHostIP();
        case idRemotePort:
            if (put) {
                SetRemotePort(ToLong(value()));
                return {};
            }
            return RemotePort();
        case idSocketHandle:
            if (put) ReadOnly();
            return SocketHandle();
        case idState:
            if (put) ReadOnly();
            return static_cast<int32_t>(State());
        case idTextMode:
            if (put) {
                SetTextMode(ToLong(value()));
                return {};
            }
            return static_cast<int32_t>(TextMode());
        case idUserData:
            if (kind == InvokeKind::PropertyPutRef)
                SetUserDataRef(value());
            else if (put)
                SetUserData(value());
            else
                return UserData();
            return {};
        case idSendTimeout:
            if (put) {
                SetSendTimeout(ToLong(value()));
                return {};
            }
            return SendTimeout();
        case idReceiveTimeout:
            if (put) {
                SetReceiveTimeout(ToLong(value()));
                return {};
            }
            return ReceiveTimeout();
        case idInitialize:
            return Initialize();
        case idTerminate:
            return Terminate();
        case idWindowProc:
            return WindowProc(lng(0, 0), lng(1, 0), lng(2, 0), lng(3, 0));
        default:
            RaiseSocketError(438);
    }
}

}  // namespace tethra
