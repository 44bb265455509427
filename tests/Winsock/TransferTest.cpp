// Sending and receiving: queued and blocking sends, reads and peeks, text modes, time-outs.
#include <gtest/gtest.h>

#include "Support.h"
#include "Sys.h"

namespace tethra::test {
namespace {

std::string Hex(const std::string& bytes) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

TEST(Transfer, PartialGetDataLeadsToFurtherDataArrival) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    std::vector<std::string> parts;
    pair.client->Events().DataArrival = [&](int32_t total) {
        pair.events.log.push_back("DataArrival(" + std::to_string(total) + ")");
        parts.push_back(pair.client->GetDataAsString(5));
    };
    SendAll(pair.peer.fd, "hello, world");
    ASSERT_TRUE(RunUntil(*pair.client, [&] { return parts.size() >= 3; }));
    EXPECT_EQ((std::vector<std::string>{"DataArrival(12)", "DataArrival(7)", "DataArrival(2)"}),
              pair.events.log);
    EXPECT_EQ(parts[0] + parts[1] + parts[2], "hello, world");
}

TEST(Transfer, GetTakesBytesAndPeekLeavesThem) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    SendAll(pair.peer.fd, "abcdefghijkl");
    ASSERT_TRUE(RunUntil(*pair.client, [&] { return pair.client->BytesReceived() == 12; }));

    EXPECT_EQ(pair.client->PeekDataAsString(5), "abcde");
    EXPECT_EQ(pair.client->BytesReceived(), 12);
    EXPECT_EQ(pair.client->GetDataAsString(5), "abcde");
    EXPECT_EQ(pair.client->BytesReceived(), 7);

    Variant bytes;  // empty: DataType decides
    pair.client->PeekData(bytes, vtByteArray, 3);
    EXPECT_EQ(bytes.As<ByteArray>(), (ByteArray{'f', 'g', 'h'}));

    uint8_t buffer[4] = {};
    Variant memory = MemoryRef{buffer, sizeof buffer};
    pair.client->GetData(memory, 0, 4);
    EXPECT_EQ(std::string(buffer, buffer + 4), "fghi");

    Variant rest = ByteArray{};
    pair.client->GetData(rest);  // no MaxLen: everything
    EXPECT_EQ(rest.As<ByteArray>(), (ByteArray{'j', 'k', 'l'}));
}

TEST(Transfer, ReadsWithNothingBufferedGiveEmptyValues) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    EXPECT_EQ(pair.client->GetDataAsString(), "");
    Variant bytes = ByteArray{1, 2};
    pair.client->GetData(bytes, vtByteArray);
    EXPECT_TRUE(bytes.As<ByteArray>().empty());
}

struct BadRead {
    const char* name;
    std::function<void(Winsock&)> call;
    int32_t number;
};

TEST(Transfer, BadReadArgumentsAndStatesRaise) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    SendAll(pair.peer.fd, "abc");
    ASSERT_TRUE(RunUntil(*pair.client, [&] { return pair.client->BytesReceived() == 3; }));
    uint8_t small[2];
    const BadRead cases[] = {
        {"negative MaxLen",
         [](Winsock& w) {
             Variant v = std::string();
             w.GetData(v, 0, -1);
         },
         5},
        {"Long without MaxLen",
         [](Winsock& w) {
             Variant v = int32_t(1234);
             w.GetData(v);
         },
         5},
        {"memory without MaxLen",
         [&](Winsock& w) {
             Variant v = MemoryRef{small, 2};
             w.GetData(v);
         },
         5},
        {"MaxLen beyond memory",
         [&](Winsock& w) {
             Variant v = MemoryRef{small, 2};
             w.GetData(v, 0, 3);
         },
         5},
        {"a Double to read into",
         [](Winsock& w) {
             Variant v = 1.5;
             w.PeekData(v);
         },
         5},
    };
    for (const auto& c : cases) {
        auto e = Raised([&] { c.call(*pair.client); });
        EXPECT_EQ(e.Number, c.number) << c.name;
        EXPECT_EQ(e.Source, "Winsock") << c.name;
    }
    EXPECT_EQ(pair.client->BytesReceived(), 3);  // nothing was taken

    auto closed = NewWinsock();
    EXPECT_EQ(Raised([&] { closed->BytesReceived(); }).Number, 40006);
    EXPECT_EQ(Raised([&] { closed->GetDataAsString(); }).Number, 40006);
    Variant text = std::string("x");
    EXPECT_EQ(Raised([&] { closed->SendData(text); }).Number, 40006);
}

