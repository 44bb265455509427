/*
 * Watches sockets with epoll, turns their readiness into queued messages and hands these to the
 * objects that own the windows. Collect polls the sockets and queues messages without running any
 * handler; Dispatch then calls the owner, which may re-enter the loop, close sockets or destroy
 * windows. Each registration's flags say which codes may still be posted, and the epoll interest
 * is recomputed from them after a change. An eventfd inside the epoll set stays readable while
 * messages are queued, so one descriptor tells a waiting host about both sockets and leftover
 * messages.
 */
#include "Loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "Errors.h"
#include "Sys.h"
#include "WinsockObject.h"

namespace tethra {
namespace {

// The thread holds the loop through this pointer, so it normally ends with the thread.
thread_local std::shared_ptr<Loop> t_loop;

// Reading SO_ERROR also clears it, so the value must be used from this one call.
int SocketError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (sys::Calls().getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

}  // namespace

int32_t SocketMessage() {
    // Registered message numbers live in 0xC000..0xFFFF; one is taken for the whole process.
    static const int32_t message = 0xC000 + 0x5EC;
    return message;
}

std::shared_ptr<Loop> Loop::Shared() {
    if (!t_loop) t_loop = std::make_shared<Loop>();
    return t_loop;
}

Loop::Loop() {
    epfd_ = sys::Calls().epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0)
        RaiseSystemError(LastErrorFromErrno(), kSourceWinsock, "Could not create private window.");
    evfd_ = sys::Calls().eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (evfd_ < 0) {
        // The code is taken before close can change errno. The destructor does not run when a
        // constructor throws, so the epoll descriptor is closed here.
        int code = LastErrorFromErrno();
        ::close(epfd_);
        RaiseSystemError(code, kSourceWinsock, "Could not create private window.");
    }
    // Makes the epoll descriptor itself readable when messages are queued but no socket is ready.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = evfd_;
    sys::Calls().epoll_ctl(epfd_, EPOLL_CTL_ADD, evfd_, &ev);
}

Loop::~Loop() {
    ::close(evfd_);
    ::close(epfd_);
}

// Ids start at 1, which leaves 0 free to mean no window. The owner is a plain pointer, so the
// window must be destroyed before its object is.
uint64_t Loop::CreateWindow(WinsockObject* owner) {
    uint64_t id = nextWindow_++;
    windows_[id] = owner;
    return id;
}

void Loop::DestroyWindow(uint64_t window) {
    windows_.erase(window);
    std::erase_if(queue_, [&](const Message& m) { return m.window == window; });
    SyncSignal();
}

int Loop::Select(uint64_t window, int fd, int mask) {
    if (sys::Calls().set_nonblocking(fd) != 0) return WsaFromErrno(errno);
    auto [it, fresh] = regs_.try_emplace(fd);
    Reg& reg = it->second;
    // The socket type is looked up only for a new registration. A descriptor must go through
    // Forget before it is closed, or a later socket with the same number would inherit the old
    // type and epoll interest.
    if (fresh) {
        int type = SOCK_STREAM;
        socklen_t len = sizeof type;
        sys::Calls().getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
        reg.stream = type == SOCK_STREAM;
    }
    reg.window = window;
    reg.mask = mask;
    reg.read = mask & kRead;
    reg.write = mask & kWrite;
    reg.accept = mask & kAccept;
    reg.close = mask & kClose;
    if (!(mask & kConnect)) reg.connectPending = false;
    UpdateInterest(fd, reg);
    return 0;
}

void Loop::ExpectConnect(int fd) {
    auto it = regs_.find(fd);
    if (it == regs_.end()) return;
    it->second.connectPending = true;
    UpdateInterest(fd, it->second);
}

void Loop::Reenable(int fd, int code) {
    auto it = regs_.find(fd);
    if (it == regs_.end()) return;
    Reg& reg = it->second;
    // Taken from the mask, so a code that was not requested stays off.
    if (code == kRead) reg.read = reg.mask & kRead;
    if (code == kAccept) reg.accept = reg.mask & kAccept;
    UpdateInterest(fd, reg);
}

void Loop::Forget(int fd) {
    auto it = regs_.find(fd);
    if (it != regs_.end()) {
        if (it->second.interest) sys::Calls().epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
        regs_.erase(it);
    }
    // The system may give the same number to the next socket, which must not receive these
    // messages.
    std::erase_if(queue_, [&](const Message& m) { return m.fd == fd; });
    SyncSignal();
}

void Loop::UpdateInterest(int fd, Reg& reg) {
    uint32_t want = 0;
    // Until the attempt ends only its outcome counts; the requested codes take over afterwards.
    if (reg.connectPending) {
        want = EPOLLOUT;
    } else {
        if (reg.accept) want |= EPOLLIN;
        // Once a read has been posted, a socket that also wants close is no longer watched for
        // input. Epoll is level-triggered here, so unread data would otherwise wake the loop over
        // and over; the close is found after a receive re-enables read.
        if (!(reg.mask & kAccept) && (reg.read || (reg.close && !(reg.mask & kRead))))
            want |= EPOLLIN | EPOLLRDHUP;
        if (reg.write) want |= EPOLLOUT;
    }
    if (want == reg.interest) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.fd = fd;
    // Removed rather than set to no events, because epoll reports errors and hang-ups even when
    // they are not asked for.
    if (want == 0)
        sys::Calls().epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    else if (reg.interest == 0)
        sys::Calls().epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
    else
        sys::Calls().epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
    reg.interest = want;
}

void Loop::Post(const Reg& reg, int fd, int code, int error) {
    queue_.push_back(Message{reg.window, fd, code, error});
}

void Loop::Translate(int fd, Reg& reg, uint32_t revents) {
    if (reg.connectPending) {
        if (revents & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
            reg.connectPending = false;
            int err = SocketError(fd);
            if (reg.mask & kConnect) Post(reg, fd, kConnect, err ? WsaFromErrno(err) : 0);
            // A socket that never connected reports nothing more.
            if (err) reg.read = reg.write = reg.accept = reg.close = false;
        }
        // Other readiness is picked up by the next Collect, once the interest has been switched.
        return;
    }
    if (reg.accept && (revents & EPOLLIN)) {
        reg.accept = false;
        Post(reg, fd, kAccept, 0);
    }
    const bool inbound = revents & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP);
    if (!(reg.mask & kAccept) && inbound && (reg.read || reg.close)) {
        int err = (revents & EPOLLERR) ? SocketError(fd) : 0;
        // Readable with no bytes pending can mean the end of a stream or an empty datagram; the
        // peek below tells them apart.
        int pending = 0;
        if (!err && sys::Calls().ioctl_fionread(fd, &pending) != 0) err = errno;
        if (err) {
            // A reset or similar: the connection is gone, whatever was unread with it.
            if (reg.close) Post(reg, fd, kClose, WsaFromErrno(err));
            reg.read = reg.close = false;
        } else if (pending > 0) {
            if (reg.read) {
                reg.read = false;
                Post(reg, fd, kRead, 0);
            }
        } else {
            char c;
            ssize_t r = sys::Calls().recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (reg.stream && r == 0) {
                if (reg.close) Post(reg, fd, kClose, 0);
                reg.read = reg.close = false;
            } else if (!reg.stream && r >= 0) {
                // An empty datagram: nothing to deliver, take it out so it does not recur.
                sys::Calls().recv(fd, &c, 0, MSG_DONTWAIT);
            } else if (r < 0 && errno != EAGAIN && errno != EINTR) {
                if (reg.close) Post(reg, fd, kClose, WsaFromErrno(errno));
                reg.read = reg.close = false;
            }
        }
    }
    // Errors and hang-ups also count as writable, so a waiting sender wakes up and meets the
    // failure in its own call.
    if (reg.write && (revents & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        reg.write = false;
        Post(reg, fd, kWrite, 0);
    }
}

void Loop::Collect(int timeoutMs) {
    epoll_event events[64];
    int n = sys::Retry([&] { return sys::Calls().epoll_wait(epfd_, events, 64, timeoutMs); });
    for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        // This only signals queued messages; SyncSignal resets it.
        if (fd == evfd_) continue;
        auto it = regs_.find(fd);
        if (it == regs_.end()) continue;
        Translate(fd, it->second, events[i].events);
        UpdateInterest(fd, it->second);
    }
}

