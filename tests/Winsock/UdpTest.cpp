// Datagrams: a UDP object sends to and receives from a plain UDP socket on loopback.
#include <gtest/gtest.h>

#include "Support.h"

namespace tethra::test {
namespace {

Fd PlainUdp(int* port) {
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto a = Loopback(0);
    ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    *port = PortOf(s.fd);
    return s;
}

std::string ReceiveDatagram(int fd, sockaddr_in* from) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) return "<nothing>";
    char buf[2048];
    socklen_t len = sizeof *from;
    ssize_t r = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(from), &len);
    return r < 0 ? "<error>" : std::string(buf, static_cast<size_t>(r));
}

TEST(Udp, SendsAndReceivesDatagrams) {
    int port = 0;
    Fd peer = PlainUdp(&port);
    auto w = NewWinsock();
    w->SetProtocol(sckUDPProtocol);
    Recorder ev;
    ev.Attach(*w);
    w->Connect("127.0.0.1", port);
    ASSERT_EQ(w->State(), sckConnected);

    Variant ping = std::string("ping");
    w->SendData(ping);
    ASSERT_TRUE(RunUntil(*w, [&] { return ev.Has("SendComplete"); }));
    sockaddr_in from{};
    EXPECT_EQ(ReceiveDatagram(peer.fd, &from), "ping");

    ::sendto(peer.fd, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    ASSERT_TRUE(RunUntil(*w, [&] { return ev.Has("DataArrival(4)"); }));
    EXPECT_EQ(w->GetDataAsString(), "pong");

    // With a RemoteHost text the address is resolved again for every datagram.
    int otherPort = 0;
    Fd other = PlainUdp(&otherPort);
    w->SetRemoteHost("localhost");
    w->SetRemotePort(otherPort);
    Variant again = std::string("again");
    w->SendData(again, -1, true);
    EXPECT_EQ(ReceiveDatagram(other.fd, &from), "again");
}

}  // namespace
}  // namespace tethra::test