TEST(Transfer, QueuedSendReportsProgressAndCompletion) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    Variant first = std::string("hello ");
    Variant second = ByteArray{'w', 'o', 'r', 'l', 'd'};
    pair.client->SendData(first);
    pair.client->SendData(second);
    EXPECT_TRUE(pair.events.log.empty());  // nothing happens before the loop runs
    ASSERT_TRUE(RunUntil(*pair.client, [&] { return pair.events.Count("SendComplete") == 2; }));
    EXPECT_EQ((std::vector<std::string>{"SendProgress(6,0)", "SendComplete", "SendProgress(5,0)",
                                        "SendComplete"}),
              pair.events.log);
    EXPECT_EQ(ReadN(pair.peer.fd, 11), "hello world");
}

TEST(Transfer, QueuedEmptyTextSendsNothingButReportsCompletion) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    Variant empty = std::string();
    pair.client->SendData(empty);
    ASSERT_TRUE(RunUntil(*pair.client, [&] { return pair.events.Has("SendComplete"); }));
    EXPECT_EQ((std::vector<std::string>{"SendProgress(0,0)", "SendComplete"}), pair.events.log);
    EXPECT_EQ(ReadN(pair.peer.fd, 1, 100), "");
}

TEST(Transfer, SendFromHandlerIsSentBySameDrain) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    bool again = true;
    pair.client->Events().SendComplete = [&] {
        if (!std::exchange(again, false)) return;
        Variant more = std::string("B");
        pair.client->SendData(more);
    };
    Variant first = std::string("A");
    pair.client->SendData(first);
    EXPECT_EQ(ReadN(pair.peer.fd, 2, 100), "");
    ASSERT_TRUE(RunUntil(*pair.client, [&] { return !again; }));
    RunFor(*pair.client, 20ms);
    EXPECT_EQ(ReadN(pair.peer.fd, 2), "AB");
}

// A blocking send larger than the socket buffers pends; the host pump keeps the peer reading.
TEST(Transfer, SynchronousSendPumpsHostAndReportsEachStep) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    const std::string big(8 << 20, 'x');
    std::string received;
    pair.client->SetHostPump([&] {
        char buf[65536];
        ssize_t r;
        while ((r = ::recv(pair.peer.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            received.append(buf, static_cast<size_t>(r));
    });
    int progress = 0;
    int32_t lastSent = 0, lastRemaining = -1;
    pair.client->Events().SendProgress = [&](int32_t sent, int32_t remaining) {
        ++progress;
        EXPECT_GT(sent, lastSent);
        EXPECT_EQ(sent + remaining, static_cast<int32_t>(big.size()));
        lastSent = sent;
        lastRemaining = remaining;
    };
    bool complete = false;
    pair.client->Events().SendComplete = [&] { complete = true; };
    Variant data = big;
    pair.client->SendData(data, -1, true);
    pair.client->SetHostPump(nullptr);
    EXPECT_TRUE(complete);
    EXPECT_GT(progress, 1);
    EXPECT_EQ(lastRemaining, 0);
    received += ReadN(pair.peer.fd, big.size() - received.size());
    EXPECT_EQ(received.size(), big.size());
}

TEST(Transfer, SynchronousSendEndsWithErrorWhenClosedMeanwhile) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    pair.client->SetHostPump([&] { pair.client->Disconnect(); });
    Variant data = std::string(16 << 20, 'x');
    auto e = Raised([&] { pair.client->SendData(data, -1, true); });
    pair.client->SetHostPump(nullptr);
    EXPECT_EQ(e.UNumber(), 0x80070000u + 10053u);
    EXPECT_EQ(e.Description.rfind("Could not send data.\r\n", 0), 0u) << e.Description;
}

TEST(Transfer, SendTimeoutEndsABlockedSend) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    pair.client->SetSendTimeout(200);
    Variant data = std::string(32 << 20, 'x');
    const auto start = std::chrono::steady_clock::now();
    auto e = Raised([&] { pair.client->SendData(data, -1, true); });
    EXPECT_EQ(e.UNumber(), 0x80070000u + 10060u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(pair.client->State(), sckConnected);  // the socket stays as it was
}

struct TextCase {
    TextModes mode;
    std::string text;
    std::string wire;  // hex
};

TEST(Transfer, TextModesDecideTheBytesOnTheWire) {
    const TextCase cases[] = {
        {tmAnsi, "abc", "61 62 63"},
        {tmUnicode, "abc", "61 00 62 00 63 00"},
        {tmUnicode, "\xC3\xA9\xE2\x82\xAC", "E9 00 AC 20"},  // é €
        {tmUnicode, "\xF0\x9F\x98\x80", "3D D8 00 DE"},      // one surrogate pair
        {tmAnsi, "\xC3\xA9", "C3 A9"},                       // bytes as they are
    };
    for (const auto& c : cases) {
        ConnectedPair pair;
        ASSERT_TRUE(pair.Open());
        pair.client->SetTextMode(c.mode);
        Variant v = c.text;
        pair.client->SendData(v, -1, true);
        const size_t n = (c.wire.size() + 1) / 3;
        std::string wire = ReadN(pair.peer.fd, n);
        EXPECT_EQ(Hex(wire), c.wire) << c.text;

        SendAll(pair.peer.fd, wire);  // and back again
        ASSERT_TRUE(RunUntil(
            *pair.client, [&] { return pair.client->BytesReceived() == static_cast<int32_t>(n); }));
        EXPECT_EQ(pair.client->GetDataAsString(), c.text);
    }
}

TEST(Transfer, SendRejectsDataOfOtherTypes) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    Variant dbl = 2.5;
    EXPECT_EQ(Raised([&] { pair.client->SendData(dbl); }).Number, 13);
    Variant empty;
    EXPECT_EQ(Raised([&] { pair.client->SendData(empty); }).Number, 13);
    uint8_t buf[3] = {'a', 'b', 'c'};
    Variant tooLong = MemoryRef{buf, 3};
    EXPECT_EQ(Raised([&] { pair.client->SendData(tooLong, 4); }).Number, 5);
    Variant two = MemoryRef{buf, 3};
    pair.client->SendData(two, 2, true);
    EXPECT_EQ(ReadN(pair.peer.fd, 2), "ab");
}