void Loop::Dispatch(const Message& m) {
    auto it = windows_.find(m.window);
    if (it == windows_.end()) return;
    WinsockObject* obj = it->second;
    // The handler may drop the last outside reference, so the object is held until the call is
    // over. It may be gone after Release.
    obj->AddRef();
    try {
        // The error goes above the low 16 bits and the code into them: a refused connect, 10061
        // with code 16, becomes 0x274D0010.
        obj->WindowProc(static_cast<int64_t>(m.window), SocketMessage(), m.fd,
                        (static_cast<int64_t>(m.error) << 16) | m.code);
    } catch (const WinsockError& e) {
        Debug("WindowProc Error: " + e.Description);
    } catch (const std::exception& e) {
        Debug(std::string("WindowProc Error: ") + e.what());
    }
    obj->Release();
}

// Empties the eventfd, then raises it again if messages remain. It must run after the queue
// changes, or a host polling the descriptor would miss messages or wake for none.
void Loop::SyncSignal() {
    uint64_t v;
    while (::read(evfd_, &v, sizeof v) > 0) {
    }
    if (!queue_.empty()) {
        v = 1;
        [[maybe_unused]] auto w = ::write(evfd_, &v, sizeof v);
    }
}

void Loop::DoEvents() {
    Collect(0);
    // The count is fixed at the start, so messages queued by handlers wait for the next call and
    // cannot keep this one running. The queue is tested as well because a handler may drop
    // messages.
    for (size_t n = queue_.size(); n > 0 && !queue_.empty(); --n) {
        Message m = queue_.front();
        queue_.pop_front();
        Dispatch(m);
    }
    SyncSignal();
}

