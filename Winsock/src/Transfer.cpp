// Sending and receiving data.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "Address.h"
#include "Errors.h"
#include "Loop.h"
#include "Sys.h"
#include "Text.h"
#include "WinsockObject.h"

namespace tethra {
namespace {

constexpr int kBadArgument = 5;
constexpr int kTypeMismatch = 13;

// Code of a wait that ended without its descriptor: its time-out, or the object was closed.
int WaitFailure(int16_t abortFlag) {
    return abortFlag != 0 ? WsaFromErrno(ECONNABORTED) : WsaFromErrno(ETIMEDOUT);
}

}  // namespace

// Data moves on a connection or a listener; a UDP object also once Bind has opened it.
void WinsockObject::RequireDataState() const {
    if (state_ == sckConnected || state_ == sckListening) return;
    if (protocol_ == sckUDPProtocol && state_ == sckOpen) return;
    RaiseSocketError(sckBadState);
}

int32_t WinsockObject::BytesReceived() {
    RequireDataState();
    if (state_ == sckListening) return 0;  // a listening socket holds no data
    int n = 0;
    if (sys::Calls().ioctl_fionread(socket_, &n) != 0)
        RaiseApiError(LastErrorFromErrno(), kSourceWinsock);
    return n;
}

// The bytes that a Variant stands for. Returns storage when a conversion was needed; *ptr and
// *count give the bytes either way.
std::vector<uint8_t> WinsockObject::BytesToSend(const Variant& data, int32_t dataLen,
                                                const uint8_t** ptr, size_t* count) {
    std::vector<uint8_t> converted;
    if (data.Is<ByteArray>()) {
        const auto& bytes = data.As<ByteArray>();
        *ptr = bytes.data();
        *count = bytes.size();
    } else if (data.Is<MemoryRef>()) {
        const auto& mem = data.As<MemoryRef>();
        if (!mem.data) RaiseSocketError(kBadArgument);
        size_t len = dataLen < 0 ? mem.size : static_cast<size_t>(dataLen);
        if (len > mem.size) RaiseSocketError(kBadArgument);
        *ptr = mem.data;
        *count = len;
    } else if (data.Is<std::string>()) {
        const auto& text = data.As<std::string>();
        if (textMode_ == tmUnicode) {
            converted = Utf8ToUtf16LE(text);
        } else {
            converted.assign(text.begin(), text.end());
        }
        *ptr = converted.data();
        *count = converted.size();
    } else {
        RaiseSocketError(kTypeMismatch);
    }
    return converted;
}

void WinsockObject::SendData(Variant& Data, int32_t DataLen, bool Synchronous) {
    RequireDataState();
    try {
        const uint8_t* ptr = nullptr;
        size_t count = 0;
        if (Synchronous) {
            auto storage = BytesToSend(Data, DataLen, &ptr, &count);
            SendBuffer(ptr, count);
            PumpOwnWindow();
        } else {
            auto storage = BytesToSend(Data, DataLen, &ptr, &count);
            sendQueue_.emplace_back(ptr, ptr + count);
            eventMask_ |= kWrite;
            RequestNotifications();
        }
    } catch (const WinsockError& e) {
        RaiseSocketError(e.Number, e.Description);
    }
}

void WinsockObject::SendBuffer(const uint8_t* data, size_t count) {
    try {
        if (protocol_ == sckUDPProtocol) {
            // The host text is resolved again for every datagram; with no text the address that
            // Connect resolved stays in use.
            remote_.sin_family = AF_INET;
            if (!remoteHostText_.empty()) remote_.sin_addr.s_addr = ResolveAddress(remoteHostText_);
        }
        const int32_t timeout = SendTimeout();
        size_t sent = 0;
        do {
            if (abortWait_ != 0 || socket_ <= 0)
                RaiseApiError(WaitFailure(abortWait_), kSourceWinsock, "Could not send data.");
            if (count > 0) {
                ssize_t r =
                    protocol_ == sckUDPProtocol
                        ? sys::Calls().sendto(socket_, data + sent, count - sent, MSG_NOSIGNAL,
                                              reinterpret_cast<sockaddr*>(&remote_), sizeof remote_)
                        : sys::Calls().send(socket_, data + sent, count - sent, MSG_NOSIGNAL);
                if (r < 0) {
                    if (errno == EINTR) continue;
                    if (errno != EAGAIN)
                        RaiseApiError(LastErrorFromErrno(), kSourceWinsock, "Could not send data.");
                    // Pending: wait for room, keeping the thread's notifications flowing.
                    if (OwnLoop().WaitFd(socket_, POLLOUT, timeout, &abortWait_) == 0)
                        RaiseApiError(WaitFailure(abortWait_), kSourceWinsock,
                                      "Could not send data.");
                    continue;
                }
                sent += static_cast<size_t>(r);
            }
            DispatchEvent(evSendProgress, static_cast<int32_t>(sent),
                          static_cast<int32_t>(count - sent));
        } while (sent < count);
        DispatchEvent(evSendComplete);
    } catch (const WinsockError& e) {
        RaiseSocketError(e.Number, e.Description);
    }
}

void WinsockObject::DrainSendQueue() {
    eventMask_ &= ~kWrite;
    RequestNotifications();
    while (!sendQueue_.empty()) {
        // Take the block out first: a handler may queue more, or replace the queue altogether.
        std::vector<uint8_t> block = std::move(sendQueue_.front());
        sendQueue_.pop_front();
        const uint64_t generation = queueGeneration_;
        try {
            SendBuffer(block.data(), block.size());
        } catch (...) {
            if (generation == queueGeneration_) sendQueue_.push_front(std::move(block));
            throw;
        }
    }
}

void WinsockObject::ReceiveInto(Variant& data, int32_t dataType, int32_t maxLen, int flags) {
    const int32_t available = BytesReceived();
    if (maxLen < 0) RaiseSocketError(kBadArgument);
    const bool address = data.Type() == vtLong;
    int32_t count = maxLen;
    if (maxLen == 0 || maxLen > available) {
        if (address) RaiseSocketError(kBadArgument);  // an address needs 1 to available
        count = available;
    }
    const int32_t kind = (dataType == vtString || dataType == vtByteArray) ? dataType : data.Type();
    std::vector<uint8_t> work;
    uint8_t* target = nullptr;
    switch (kind) {
        case vtString:
            if (count == 0) {
                data = std::string();
                return;
            }
            work.resize(static_cast<size_t>(count));
            target = work.data();
            break;
        case vtByteArray:
            if (count == 0) {
                data = ByteArray{};
                return;
            }
            work.resize(static_cast<size_t>(count));
            target = work.data();
            break;
        case vtLong: {
            // Only a memory reference is an address here; a plain number is not.
            if (!data.Is<MemoryRef>()) RaiseSocketError(kBadArgument);
            const auto& mem = data.As<MemoryRef>();
            if (!mem.data || count == 0 || static_cast<size_t>(count) > mem.size)
                RaiseSocketError(kBadArgument);
            target = mem.data;
            break;
        }
        default:
            RaiseSocketError(kBadArgument);
    }

    const int32_t timeout = ReceiveTimeout();
    const bool peek = flags & MSG_PEEK;
    const bool datagram = protocol_ == sckUDPProtocol;
    size_t received = 0;
    const auto want = static_cast<size_t>(count);
    while (received < want) {
        uint8_t* const at = peek ? target : target + received;
        const size_t room = peek ? want : want - received;
        ssize_t r;
        if (datagram) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            r = sys::Calls().recvfrom(socket_, at, room, flags | MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &fromLen);
            // The sender of the datagram read last is the remote address: RemoteHostIP and
            // RemotePort name it, and a reply goes back to it.
            if (r >= 0 && fromLen == sizeof from && from.sin_family == AF_INET) remote_ = from;
        } else {
            r = sys::Calls().recv(socket_, at, room, flags | MSG_DONTWAIT);
        }
        if (r > 0) {
            received = peek ? static_cast<size_t>(r) : received + static_cast<size_t>(r);
            // A datagram is read whole or not at all; what it held is what there is.
            if (datagram) break;
            continue;
        }
        if (r == 0) break;  // the peer has closed: nothing more will come
        if (errno == EINTR) continue;
        if (errno != EAGAIN)
            RaiseApiError(LastErrorFromErrno(), kSourceWinsock, "Could not read data.");
        if (OwnLoop().WaitFd(socket_, POLLIN, timeout, &abortWait_) == 0)
            RaiseApiError(WaitFailure(abortWait_), kSourceWinsock, "Could not read data.");
    }
    // The bytes are taken; without the creating thread's loop there is no notification to renew.
    if (auto loop = loop_.lock()) loop->Reenable(socket_, kRead);

