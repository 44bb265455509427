// Public interface of the Tethra socket component: the class Winsock, its enumerations,
// identities, events and errors. A host includes this header only; it needs no link against
// libtethra.so when it creates the object by name (see tethra/CreateObject.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tethra {

// ---- Identities -------------------------------------------------------------------------

inline constexpr std::string_view kProgId = "Tethra.Winsock";
inline constexpr std::string_view kLibraryName = "Tethra";
inline constexpr std::string_view kTypeLibId = "{B1729696-41C1-11D8-817C-0050BA50914E}";
inline constexpr int kTypeLibMajor = 1;
inline constexpr int kTypeLibMinor = 0;
inline constexpr int kTypeLibLocale = 0x409;
inline constexpr std::string_view kIID_Winsock = "{B172968B-41C1-11D8-817C-0050BA50914E}";
inline constexpr std::string_view kCLSID_Winsock = "{B172968C-41C1-11D8-817C-0050BA50914E}";
inline constexpr std::string_view kIID_clsWinsockEvents = "{B1729684-41C1-11D8-817C-0050BA50914E}";
inline constexpr std::string_view kDIID_WinsockEvents = "{B1729691-41C1-11D8-817C-0050BA50914E}";
inline constexpr std::string_view kTypeId_SocketProtocols =
    "{B172968D-41C1-11D8-817C-0050BA50914E}";
inline constexpr std::string_view kTypeId_TextModes = "{B172968E-41C1-11D8-817C-0050BA50914E}";
inline constexpr std::string_view kTypeId_SocketStates = "{B172968F-41C1-11D8-817C-0050BA50914E}";
inline constexpr std::string_view kTypeId_WinsockErrors = "{B1729690-41C1-11D8-817C-0050BA50914E}";

// ---- Enumerations -----------------------------------------------------------------------

enum SocketProtocols : int32_t { sckTCPProtocol = 0, sckUDPProtocol = 1 };

enum TextModes : int32_t { tmAnsi = 0, tmUnicode = 1 };

enum SocketStates : int32_t {
    sckClosed = 0,
    sckOpen = 1,
    sckListening = 2,
    sckConnectionPending = 3,
    sckResolvingHost = 4,
    sckHostResolved = 5,
    sckConnecting = 6,
    sckConnected = 7,
    sckClosing = 8,
    sckError = 9,
};

enum WinsockErrors : int32_t {
    sckOutOfMemory = 7,
    sckInvalidPropertyValue = 380,
    sckGetNotSupported = 394,
    sckSetNotSupported = 383,
    sckOpCanceled = 1004,
    sckBadState = 40006,
    sckInvalidArg = 40014,
    sckSuccess = 40017,
    sckUnsupported = 40018,
    sckInvalidOp = 40020,
    sckOutOfRange = 40021,
    sckWrongProtocol = 40026,
    sckUnsupportedVersion = 40050,
    sckInvalidArgument = 10014,
    sckWouldBlock = 10035,
    sckInProgress = 10036,
    sckAlreadyComplete = 10037,
    sckNotSocket = 10038,
    sckMsgTooBig = 10040,
    sckPortNotSupported = 10043,
    sckAddressInUse = 10048,
    sckAddressNotAvailable = 10049,
    sckNetworkSubsystemFailed = 10050,
    sckNetworkUnreachable = 10051,
    sckNetReset = 10052,
    sckConnectAborted = 10053,
    sckConnectionReset = 10054,
    sckNoBufferSpace = 10055,
    sckAlreadyConnected = 10056,
    sckNotConnected = 10057,
    sckSocketShutdown = 10058,
    sckTimedout = 10060,
    sckConnectionRefused = 10061,
    sckNotInitialized = 10093,
    sckHostNotFound = 11001,
    sckHostNotFoundTryAgain = 11002,
    sckNonRecoverableError = 11003,
    sckNoData = 11004,
};

// Number of a failed system call: this base plus the Windows Sockets code.
inline constexpr uint32_t kSystemErrorBase = 0x80070000u;
// Number of an Error event raised for a failure to make a wait event.
inline constexpr uint32_t kObjectErrorBase = 0x80040000u;

// Value-type codes used by GetData/PeekData's DataType.
enum VarType : int32_t {
    vtEmpty = 0,
    vtLong = 3,
    vtDouble = 5,
    vtString = 8,
    vtObject = 9,
    vtBoolean = 11,
    vtByteArray = 8209,  // array flag 8192 + byte 17
};

// ---- Variant ----------------------------------------------------------------------------