// Messages for other windows keep their place in the queue.
bool Loop::PumpOne(uint64_t window) {
    Collect(0);
    auto it = std::find_if(queue_.begin(), queue_.end(),
                           [&](const Message& m) { return m.window == window; });
    if (it != queue_.end()) {
        Message m = *it;
        queue_.erase(it);
        Dispatch(m);
    }
    SyncSignal();
    return true;
}

int Loop::WaitFd(int fd, short events, int timeoutMs, const volatile int16_t* abort) {
    using Clock = std::chrono::steady_clock;
    const bool limited = timeoutMs >= 1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Tested once per round, so a change is seen only after poll returns.
        if (abort && *abort != 0) return 0;
        int slice = -1;
        if (limited) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return 0;
            slice = static_cast<int>(left.count());
        }
        // With a host loop to keep alive, wake up often enough to run it.
        if (hostPump_) slice = slice < 0 ? 10 : std::min(slice, 10);
        // poll ignores a negative fd, which is how Pause waits on messages alone. The epoll
        // descriptor is readable when a watched socket or the eventfd is.
        pollfd p[2] = {{fd, events, 0}, {epfd_, POLLIN, 0}};
        int r = sys::Calls().poll(p, 2, slice);
        if (r < 0 && errno != EINTR)
            RaiseSystemError(LastErrorFromErrno(), "", "Wait event(s) failed.");
        // Error conditions count as ready too; the caller learns of them from its own call on the
        // socket.
        if (r > 0 && fd >= 0 && p[0].revents) return 1;
        if (r > 0 && p[1].revents) DoEvents();
        if (hostPump_) hostPump_();
    }
}

void Loop::Pause(int ms, const volatile int16_t* abort) {
    // WaitFd takes a time-out below 1 as no limit, so without this test a pause of 0 would not end
    // by itself.
    if (ms <= 0) return;
    WaitFd(-1, 0, ms, abort);
}

}  // namespace tethra
