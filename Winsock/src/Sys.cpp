/*
 * Fills one global table with pointers to the operating system's calls and hands it out by
 * reference, so an entry written through Calls() changes what later callers reach. No lock guards
 * the table. Reset() rebuilds it whole, which drops every replaced entry at once.
 */
#include "Sys.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tethra::sys {
namespace {

// ioctl is variadic, so its address doesn't fit the table's fixed signature.
int IoctlFionread(int fd, int* n) {
    return ::ioctl(fd, FIONREAD, n);
}

int SetNonblocking(int fd) {
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1) return -1;
    return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int EventFd(unsigned initval, int flags) {
    return ::eventfd(initval, flags);
}

Table Real() {
    Table t{};
    t.socket = ::socket;
    t.bind = ::bind;
    t.listen = ::listen;
    t.accept4 = ::accept4;
    t.connect = ::connect;
    t.shutdown = ::shutdown;
    t.close = ::close;
    t.send = ::send;
    t.sendto = ::sendto;
    t.recv = ::recv;
    t.recvfrom = ::recvfrom;
    t.ioctl_fionread = IoctlFionread;
    t.set_nonblocking = SetNonblocking;
    t.getsockopt = ::getsockopt;
    t.setsockopt = ::setsockopt;
    t.getsockname = ::getsockname;
    t.poll = ::poll;
    t.epoll_create1 = ::epoll_create1;
    t.epoll_ctl = ::epoll_ctl;
    t.epoll_wait = ::epoll_wait;
    t.eventfd = EventFd;
    t.getaddrinfo = ::getaddrinfo;
    t.freeaddrinfo = ::freeaddrinfo;
    t.getnameinfo = ::getnameinfo;
    t.gethostname = ::gethostname;
    return t;
}

Table g_table = Real();

}  // namespace

Table& Calls() {
    return g_table;
}
void Reset() {
    g_table = Real();
}

}  // namespace tethra::sys
