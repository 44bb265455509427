// Event delivery: the event-handler path, failing handlers, and a host that runs its own loop.
#include <gtest/gtest.h>

#include "Support.h"

namespace tethra::test {
namespace {

// Writes the calls down in the same text form as Recorder, so that the two ways of delivery can be
// compared. It keeps the object passed in last as caller.
struct Sink : clsWinsockEvents {
    std::vector<std::string> calls;
    Winsock* caller = nullptr;
    void Note(Winsock& c, std::string s) {
        caller = &c;
        calls.push_back(std::move(s));
    }
    void Connect(Winsock& c) override { Note(c, "Connect"); }
    void Disconnect(Winsock& c) override { Note(c, "Disconnect"); }
    void DataArrival(Winsock& c, int32_t n) override {
        Note(c, "DataArrival(" + std::to_string(n) + ")");
        // Takes the bytes out at once. Data left unread would be announced again and add further
        // entries to calls.
        c.GetDataAsString();
    }
    void Error(Winsock& c, int32_t n, const std::string&) override {
        Note(c, "Error(" + std::to_string(n) + ")");
    }
    void SendProgress(Winsock& c, int32_t s, int32_t r) override {
        Note(c, "SendProgress(" + std::to_string(s) + "," + std::to_string(r) + ")");
    }
    void SendComplete(Winsock& c) override { Note(c, "SendComplete"); }
};

TEST(Events, EventHandlerGetsEveryEventWithTheObjectAsCaller) {
    int port = 0;
    Fd listener = PlainListener(&port);
    auto w = NewWinsock();
    Recorder raised;
    raised.Attach(*w);
    auto sink = std::make_shared<Sink>();
    // From here on the handler object receives the events in place of the functions that the
    // recorder attached. raised must therefore stay empty although it is connected too.
    w->SetEventHandler(sink);
    EXPECT_EQ(w->EventHandler(), sink);

    w->Connect("127.0.0.1", port);
    Fd peer = AcceptWithin(listener.fd);
    ASSERT_TRUE(RunUntil(*w, [&] { return !sink->calls.empty(); }));
    Variant v = std::string("ab");
    w->SendData(v);
    SendAll(peer.fd, "xyz");
    // Four calls are expected: Connect, SendProgress, SendComplete and DataArrival. Sending and
    // receiving are independent, so their order is open and the checks below search the list.
    ASSERT_TRUE(RunUntil(*w, [&] { return sink->calls.size() >= 4; }));
    peer.Close();
    ASSERT_TRUE(RunUntil(*w, [&] { return sink->calls.back() == "Disconnect"; }));

    EXPECT_EQ(sink->calls.front(), "Connect");
    // "ab" goes out in one piece: 2 bytes sent, 0 remaining.
    EXPECT_NE(std::find(sink->calls.begin(), sink->calls.end(), "SendProgress(2,0)"),
              sink->calls.end());
    EXPECT_NE(std::find(sink->calls.begin(), sink->calls.end(), "DataArrival(3)"),
              sink->calls.end());
    EXPECT_EQ(sink->caller, w.get());
    EXPECT_TRUE(raised.log.empty());  // nothing went through the event connection
}

TEST(Events, FailingHandlerDoesNotStopTheLibrary) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    int calls = 0;
    pair.client->Events().DataArrival = [&](int32_t) {
        // The first call throws before it has read anything. The library has to catch that, and
        // because "abc" is still unread it raises DataArrival again, which makes calls 2.
        if (++calls == 1) throw std::runtime_error("host failure");
        pair.client->GetDataAsString();
    };
    SendAll(pair.peer.fd, "abc");
    ASSERT_TRUE(RunUntil(*pair.client, [&] { return calls == 2; }));
    EXPECT_EQ(pair.client->State(), sckConnected);
}

// A host with its own loop watches NotificationFd and calls DoEvents when it is readable.
TEST(Events, NotificationFdSignalsWaitingNotifications) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    // Clears what connecting may have left behind, so that the poll below starts from a quiet
    // descriptor.
    pair.client->DoEvents();
    pollfd p{pair.client->NotificationFd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 50), 0);  // nothing waits

    SendAll(pair.peer.fd, "data");
    // Waits up to 3 seconds but returns as soon as the descriptor is readable. Nothing has been
    // delivered yet; that is left to DoEvents.
    EXPECT_EQ(::poll(&p, 1, 3000), 1);
    pair.client->DoEvents();
    EXPECT_TRUE(pair.events.Has("DataArrival(4)"));
    // The recorder notes the event without reading, so the data is still there. It has to be read
    // before the descriptor can become quiet.
    pair.client->GetDataAsString();
    pair.client->DoEvents();
    EXPECT_EQ(::poll(&p, 1, 50), 0);  // quiet again once the data is read
}

TEST(Events, ObjectReleasedInsideItsOwnHandlerEndsCleanly) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    // A second reference beside pair.client. Both are dropped in the handler, so the object's life
    // ends in the middle of its own event.
    std::shared_ptr<Winsock> keep = pair.client;
    Winsock* raw = keep.get();
    bool ran = false;
    raw->Events().DataArrival = [&](int32_t) {
        ran = true;
        pair.client.reset();
        // Must stay the last statement: the handler is stored in the object's own events and may
        // go with it.
        keep.reset();  // the last reference goes while the notification runs
    };
    SendAll(pair.peer.fd, "x");
    // The pump needs a living object after the handler returns. This one serves the same thread,
    // so it delivers the notifications of the first as well.
    auto other = NewWinsock();
    ASSERT_TRUE(RunUntil(*other, [&] { return ran; }));
    EXPECT_EQ(ReadN(pair.peer.fd, 1, 1000), "");  // the connection was closed
}

}  // namespace
}  // namespace tethra::test
