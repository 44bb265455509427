// The per-thread notification loop. It stands where a hidden window and its message queue would:
// each object owns a "window" (an id in its thread's loop); asking for notifications registers
// the socket with the loop's epoll set; readiness becomes a queued message (socket, code, error)
// that is handed to the owning object on this thread, one at a time, in order.
//
// Rules kept here:
// - asking again replaces the previous request and makes every requested code deliverable again;
// - a code, once posted, is not posted again until it is re-enabled: read by a receive, accept by
//   an accept, all of them by a new request (the read handler renews its request, so a read
//   notification recurs while unread data remains);
// - connect is posted once per connection attempt;
// - close is posted only when no unread data remains, so nothing that arrived is lost;
// - the messages of a closed socket or a destroyed window are dropped.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>

namespace tethra {

class WinsockObject;

enum NotifyCode : int { kRead = 1, kWrite = 2, kAccept = 8, kConnect = 16, kClose = 32 };

// The message number that socket notifications carry (registered once per process).
int32_t SocketMessage();

class Loop {
  public:
    // The loop of the calling thread, made on first use. It ends with its thread; objects keep a
    // weak reference so that they can tell when it has gone.
    static Loop& Current() { return *Shared(); }
    static std::shared_ptr<Loop> Shared();

    Loop();
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    int Fd() const { return epfd_; }

    uint64_t CreateWindow(WinsockObject* owner);
    void DestroyWindow(uint64_t window);
    bool IsWindow(uint64_t window) const { return windows_.count(window) != 0; }
    // fd is a socket of this loop that asked for accept notifications.
    bool IsListening(int fd) const {
        auto it = regs_.find(fd);
        return it != regs_.end() && (it->second.mask & kAccept);
    }

    // Asks for the notifications in mask for socket fd, addressed to window; puts the socket into
    // non-blocking mode. Returns 0 or the failure's Windows Sockets code.
    int Select(uint64_t window, int fd, int mask);
    // A non-blocking connect is under way on fd: post connect when it ends.
    void ExpectConnect(int fd);
    // Re-enables one code after the call that consumes it (recv, accept).
    void Reenable(int fd, int code);
    // The socket is being closed: forget it and drop its queued messages.
    void Forget(int fd);

    // Delivers every message waiting now.
    void DoEvents();
    // Delivers at most one message addressed to window. Always true (there is no quit message).
    bool PumpOne(uint64_t window);

    // Waits until fd reports one of events (fd < 0: never), the time-out passes (timeoutMs < 1:
    // none) or *abort becomes non-zero, delivering messages and running the host pump meanwhile.
    // Returns 1 when fd is ready, 0 on time-out or abort.
    int WaitFd(int fd, short events, int timeoutMs, const volatile int16_t* abort);
    // Keeps delivering messages for ms milliseconds.
    void Pause(int ms, const volatile int16_t* abort);

    void SetHostPump(std::function<void()> pump) { hostPump_ = std::move(pump); }

  private:
    struct Reg {
        uint64_t window = 0;
        int mask = 0;
        bool stream = true;
        bool connectPending = false;
        bool read = false, write = false, accept = false, close = false;  // deliverable now
        uint32_t interest = 0;  // what epoll watches; 0 when not in the set
    };
    struct Message {
        uint64_t window;
        int fd;
        int code;
        int error;
    };

    void Collect(int timeoutMs);
    void Translate(int fd, Reg& reg, uint32_t revents);
    void Post(const Reg& reg, int fd, int code, int error);
    void UpdateInterest(int fd, Reg& reg);
    void Dispatch(const Message& m);
    void SyncSignal();

    int epfd_ = -1;
    int evfd_ = -1;
    uint64_t nextWindow_ = 1;
    std::unordered_map<uint64_t, WinsockObject*> windows_;
    std::unordered_map<int, Reg> regs_;
    std::deque<Message> queue_;
    std::function<void()> hostPump_;
};

}  // namespace tethra
