// Property rules, defaults and the late-bound entry.
#include <gtest/gtest.h>

#include "Support.h"

namespace tethra::test {
namespace {

TEST(Properties, FreshObjectHasTheDefaults) {
    auto w = NewWinsock();
    EXPECT_EQ(w->State(), sckClosed);
    // 0 means that there has never been a socket. After a failed connect the handle is -1 instead.
    EXPECT_EQ(w->SocketHandle(), 0);
    EXPECT_EQ(w->Protocol(), sckTCPProtocol);
    EXPECT_EQ(w->TextMode(), tmAnsi);
    EXPECT_EQ(w->LocalPort(), 0);
    EXPECT_EQ(w->RemotePort(), 0);
    EXPECT_EQ(w->RemoteHost(), "");  // no lookup for address 0
    EXPECT_EQ(w->RemoteHostIP(), "");
    EXPECT_TRUE(w->UserData().IsEmpty());
    EXPECT_EQ(w->EventHandler(), nullptr);
}

// One property write and the error number it must raise.
struct WriteCase {
    const char* name;
    bool connected;  // made on a connected TCP object, else on a fresh one
    std::function<void(Winsock&)> write;
    int32_t number;  // 0: accepted
};

TEST(Properties, WritesCheckValueAndState) {
    // 380 refuses a value outside the range and 40006 a write in the wrong state. The state rule
    // holds even when nothing would change: setting TCP on a connected TCP object is refused.
    // TextMode may change while connected.
    const WriteCase cases[] = {
        {"Protocol 2", false, [](Winsock& w) { w.SetProtocol(2); }, 380},
        {"Protocol -1", false, [](Winsock& w) { w.SetProtocol(-1); }, 380},
        {"Protocol UDP", false, [](Winsock& w) { w.SetProtocol(sckUDPProtocol); }, 0},
        {"Protocol while connected", true, [](Winsock& w) { w.SetProtocol(sckTCPProtocol); },
         40006},
        {"TextMode 2", false, [](Winsock& w) { w.SetTextMode(2); }, 380},
        {"TextMode while connected", true, [](Winsock& w) { w.SetTextMode(tmUnicode); }, 0},
        {"LocalPort 40000", false, [](Winsock& w) { w.SetLocalPort(40000); }, 0},
        {"LocalPort 70000", false, [](Winsock& w) { w.SetLocalPort(70000); }, 380},
        {"LocalPort while connected", true, [](Winsock& w) { w.SetLocalPort(1); }, 40006},
        {"RemotePort while connected", true, [](Winsock& w) { w.SetRemotePort(1); }, 40006},
        {"RemoteHost while connected", true, [](Winsock& w) { w.SetRemoteHost("127.0.0.1"); },
         40006},
        {"SendTimeout -1", true, [](Winsock& w) { w.SetSendTimeout(-1); }, 380},
    };
    for (const auto& c : cases) {
        // A new pair for each case, so no write can influence the next. Without Open its client is
        // simply a fresh object.
        ConnectedPair pair;
        std::shared_ptr<Winsock> w = pair.client;
        if (c.connected) {
            ASSERT_TRUE(pair.Open()) << c.name;
        }
        // Read before the write, to show below that a refused write left the protocol alone.
        const auto protocol = w->Protocol();
        auto e = Raised([&] { c.write(*w); });
        // Raised returns Number 0 when nothing was raised, so accepted writes go through the same
        // comparison.
        EXPECT_EQ(e.Number, c.number) << c.name;
        if (c.number != 0) {
            EXPECT_EQ(e.Source, "Winsock") << c.name;
            EXPECT_EQ(w->Protocol(), protocol) << c.name;
        }
        if (c.number == 380) {
            EXPECT_EQ(e.Description, "Invalid property value") << c.name;
        }
    }
}

// Both ports lie above 32767. Read back as signed 16-bit numbers they would be -25536 and -1.
TEST(Properties, PortsReadBackUnsigned) {
    auto w = NewWinsock();
    w->SetLocalPort(40000);
    w->SetRemotePort(65535);
    EXPECT_EQ(w->LocalPort(), 40000);
    EXPECT_EQ(w->RemotePort(), 65535);
}

TEST(Properties, RemoteHostKeepsTheTextAndResolvesIt) {
    auto w = NewWinsock();
    w->SetRemoteHost("127.0.0.1");
    EXPECT_EQ(w->RemoteHost(), "127.0.0.1");
    EXPECT_EQ(w->RemoteHostIP(), "127.0.0.1");
    // The name is resolved to an IPv4 address, while RemoteHost goes on returning the text as it
    // was given.
    w->SetRemoteHost("localhost");
    EXPECT_EQ(w->RemoteHost(), "localhost");
    EXPECT_EQ(w->RemoteHostIP(), "127.0.0.1");
}

TEST(Properties, UdpObjectTakesRemoteAddressInAnyState) {
    auto w = NewWinsock();
    w->SetProtocol(sckUDPProtocol);
    // UDP has no handshake, so the object is connected as soon as the call returns, although
    // nothing listens on that port.
    w->Connect("127.0.0.1", FreePort());
    ASSERT_EQ(w->State(), sckConnected);
    // A connected TCP object would refuse this with 40006. A UDP object may be pointed at another
    // target between datagrams.
    w->SetRemotePort(9);
    w->SetRemoteHost("127.0.0.1");
    EXPECT_EQ(w->RemotePort(), 9);
}

TEST(Properties, UserDataKeepsValuesAndReferences) {
    auto w = NewWinsock();
    w->SetUserData(int32_t(42));
    EXPECT_EQ(w->UserData(), Variant(int32_t(42)));
    auto shared = std::make_shared<int>(7);
    w->SetUserDataRef(ObjectRef(shared));
    // Compares the pointers and not the number 7, so a copy of the object would fail here.
    EXPECT_EQ(w->UserData().As<ObjectRef>().get(), shared.get());
}

TEST(LateBinding, MemberZeroIsRemoteHost) {
    auto w = NewWinsock();
    std::vector<Variant> args{Variant("127.0.0.1")};
    // Id 0 is the member used when a caller names none, so writing and reading it must act on
    // RemoteHost.
    w->Invoke(0, InvokeKind::PropertyPut, args);
    EXPECT_EQ(w->Invoke(0, InvokeKind::PropertyGet, {}), Variant("127.0.0.1"));
    // Names are found whatever their case, and an unknown name gives -1 rather than an error.
    EXPECT_EQ(MemberIdOfName("remotehost"), 0);
    EXPECT_EQ(MemberIdOfName("WindowProc"), idWindowProc);
    EXPECT_EQ(MemberIdOfName("NoSuchMember"), -1);
    // Adding or removing a member changes this count, so the number has to be kept in step with
    // the table.
    EXPECT_EQ(std::size(kMembers), 38u);
}

TEST(LateBinding, WritesToReadOnlyMembersAreRefusedAndChangeNothing) {
    auto fresh = NewWinsock();
    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    const int32_t handle = pair.client->SocketHandle();
    // Both objects are tried because some getters depend on the state. The refusal must be the
    // same for a fresh object and a connected one.
    for (Winsock* w : {fresh.get(), pair.client.get()}) {
        for (int32_t id : {idState, idSocketHandle, idBytesReceived, idRemoteHostIP,
                           idLocalHostName, idLocalIP}) {
            std::vector<Variant> value{Variant(int32_t(0))};
            // On the fresh object a getter that ran would raise 40006 (BytesReceived) instead.
            auto e = Raised([&] { w->Invoke(id, InvokeKind::PropertyPut, value); });
            // 383 must come before the getter or a state check gets a chance to run, so the number
            // is the same for all six members.
            EXPECT_EQ(e.Number, 383) << id;
            EXPECT_EQ(e.Source, "Winsock") << id;
            EXPECT_EQ(e.Description, "Property is read-only") << id;
        }
    }
    EXPECT_EQ(fresh->State(), sckClosed);
    EXPECT_EQ(fresh->SocketHandle(), 0);
    EXPECT_EQ(pair.client->State(), sckConnected);
    // The write carried the value 0. An unchanged handle shows that it never reached the socket.
    EXPECT_EQ(pair.client->SocketHandle(), handle);
    EXPECT_EQ(pair.client->RemoteHostIP(), "127.0.0.1");
}

TEST(LateBinding, CallsByIdWithOmittedArguments) {
    int port = 0;
    Fd listener = PlainListener(&port);
    auto w = NewWinsock();
    std::vector<Variant> put{Variant(std::to_string(port))};  // text converts to a number
    w->Invoke(MemberIdOfName("RemotePort"), InvokeKind::PropertyPut, put);
    std::vector<Variant> host{Variant("127.0.0.1")};
    w->Invoke(idRemoteHost, InvokeKind::PropertyPut, host);
    // An empty Variant counts as an omitted argument, so Connect uses the RemoteHost and
    // RemotePort written above. The true makes it synchronous, and the state can be checked on the
    // next line without pumping.
    std::vector<Variant> connect{Variant(), Variant(), Variant(true)};  // host and port omitted
    w->Invoke(idConnect, InvokeKind::Method, connect);
    EXPECT_EQ(w->Invoke(idState, InvokeKind::PropertyGet, {}), Variant(int32_t(sckConnected)));
    Fd peer = AcceptWithin(listener.fd);

    std::vector<Variant> send{Variant("hi")};
    w->Invoke(idSendData, InvokeKind::Method, send);  // DataLen omitted, queued
    // The bytes are only queued and leave while the loop runs. The predicate therefore reads for
    // at most 10 ms a round and lets RunUntil pump in between.
    ASSERT_TRUE(RunUntil(*w, [&] { return ReadN(peer.fd, 2, 10) == "hi"; }));

    std::vector<Variant> bad{Variant("x")};
    // The object is connected, yet the number is 13, type mismatch: the argument is converted
    // before the property checks its state.
    EXPECT_EQ(Raised([&] { w->Invoke(idRemotePort, InvokeKind::PropertyPut, bad); }).Number, 13);
    std::vector<Variant> good{Variant(int32_t(80))};
    // 80 converts, so this call gets as far as the state check and fails there with 40006.
    EXPECT_EQ(Raised([&] { w->Invoke(idRemotePort, InvokeKind::PropertyPut, good); }).Number,
              40006);
    // An id that belongs to no member gives 438.
    EXPECT_EQ(Raised([&] { w->Invoke(999, InvokeKind::Method, {}); }).Number, 438);
}

}  // namespace
}  // namespace tethra::test
