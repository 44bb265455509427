// Connections: background and synchronous connect, listening, accepting, closing.
#include <gtest/gtest.h>

#include "Support.h"

namespace tethra::test {
namespace {

TEST(Connection, BackgroundConnectRaisesConnectThenDataArrival) {
    int port = 0;
    Fd listener = PlainListener(&port);
    auto w = NewWinsock();
    Recorder ev;
    ev.Attach(*w);

    w->Connect("127.0.0.1", port);
    // The connect runs in the background, but on loopback it can be finished before Connect
    // returns, so both states are right here.
    EXPECT_TRUE(w->State() == sckConnecting || w->State() == sckConnected);
    EXPECT_EQ(w->RemotePort(), port);
    Fd peer = AcceptWithin(listener.fd);
    ASSERT_GE(peer.fd, 0);
    // Events are delivered while the thread pumps, so the test has to run the loop before it can
    // expect one.
    ASSERT_TRUE(RunUntil(*w, [&] { return ev.Has("Connect"); }));
    EXPECT_EQ(w->State(), sckConnected);

    SendAll(peer.fd, "hello");
    ASSERT_TRUE(RunUntil(*w, [&] { return ev.Has("DataArrival(5)"); }));
    EXPECT_EQ(w->GetDataAsString(), "hello");
    // Data must not be announced before the connection itself, so Connect has to be the first
    // entry.
    EXPECT_EQ(ev.log.front(), "Connect");
}

TEST(Connection, RefusedBackgroundConnectClosesThenRaisesError) {
    auto w = NewWinsock();
    Recorder ev;
    ev.Attach(*w);
    // FreePort closes its listener before it returns, so the connect meets a port where nobody
    // listens and is refused.
    w->Connect("127.0.0.1", FreePort());
    ASSERT_TRUE(RunUntil(*w, [&] { return !ev.log.empty(); }));
    ASSERT_EQ(ev.log, std::vector<std::string>{"Error(10061)"});
    EXPECT_EQ(ev.states[0], sckClosed);  // closed before the event is raised
    EXPECT_EQ(ev.errorText, "Connection refused.");
    // After a failed connect the handle is -1, unlike the 0 of an object that never had a socket.
    EXPECT_EQ(w->SocketHandle(), -1);
}

TEST(Connection, SynchronousRefusedConnectRaisesSystemError) {
    auto w = NewWinsock();
    Recorder ev;
    ev.Attach(*w);
    // The third argument makes Connect wait for the outcome, so the refusal comes back as a raised
    // error from the call itself.
    auto e = Raised([&] { w->Connect("127.0.0.1", FreePort(), true); });
    EXPECT_EQ(e.UNumber(), 0x80070000u + 10061u);
    EXPECT_EQ(e.UNumber(), 0x8007274Du);
    EXPECT_EQ(e.Source, "Winsock");
    EXPECT_EQ(e.Description, "Connection refused.");
    EXPECT_EQ(w->State(), sckClosed);
    // Pumping for a while shows that a failure already raised to the caller is not reported a
    // second time as an Error event.
    RunFor(*w, 50ms);
    EXPECT_TRUE(ev.log.empty());
}

TEST(Connection, SynchronousConnectRaisesNoConnectEvent) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    // Open connects synchronously. The caller learns of the success when Connect returns, so no
    // event may follow while the loop runs.
    RunFor(*pair.client, 50ms);
    EXPECT_FALSE(pair.events.Has("Connect"));
    EXPECT_EQ(pair.client->RemoteHostIP(), "127.0.0.1");
}

TEST(Connection, ConnectWhileConnectedRaisesBadStateAndKeepsConnection) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    // The number is 40006 and not a refusal from port 1: the state is checked before the new
    // address is tried, which is why the old connection survives.
    auto e = Raised([&] { pair.client->Connect("127.0.0.1", 1, true); });
    EXPECT_EQ(e.Number, 40006);
    EXPECT_EQ(e.Description,
              "Wrong protocol or connection state for the requested transaction or request.");
    EXPECT_EQ(pair.client->State(), sckConnected);
    // A byte from the first peer proves that the old socket still works, beyond the state merely
    // saying so.
    SendAll(pair.peer.fd, "x");
    ASSERT_TRUE(RunUntil(*pair.client, [&] { return pair.events.Has("DataArrival(1)"); }));
}