// A caller's own memory, the counterpart of passing a buffer address: sends take DataLen
// bytes from it, reads write up to `size` bytes into it. The library never writes past `size`.
struct MemoryRef {
    uint8_t* data = nullptr;
    size_t size = 0;
    friend bool operator==(const MemoryRef&, const MemoryRef&) = default;
};

using ByteArray = std::vector<uint8_t>;
using ObjectRef = std::shared_ptr<void>;

// Tagged value for Data and UserData: empty, Long, Double, Boolean, String (UTF-8), byte
// array, object reference, or a caller's memory.
class Variant {
  public:
    using Value = std::variant<std::monostate, int32_t, double, bool, std::string, ByteArray,
                               ObjectRef, MemoryRef>;

    Variant() = default;
    Variant(int32_t v) : value_(v) {}
    Variant(double v) : value_(v) {}
    Variant(bool v) : value_(v) {}
    Variant(std::string v) : value_(std::move(v)) {}
    Variant(const char* v) : value_(std::string(v)) {}
    Variant(ByteArray v) : value_(std::move(v)) {}
    Variant(ObjectRef v) : value_(std::move(v)) {}
    Variant(MemoryRef v) : value_(v) {}

    const Value& value() const { return value_; }
    Value& value() { return value_; }

    bool IsEmpty() const { return std::holds_alternative<std::monostate>(value_); }
    template <class T>
    bool Is() const {
        return std::holds_alternative<T>(value_);
    }
    template <class T>
    const T& As() const {
        return std::get<T>(value_);
    }
    template <class T>
    T& As() {
        return std::get<T>(value_);
    }

    // The value-type code of the current value.
    int32_t Type() const {
        switch (value_.index()) {
            case 1:
                return vtLong;
            case 2:
                return vtDouble;
            case 3:
                return vtBoolean;
            case 4:
                return vtString;
            case 5:
                return vtByteArray;
            case 6:
                return vtObject;
            case 7:
                return vtLong;  // a memory reference stands where an address would
            default:
                return vtEmpty;
        }
    }

    friend bool operator==(const Variant& a, const Variant& b) { return a.value_ == b.value_; }

  private:
    Value value_;
};

// ---- Errors -----------------------------------------------------------------------------

// Every failure of the library reaches the host as this exception.
class WinsockError : public std::runtime_error {
  public:
    WinsockError(int32_t number, std::string source, std::string description)
        : std::runtime_error(description),
          Number(number),
          Source(std::move(source)),
          Description(std::move(description)) {}

    // Number as the unsigned 32-bit value, e.g. 0x8007274D.
    uint32_t UNumber() const { return static_cast<uint32_t>(Number); }

    int32_t Number;
    std::string Source;
    std::string Description;
};

// ---- Events -----------------------------------------------------------------------------

class Winsock;

// Event kinds (also the event identifiers).
enum EventKind : int32_t {
    evDisconnect = 1,
    evConnect = 2,
    evConnectionRequest = 3,
    evDataArrival = 4,
    evError = 5,
    evSendComplete = 6,
    evSendProgress = 7,
};

// The ordinary event connection: a host assigns the handlers it wants. An exception thrown by a
// handler is swallowed; delivery never fails.
struct WinsockEvents {
    std::function<void()> Connect;
    std::function<void(int32_t RequestID)> ConnectionRequest;
    std::function<void(int32_t BytesTotal)> DataArrival;
    std::function<void(int32_t Number, const std::string& Description)> Error;
    std::function<void()> SendComplete;
    std::function<void(int32_t BytesSent, int32_t BytesRemaining)> SendProgress;
    std::function<void()> Disconnect;
};

// Event-sink interface a host may implement and hand to Winsock::SetEventHandler; the events
// then arrive here by direct call (and not through WinsockEvents). The defaults do nothing.
class clsWinsockEvents {
  public:
    virtual ~clsWinsockEvents() = default;
    virtual void Disconnect(Winsock& /*Caller*/) {}
    virtual void Connect(Winsock& /*Caller*/) {}
    virtual void ConnectionRequest(Winsock& /*Caller*/, int32_t /*RequestID*/) {}
    virtual void DataArrival(Winsock& /*Caller*/, int32_t /*BytesTotal*/) {}
    virtual void Error(Winsock& /*Caller*/, int32_t /*Number*/,
                       const std::string& /*Description*/) {}
    virtual void SendComplete(Winsock& /*Caller*/) {}
    virtual void SendProgress(Winsock& /*Caller*/, int32_t /*BytesSent*/,
                              int32_t /*BytesRemaining*/) {}
};

// ---- Members for late binding -------------------------------------------------------------