    if (kind == vtString) {
        data = textMode_ == tmUnicode ? Utf16LEToUtf8(work.data(), received)
                                      : std::string(work.begin(), work.begin() + received);
    } else if (kind == vtByteArray) {
        work.resize(received);
        data = std::move(work);
    }
}

void WinsockObject::GetData(Variant& Data, int32_t DataType, int32_t MaxLen) {
    RequireDataState();
    try {
        ReceiveInto(Data, DataType, MaxLen, 0);
    } catch (const WinsockError& e) {
        RaiseSocketError(e.Number, e.Description);
    }
}

void WinsockObject::PeekData(Variant& Data, int32_t DataType, int32_t MaxLen) {
    RequireDataState();
    try {
        ReceiveInto(Data, DataType, MaxLen, MSG_PEEK);
    } catch (const WinsockError& e) {
        RaiseSocketError(e.Number, e.Description);
    }
}

std::string WinsockObject::GetDataAsString(int32_t MaxLen) {
    RequireDataState();
    Variant text = std::string();
    GetData(text, vtString, MaxLen);
    return text.As<std::string>();
}

std::string WinsockObject::PeekDataAsString(int32_t MaxLen) {
    RequireDataState();
    Variant text = std::string();
    PeekData(text, vtString, MaxLen);
    return text.As<std::string>();
}

}  // namespace tethra