// A listener of the library hands each request to a second object; it keeps listening.
TEST(Connection, ListenerHandsRequestToSecondObject) {
    auto listener = NewWinsock();
    const int port = FreePort();
    listener->SetLocalPort(port);
    listener->Listen();
    ASSERT_EQ(listener->State(), sckListening);

    auto server = NewWinsock();
    Recorder serverEvents;
    serverEvents.Attach(*server);
    // The id passed to the handler is the listener's own socket handle, not a new descriptor.
    // Accept on the other object takes the waiting connection from that socket, and the listener
    // keeps listening.
    listener->Events().ConnectionRequest = [&](int32_t id) {
        EXPECT_EQ(id, listener->SocketHandle());
        server->Accept(id);
    };

    auto client = NewWinsock();
    Recorder clientEvents;
    clientEvents.Attach(*client);
    client->Connect("127.0.0.1", port);
    // Pumping through the client also delivers the events of the server and the listener, because
    // notifications belong to the thread and all three objects live on it.
    ASSERT_TRUE(RunUntil(
        *client, [&] { return clientEvents.Has("Connect") && serverEvents.Has("Connect"); }));
    EXPECT_EQ(server->State(), sckConnected);
    EXPECT_EQ(server->RemoteHostIP(), "127.0.0.1");
    EXPECT_EQ(listener->State(), sckListening);

    Variant hello = std::string("hello");
    client->SendData(hello);
    ASSERT_TRUE(RunUntil(*server, [&] { return serverEvents.Has("DataArrival(5)"); }));
    EXPECT_EQ(server->GetDataAsString(), "hello");

    Variant back = std::string("back");
    server->SendData(back);
    ASSERT_TRUE(RunUntil(*client, [&] { return clientEvents.Has("DataArrival(4)"); }));
    EXPECT_EQ(client->GetDataAsString(), "back");

    // A second client is offered to the listener as well.
    Fd second = PlainConnect(port);
    // The system completes a connection to a listening socket before the program accepts it, so
    // this succeeds without pumping and shows that the port is still open.
    EXPECT_GE(second.fd, 0);
}

TEST(Connection, AcceptOnTheListenerItselfStopsListening) {
    auto w = NewWinsock();
    const int port = FreePort();
    w->SetLocalPort(port);
    w->Listen();
    Recorder ev;
    ev.Attach(*w);
    // Set after Attach, which fills in the ConnectionRequest handler too and would otherwise
    // replace this one. Here the listener accepts on itself, so its listening socket gives way to
    // the connection.
    w->Events().ConnectionRequest = [&](int32_t id) { w->Accept(id); };
    Fd first = PlainConnect(port);
    ASSERT_GE(first.fd, 0);
    ASSERT_TRUE(RunUntil(*w, [&] { return ev.Has("Connect"); }));
    EXPECT_EQ(w->State(), sckConnected);
    EXPECT_LT(PlainConnect(port).fd, 0);  // refused: nobody listens any more
}

TEST(Connection, AcceptRefusesWrongStateProtocolOrForeignSocket) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    // Accept needs an object that is free to take a connection. This one is connected, so even a
    // handle of the library's own is refused with 40006.
    EXPECT_EQ(Raised([&] { pair.client->Accept(pair.client->SocketHandle()); }).Number, 40006);

    auto udp = NewWinsock();
    udp->SetProtocol(sckUDPProtocol);
    // For a UDP object the protocol decides before the id is looked at: 1 is no socket of the
    // library, yet the number is 40006 and not 10038.
    EXPECT_EQ(Raised([&] { udp->Accept(1); }).Number, 40006);

    // A listening socket that is not the library's own is not taken from its owner.
    int port = 0;
    Fd plain = PlainListener(&port);
    auto w = NewWinsock();
    auto e = Raised([&] { w->Accept(plain.fd); });
    // The descriptor is a working listener, but the library did not create it, so it is treated as
    // no socket at all: 10038.
    EXPECT_EQ(e.UNumber(), 0x80070000u + 10038u);
    EXPECT_EQ(w->State(), sckClosed);
}