// Member identifiers. 0 is the default member, RemoteHost; the others follow the order in which
// each member first appears in the interface.
enum MemberId : int32_t {
    idRemoteHost = 0,
    idEventHandler = 1,
    idAccept = 2,
    idBind = 3,
    idDisconnect = 4,
    idConnect = 5,
    idGetData = 6,
    idGetDataAsString = 7,
    idListen = 8,
    idPeekData = 9,
    idPeekDataAsString = 10,
    idSendData = 11,
    idBytesReceived = 12,
    idLocalHostName = 13,
    idLocalIP = 14,
    idLocalPort = 15,
    idProtocol = 16,
    idRemoteHostIP = 17,
    idRemotePort = 18,
    idSocketHandle = 19,
    idState = 20,
    idTextMode = 21,
    idUserData = 22,
    idSendTimeout = 23,
    idReceiveTimeout = 24,
    idInitialize = 25,
    idTerminate = 26,
    idWindowProc = 27,
};

enum class InvokeKind { Method, PropertyGet, PropertyPut, PropertyPutRef };

struct MemberInfo {
    int slot;  // position in the interface, from 1
    std::string_view name;
    int32_t id;
    InvokeKind kind;
};

// The interface's entries in slot order.
inline constexpr MemberInfo kMembers[] = {
    {1, "EventHandler", idEventHandler, InvokeKind::PropertyGet},
    {2, "EventHandler", idEventHandler, InvokeKind::PropertyPutRef},
    {3, "Accept", idAccept, InvokeKind::Method},
    {4, "Bind", idBind, InvokeKind::Method},
    {5, "Disconnect", idDisconnect, InvokeKind::Method},
    {6, "Connect", idConnect, InvokeKind::Method},
    {7, "GetData", idGetData, InvokeKind::Method},
    {8, "GetDataAsString", idGetDataAsString, InvokeKind::Method},
    {9, "Listen", idListen, InvokeKind::Method},
    {10, "PeekData", idPeekData, InvokeKind::Method},
    {11, "PeekDataAsString", idPeekDataAsString, InvokeKind::Method},
    {12, "SendData", idSendData, InvokeKind::Method},
    {13, "BytesReceived", idBytesReceived, InvokeKind::PropertyGet},
    {14, "LocalHostName", idLocalHostName, InvokeKind::PropertyGet},
    {15, "LocalIP", idLocalIP, InvokeKind::PropertyGet},
    {16, "LocalPort", idLocalPort, InvokeKind::PropertyGet},
    {17, "LocalPort", idLocalPort, InvokeKind::PropertyPut},
    {18, "Protocol", idProtocol, InvokeKind::PropertyGet},
    {19, "Protocol", idProtocol, InvokeKind::PropertyPut},
    {20, "RemoteHost", idRemoteHost, InvokeKind::PropertyGet},
    {21, "RemoteHost", idRemoteHost, InvokeKind::PropertyPut},
    {22, "RemoteHostIP", idRemoteHostIP, InvokeKind::PropertyGet},
    {23, "RemotePort", idRemotePort, InvokeKind::PropertyGet},
    {24, "RemotePort", idRemotePort, InvokeKind::PropertyPut},
    {25, "SocketHandle", idSocketHandle, InvokeKind::PropertyGet},
    {26, "State", idState, InvokeKind::PropertyGet},
    {27, "TextMode", idTextMode, InvokeKind::PropertyGet},
    {28, "TextMode", idTextMode, InvokeKind::PropertyPut},
    {29, "UserData", idUserData, InvokeKind::PropertyGet},
    {30, "UserData", idUserData, InvokeKind::PropertyPut},
    {31, "UserData", idUserData, InvokeKind::PropertyPutRef},
    {32, "SendTimeout", idSendTimeout, InvokeKind::PropertyGet},
    {33, "SendTimeout", idSendTimeout, InvokeKind::PropertyPut},
    {34, "ReceiveTimeout", idReceiveTimeout, InvokeKind::PropertyGet},
    {35, "ReceiveTimeout", idReceiveTimeout, InvokeKind::PropertyPut},
    {36, "Initialize", idInitialize, InvokeKind::Method},
    {37, "Terminate", idTerminate, InvokeKind::Method},
    {38, "WindowProc", idWindowProc, InvokeKind::Method},
};

// The member id of a name, compared without regard to case; -1 when there is none.
inline int32_t MemberIdOfName(std::string_view name) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    for (const auto& m : kMembers) {
        if (m.name.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i) same = lower(m.name[i]) == lower(name[i]);
        if (same) return m.id;
    }
    return -1;
}

// ---- The class --------------------------------------------------------------------------

