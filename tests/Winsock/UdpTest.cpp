// Datagrams: a UDP object, connected or only bound, sends to and receives from plain UDP sockets
// and other UDP objects on loopback.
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

std::shared_ptr<Winsock> BoundUdp(int* port) {
    auto w = NewWinsock();
    w->SetProtocol(sckUDPProtocol);
    w->Bind(0, "127.0.0.1");
    *port = PortOf(w->SocketHandle());
    return w;
}

void SendTo(int fd, int port, const std::string& text) {
    auto to = Loopback(port);
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

TEST(Udp, BoundObjectReadsEachDatagramAndNamesItsSender) {
    int port = 0;
    auto w = BoundUdp(&port);
    ASSERT_EQ(w->State(), sckOpen);
    Recorder ev;
    ev.Attach(*w);
    int portA = 0, portB = 0;
    Fd a = PlainUdp(&portA);
    Fd b = PlainUdp(&portB);
    SendTo(a.fd, port, "first");
    ASSERT_TRUE(RunUntil(*w, [&] { return ev.Has("DataArrival(5)"); }));
    SendTo(b.fd, port, "second!");

    // One datagram at a time, each with its own size and sender.
    EXPECT_EQ(w->BytesReceived(), 5);
    EXPECT_EQ(w->PeekDataAsString(), "first");
    EXPECT_EQ(w->RemotePort(), portA);
    EXPECT_EQ(w->GetDataAsString(), "first");
    ASSERT_TRUE(RunUntil(*w, [&] { return ev.Has("DataArrival(7)"); }));
    Variant bytes = ByteArray{};
    w->GetData(bytes, vtByteArray);
    EXPECT_EQ(bytes, Variant(ByteArray{'s', 'e', 'c', 'o', 'n', 'd', '!'}));
    EXPECT_EQ(w->RemoteHostIP(), "127.0.0.1");
    EXPECT_EQ(w->RemotePort(), portB);

    // A reply goes to the sender of the datagram read last.
    Variant reply = std::string("reply");
    w->SendData(reply, -1, true);
    sockaddr_in from{};
    EXPECT_EQ(ReceiveDatagram(b.fd, &from), "reply");
    EXPECT_EQ(ntohs(from.sin_port), port);
    EXPECT_EQ(w->State(), sckOpen);
}

// The echo of the library's README: two bound objects, one answering what the other sends.
TEST(Udp, BoundObjectsEchoDatagrams) {
    int echoPort = 0;
    auto echo = BoundUdp(&echoPort);
    echo->Events().DataArrival = [&](int32_t) {
        Variant data = std::string();
        echo->GetData(data);
        echo->SendData(data, -1, true);
    };
    int clientPort = 0;
    auto client = BoundUdp(&clientPort);
    Recorder ev;
    ev.Attach(*client);
    client->SetRemoteHost("127.0.0.1");
    client->SetRemotePort(echoPort);

    Variant hello = std::string("hello");
    Variant hi = std::string("hi");
    client->SendData(hello);
    client->SendData(hi);
    ASSERT_TRUE(RunUntil(*client, [&] { return ev.Has("DataArrival(5)"); }));
    EXPECT_EQ(client->GetDataAsString(), "hello");
    ASSERT_TRUE(RunUntil(*client, [&] { return ev.Has("DataArrival(2)"); }));
    EXPECT_EQ(client->GetDataAsString(), "hi");
    EXPECT_EQ(client->RemotePort(), echoPort);
    EXPECT_EQ(echo->RemotePort(), clientPort);
}

TEST(Udp, OnlyABoundUdpObjectMovesDataWhileOpen) {
    struct Case {
        const char* name;
        int32_t protocol;
        bool bind;
        int32_t number;  // of SendData, GetData and BytesReceived alike
    };
    const Case cases[] = {
        {"bound UDP", sckUDPProtocol, true, 0},
        {"closed UDP", sckUDPProtocol, false, sckBadState},
        {"bound TCP", sckTCPProtocol, true, sckBadState},
    };
    int port = 0;
    Fd sink = PlainUdp(&port);
    for (const auto& c : cases) {
        auto w = NewWinsock();
        w->SetProtocol(c.protocol);
        w->SetRemoteHost("127.0.0.1");
        w->SetRemotePort(port);
        if (c.bind) w->Bind(0, "127.0.0.1");
        Variant data = std::string("x");
        EXPECT_EQ(Raised([&] { w->SendData(data, -1, true); }).Number, c.number) << c.name;
        EXPECT_EQ(Raised([&] { w->GetData(data); }).Number, c.number) << c.name;
        EXPECT_EQ(Raised([&] { w->BytesReceived(); }).Number, c.number) << c.name;
    }
}

}  // namespace
}  // namespace tethra::test
