// Objects that outlive the thread that created them. The thread's notification loop ends with the
// thread; releasing such an object later, on another thread, must still close its socket and
// free it without reaching for that loop (the sanitizer build catches any touch of it).
#include <gtest/gtest.h>

#include <thread>

#include "Support.h"
#include "WinsockObject.h"

namespace tethra::test {
namespace {

// True when the peer of fd has closed its end (a read gives end of stream).
bool PeerClosed(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) return false;
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
}

TEST(Threads, ObjectsReleasedAfterTheirThreadEndedCloseTheirSockets) {
    int port = 0;
    Fd listener = PlainListener(&port);
    std::shared_ptr<Winsock> connected, listening, fresh;
    int listenPort = 0;
    std::thread worker([&] {
        connected = NewWinsock();
        connected->Connect("127.0.0.1", port, true);
        Variant queued = std::string("left in the queue");
        connected->SendData(queued);  // nobody pumps this thread: the block stays queued
        listening = NewWinsock();
        listening->Listen();
        listenPort = PortOf(listening->SocketHandle());
        fresh = NewWinsock();
    });
    worker.join();
    Fd peer = AcceptWithin(listener.fd);
    ASSERT_GE(peer.fd, 0);
    ASSERT_EQ(connected->State(), sckConnected);
    ASSERT_EQ(listening->State(), sckListening);

    // A queued send needs the thread's notifications: it fails plainly instead.
    Variant more = std::string("more");
    EXPECT_EQ(Raised([&] { connected->SendData(more); }).Number, sckInvalidOp);

    const int live = LiveObjects();
    connected.reset();
    listening.reset();
    fresh.reset();
    EXPECT_EQ(LiveObjects(), live - 3);
    EXPECT_TRUE(PeerClosed(peer.fd));           // closed, and the queued block was never sent
    EXPECT_LT(PlainConnect(listenPort).fd, 0);  // nothing listens there any more
}

TEST(Threads, DisconnectAfterTheThreadEndedClosesAndRaisesDisconnect) {
    int port = 0;
    Fd listener = PlainListener(&port);
    std::shared_ptr<Winsock> w;
    std::thread worker([&] {
        w = NewWinsock();
        w->Connect("127.0.0.1", port, true);
    });
    worker.join();
    Fd peer = AcceptWithin(listener.fd);
    ASSERT_GE(peer.fd, 0);
    Recorder ev;
    ev.Attach(*w);

    w->Disconnect();
    EXPECT_EQ(w->State(), sckClosed);
    EXPECT_EQ(w->SocketHandle(), -1);
    EXPECT_EQ(ev.log, std::vector<std::string>{"Disconnect"});
    EXPECT_TRUE(PeerClosed(peer.fd));
}

}  // namespace
}  // namespace tethra::test