TEST(Connection, PeerCloseGivesDisconnectInClosedState) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    pair.peer.Close();
    ASSERT_TRUE(RunUntil(*pair.client, [&] { return pair.events.Has("Disconnect"); }));
    // The object is closed before the event is raised, so a handler already sees the final state.
    EXPECT_EQ(pair.events.states.back(), sckClosed);
    EXPECT_EQ(pair.events.Count("Disconnect"), 1);
}

TEST(Connection, DataSentBeforePeerCloseIsDeliveredFirst) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    std::string got;
    // This replaces the recorder's DataArrival handler, while its Disconnect handler stays. The
    // text is appended because a stream may arrive in more than one piece.
    pair.client->Events().DataArrival = [&](int32_t) { got += pair.client->GetDataAsString(); };
    SendAll(pair.peer.fd, "last words");
    // Data and close are both sent before the first pump, so the library has to hand out the bytes
    // before it reports the end.
    pair.peer.Close();
    ASSERT_TRUE(RunUntil(*pair.client, [&] { return pair.events.Has("Disconnect"); }));
    EXPECT_EQ(got, "last words");
}

TEST(Connection, DisconnectDeliversOneEventAndNoneWhenClosed) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    pair.client->Disconnect();
    EXPECT_EQ(pair.client->State(), sckClosed);
    // The second call finds the object closed and must be harmless: no error and no further event,
    // so the count below stays at 1.
    pair.client->Disconnect();
    RunFor(*pair.client, 50ms);
    EXPECT_EQ(pair.events.Count("Disconnect"), 1);
    EXPECT_EQ(ReadN(pair.peer.fd, 1, 500), "");  // the peer sees the end of the stream
}

TEST(Connection, ClosedObjectConnectsAgain) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    pair.client->Disconnect();
    int port = 0;
    Fd listener = PlainListener(&port);
    // The object must have dropped its old socket completely, or the state check would refuse this
    // call with 40006.
    pair.client->Connect("127.0.0.1", port, true);
    EXPECT_EQ(pair.client->State(), sckConnected);
    EXPECT_GE(AcceptWithin(listener.fd).fd, 0);
}

TEST(Connection, BindParsesLocalIpWithoutLookupAndStaysOpenOnFailure) {
    auto w = NewWinsock();
    // Bind takes only dotted quads. "localhost" is not looked up and gives 10049, address not
    // available. The socket exists by then, so the object stays in sckOpen until Disconnect.
    auto e = Raised([&] { w->Bind(0, "localhost"); });
    EXPECT_EQ(e.UNumber(), 0x80070000u + 10049u);
    EXPECT_EQ(e.Source, "Winsock");
    EXPECT_EQ(w->State(), sckOpen);
    w->Disconnect();
    EXPECT_EQ(w->State(), sckClosed);

    auto b = NewWinsock();
    b->Bind(FreePort(), "127.0.0.1");
    EXPECT_EQ(b->State(), sckOpen);
    EXPECT_EQ(b->LocalPort(), 0);  // a port given only to Bind is not reflected
    // Listen also works from sckOpen and goes on with the socket that Bind prepared.
    b->Listen();
    EXPECT_EQ(b->State(), sckListening);
}

TEST(Connection, ListenOnBusyPortClosesAndRaisesAddressInUse) {
    int port = 0;
    Fd busy = PlainListener(&port);
    auto w = NewWinsock();
    w->SetLocalPort(port);
    // The plain listener still holds the port, so binding fails with 10048. Unlike a failed Bind,
    // a failed Listen closes the object again.
    auto e = Raised([&] { w->Listen(); });
    EXPECT_EQ(e.UNumber(), 0x80070000u + 10048u);
    EXPECT_EQ(w->State(), sckClosed);
}

}  // namespace
}  // namespace tethra::test