TEST(Transfer, TimeoutPropertiesFollowTheSocket) {
    auto w = NewWinsock();
    EXPECT_EQ(w->ReceiveTimeout(), 0);
    EXPECT_EQ(Raised([&] { w->SetReceiveTimeout(100); }).Number, 40006);

    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    EXPECT_EQ(pair.client->ReceiveTimeout(), 0);
    EXPECT_EQ(Raised([&] { pair.client->SetReceiveTimeout(-1); }).Number, 380);
    pair.client->SetReceiveTimeout(1500);
    pair.client->SetSendTimeout(2000);
    EXPECT_EQ(pair.client->ReceiveTimeout(), 1500);
    EXPECT_EQ(pair.client->SendTimeout(), 2000);
}

// Every system call goes through one table; interrupted and would-block calls are retried or
// waited for, never reported.
struct FaultInjection : ::testing::Test {
    static inline int sendFaults = 0;
    static inline int recvFaults = 0;
    void TearDown() override { sys::Reset(); }
};

TEST_F(FaultInjection, InterruptedAndWouldBlockCallsAreRetried) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    sendFaults = 2;
    recvFaults = 2;
    sys::Calls().send = [](int fd, const void* b, size_t n, int f) -> ssize_t {
        if (sendFaults > 0) {
            errno = (sendFaults-- == 2) ? EINTR : EAGAIN;
            return -1;
        }
        return ::send(fd, b, n, f);
    };
    sys::Calls().recv = [](int fd, void* b, size_t n, int f) -> ssize_t {
        if (recvFaults > 0 && !(f & MSG_PEEK)) {
            errno = (recvFaults-- == 2) ? EINTR : EAGAIN;
            return -1;
        }
        return ::recv(fd, b, n, f);
    };
    Variant v = std::string("ping");
    pair.client->SendData(v, -1, true);
    EXPECT_EQ(sendFaults, 0);
    EXPECT_EQ(ReadN(pair.peer.fd, 4), "ping");

    SendAll(pair.peer.fd, "pong");
    ASSERT_TRUE(RunUntil(*pair.client, [&] { return pair.client->BytesReceived() == 4; }));
    EXPECT_EQ(pair.client->GetDataAsString(), "pong");
    EXPECT_EQ(recvFaults, 0);
}

TEST_F(FaultInjection, FailedSendReportsItsErrorWithTheSentence) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.Open());
    sys::Calls().send = [](int, const void*, size_t, int) -> ssize_t {
        errno = ECONNRESET;
        return -1;
    };
    Variant v = std::string("x");
    auto e = Raised([&] { pair.client->SendData(v, -1, true); });
    EXPECT_EQ(e.UNumber(), 0x80070000u + 10054u);
    EXPECT_EQ(e.Description, "Could not send data.\r\nConnection reset by peer.");

    // A queued send that fails reaches the host as an Error event; the block stays queued.
    pair.client->SendData(v);
    ASSERT_TRUE(RunUntil(*pair.client, [&] {
        return pair.events.Has("Error(" + std::to_string(static_cast<int32_t>(0x80072746u)) + ")");
    }));
    sys::Reset();
    pair.client->SendData(v);  // asks for write again: the queue is drained
    ASSERT_TRUE(RunUntil(*pair.client, [&] { return pair.events.Count("SendComplete") == 2; }));
    EXPECT_EQ(ReadN(pair.peer.fd, 2), "xx");
}

}  // namespace
}  // namespace tethra::test
