// The one seam through which the library reaches the operating system. Every socket, poll and
// name-lookup call goes through Calls(), so that tests can replace an entry to inject EINTR,
// EAGAIN or any other failure. The wrappers below retry a call that EINTR interrupted.
#pragma once

#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace tethra::sys {

struct Table {
    int (*socket)(int, int, int);
    int (*bind)(int, const sockaddr*, socklen_t);
    int (*listen)(int, int);
    int (*accept4)(int, sockaddr*, socklen_t*, int);
    int (*connect)(int, const sockaddr*, socklen_t);
    int (*shutdown)(int, int);
    int (*close)(int);
    ssize_t (*send)(int, const void*, size_t, int);
    ssize_t (*sendto)(int, const void*, size_t, int, const sockaddr*, socklen_t);
    ssize_t (*recv)(int, void*, size_t, int);
    ssize_t (*recvfrom)(int, void*, size_t, int, sockaddr*, socklen_t*);
    int (*ioctl_fionread)(int, int*);
    int (*set_nonblocking)(int);
    int (*getsockopt)(int, int, int, void*, socklen_t*);
    int (*setsockopt)(int, int, int, const void*, socklen_t);
    int (*getsockname)(int, sockaddr*, socklen_t*);
    int (*poll)(pollfd*, nfds_t, int);
    int (*epoll_create1)(int);
    int (*epoll_ctl)(int, int, int, epoll_event*);
    int (*epoll_wait)(int, epoll_event*, int, int);
    int (*eventfd)(unsigned, int);
    int (*getaddrinfo)(const char*, const char*, const addrinfo*, addrinfo**);
    void (*freeaddrinfo)(addrinfo*);
    int (*getnameinfo)(const sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int);
    int (*gethostname)(char*, size_t);
};

// The table in use; tests may overwrite entries and put them back with Reset().
Table& Calls();
// Puts the real system calls back.
void Reset();

// Repeats f while it fails with EINTR.
template <class F>
auto Retry(F f) -> decltype(f()) {
    for (;;) {
        auto r = f();
        if (r == -1 && errno == EINTR) continue;
        return r;
    }
}

}  // namespace tethra::sys