// The socket object. Hosts hold it through this interface; the object lives until its last
// reference is released (see CreateObject.h, which wraps it in a shared_ptr). All members must be
// called on the thread that created the object. Once that thread has ended, the last reference
// may still be released on any thread: the socket is closed and the object freed; members that
// need the thread's notifications raise 40020 then.
class Winsock {
  public:
    // Reference counting across the library boundary.
    virtual void AddRef() = 0;
    virtual void Release() = 0;

    // Slots 1 to 38, in order.
    virtual std::shared_ptr<clsWinsockEvents> EventHandler() = 0;
    virtual void SetEventHandler(std::shared_ptr<clsWinsockEvents> value) = 0;
    virtual void Accept(int32_t RequestID) = 0;
    virtual void Bind(int32_t LocalPort = 0, const std::string& LocalIP = {}) = 0;
    virtual void Disconnect() = 0;
    virtual void Connect(const std::string& RemoteHost = {}, int32_t RemotePort = 0,
                         bool Synchronous = false) = 0;
    virtual void GetData(Variant& Data, int32_t DataType = 0, int32_t MaxLen = 0) = 0;
    virtual std::string GetDataAsString(int32_t MaxLen = 0) = 0;
    virtual void Listen() = 0;
    virtual void PeekData(Variant& Data, int32_t DataType = 0, int32_t MaxLen = 0) = 0;
    virtual std::string PeekDataAsString(int32_t MaxLen = 0) = 0;
    virtual void SendData(Variant& Data, int32_t DataLen = -1, bool Synchronous = false) = 0;
    virtual int32_t BytesReceived() = 0;
    virtual std::string LocalHostName() = 0;
    virtual std::string LocalIP() = 0;
    virtual int32_t LocalPort() = 0;
    virtual void SetLocalPort(int32_t value) = 0;
    virtual SocketProtocols Protocol() = 0;
    virtual void SetProtocol(int32_t value) = 0;
    virtual std::string RemoteHost() = 0;
    virtual void SetRemoteHost(const std::string& value) = 0;
    virtual std::string RemoteHostIP() = 0;
    virtual int32_t RemotePort() = 0;
    virtual void SetRemotePort(int32_t value) = 0;
    virtual int32_t SocketHandle() = 0;
    virtual SocketStates State() = 0;
    virtual TextModes TextMode() = 0;
    virtual void SetTextMode(int32_t value) = 0;
    virtual Variant UserData() = 0;
    virtual void SetUserData(const Variant& value) = 0;
    virtual void SetUserDataRef(const Variant& value) = 0;
    virtual int32_t SendTimeout() = 0;
    virtual void SetSendTimeout(int32_t value) = 0;
    virtual int32_t ReceiveTimeout() = 0;
    virtual void SetReceiveTimeout(int32_t value) = 0;
    virtual Variant Initialize() = 0;
    virtual Variant Terminate() = 0;
    virtual int32_t WindowProc(int64_t hWnd, int32_t uMsg, int64_t wParam, int64_t lParam) = 0;

    // The ordinary event connection.
    virtual WinsockEvents& Events() = 0;

    // Late-bound call by member id (0 is RemoteHost). Arguments that GetData, PeekData and
    // SendData take "in and out" are written back into `args`. Unknown ids raise error 438.
    virtual Variant Invoke(int32_t memberId, InvokeKind kind, std::span<Variant> args) = 0;

    // The notification loop of the calling thread (the object's thread):
    // a descriptor that becomes readable when notifications wait; a host loop watches it and
    // calls DoEvents when it is readable.
    virtual int NotificationFd() = 0;
    // Delivers every notification waiting now, on this thread.
    virtual void DoEvents() = 0;
    // A hook that the library's blocking waits call so that the host's own loop keeps running
    // (for a Qt host: QCoreApplication::processEvents). Per thread; empty to remove.
    virtual void SetHostPump(std::function<void()> pump) = 0;

  protected:
    virtual ~Winsock() = default;
};

// Releases a Winsock reference; for std::shared_ptr / std::unique_ptr.
struct WinsockRelease {
    void operator()(Winsock* w) const {
        if (w) w->Release();
    }
};

// The class factory handed out by the library's DllGetClassObject.
class ClassFactory {
  public:
    // A new object with one reference, or nullptr when the class is unknown.
    virtual Winsock* CreateInstance() = 0;

  protected:
    virtual ~ClassFactory() = default;
};

// Signatures of the four entry points of the library (all extern "C"). Results: 0 success,
// non-zero failure (for DllCanUnloadNow: 0 the library may be unloaded, 1 it is in use).
using DllRegisterServerFn = int32_t (*)();
using DllUnregisterServerFn = int32_t (*)();
using DllGetClassObjectFn = int32_t (*)(const char* clsid, ClassFactory** factory);
using DllCanUnloadNowFn = int32_t (*)();

}  // namespace tethra
