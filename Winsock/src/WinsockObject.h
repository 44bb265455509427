// The implementation of the Winsock class.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tethra/Winsock.h"

namespace tethra {

// Implements the Winsock interface around one socket descriptor, with the fields for connecting,
// listening, queued sending and events held side by side. The short accessors return their field
// directly, while the timeout properties share one getter and one setter that take the socket
// option as an argument. Socket notifications come in through HandleNotification, and events go
// out through DispatchEvent as an EventKind with its arguments. The reference count starts at one,
// for the creator, and the link to the creating thread's loop is weak, so this object does not
// keep that loop alive.
class Loop;

// Number of objects alive in the process (for DllCanUnloadNow).
int LiveObjects();

// The class is final and its destructor private, so outside code can neither derive from it, place
// it on the stack nor delete it; an owner gives up its reference through Release.
class WinsockObject final : public Winsock {
  public:
    WinsockObject();

    void AddRef() override;
    void Release() override;

    std::shared_ptr<clsWinsockEvents> EventHandler() override { return eventHandler_; }
    void SetEventHandler(std::shared_ptr<clsWinsockEvents> value) override;
    void Accept(int32_t RequestID) override;
    void Bind(int32_t LocalPort, const std::string& LocalIP) override;
    void Disconnect() override;
    void Connect(const std::string& RemoteHost, int32_t RemotePort, bool Synchronous) override;
    void GetData(Variant& Data, int32_t DataType, int32_t MaxLen) override;
    std::string GetDataAsString(int32_t MaxLen) override;
    void Listen() override;
    void PeekData(Variant& Data, int32_t DataType, int32_t MaxLen) override;
    std::string PeekDataAsString(int32_t MaxLen) override;
    void SendData(Variant& Data, int32_t DataLen, bool Synchronous) override;
    int32_t BytesReceived() override;
    std::string LocalHostName() override;
    std::string LocalIP() override;
    int32_t LocalPort() override;
    void SetLocalPort(int32_t value) override;
    SocketProtocols Protocol() override { return protocol_; }
    void SetProtocol(int32_t value) override;
    std::string RemoteHost() override;
    void SetRemoteHost(const std::string& value) override;
    std::string RemoteHostIP() override;
    int32_t RemotePort() override;
    void SetRemotePort(int32_t value) override;
    // Hands out the raw field, so a caller can see 0 or -1, and both mean that there is no socket.
    int32_t SocketHandle() override { return socket_; }
    SocketStates State() override { return state_; }
    TextModes TextMode() override { return textMode_; }
    void SetTextMode(int32_t value) override;
    Variant UserData() override { return userData_; }
    void SetUserData(const Variant& value) override { userData_ = value; }
    // Assigns just as SetUserData does; both replace the previous value.
    void SetUserDataRef(const Variant& value) override { userData_ = value; }
    int32_t SendTimeout() override { return GetTimeout(SO_SNDTIMEO); }
    void SetSendTimeout(int32_t value) override { SetTimeout(SO_SNDTIMEO, value); }
    int32_t ReceiveTimeout() override { return GetTimeout(SO_RCVTIMEO); }
    void SetReceiveTimeout(int32_t value) override { SetTimeout(SO_RCVTIMEO, value); }
    Variant Initialize() override;
    Variant Terminate() override;
    int32_t WindowProc(int64_t hWnd, int32_t uMsg, int64_t wParam, int64_t lParam) override;

    WinsockEvents& Events() override { return events_; }
    Variant Invoke(int32_t memberId, InvokeKind kind, std::span<Variant> args) override;
    int NotificationFd() override;
    void DoEvents() override;
    void SetHostPump(std::function<void()> pump) override;

  private:
    ~WinsockObject() override;

    // Life (Object.cpp)
    void Start();
    void End();
    void Teardown();
    void SetState(SocketStates state);
    void NewSendQueue();
    int EnsureSocket();
    Loop& OwnLoop() const;
    // Being noexcept, this must handle exceptions inside: one that escaped would end the process
    // through std::terminate.
    void PumpOwnWindow() noexcept;
    void CreatePrivateWindow();
    void DestroyPrivateWindow();
    void RequestNotifications();
    void CloseSocket();
    void ConnectBlocking(int fd);
    int32_t GetTimeout(int option);
    void SetTimeout(int option, int32_t value);

    // Data (Transfer.cpp)
    void RequireDataState() const;
    std::vector<uint8_t> BytesToSend(const Variant& data, int32_t dataLen, const uint8_t** ptr,
                                     size_t* count);
    void SendBuffer(const uint8_t* data, size_t count);
    void DrainSendQueue();
    void ReceiveInto(Variant& data, int32_t dataType, int32_t maxLen, int flags);

    // Events (Dispatch.cpp)
    void HandleNotification(int64_t socket, int code, int error);
    void DispatchEvent(EventKind kind, int32_t a = 0, int32_t b = 0, const std::string& text = {});

    // Atomic for the count alone. The fields below are plain, so the count gives them no
    // protection between threads.
    std::atomic<int> refs_{1};
    bool dying_ = false;
    // The loop of the creating thread. It goes with that thread, and an object that outlives it
    // must still close its socket and end without it.
    std::weak_ptr<Loop> loop_;

    // Object state, in the order of the published description.
    std::shared_ptr<clsWinsockEvents> eventHandler_;
    uint64_t notifyWindow_ = 0;
    bool started_ = false;
    int32_t socket_ = 0;  // 0 before the first socket, -1 after a close
    SocketProtocols protocol_ = sckTCPProtocol;
    // sockaddr_in keeps address and port in network byte order, with 16 bits for the port, while
    // the interface passes ports as int32_t, so values are converted on the way in and out.
    sockaddr_in remote_{};
    std::string remoteHostText_;
    sockaddr_in local_{};
    int eventMask_ = 0;
    SocketStates state_ = sckClosed;
    // Each element is a buffer with its own storage, so bytes waiting here do not depend on the
    // caller's memory.
    std::deque<std::vector<uint8_t>> sendQueue_;
    uint64_t queueGeneration_ = 0;
    volatile int16_t abortWait_ = 0;
    TextModes textMode_ = tmAnsi;
    Variant userData_;

    WinsockEvents events_;
};

}  // namespace tethra
