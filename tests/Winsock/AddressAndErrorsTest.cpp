// Address helpers, error numbering and texts.
#include <gtest/gtest.h>

#include "Address.h"
#include "Errors.h"
#include "Support.h"
#include "Sys.h"

namespace tethra::test {
namespace {

TEST(Address, DottedQuadsAreParsedNotLookedUp) {
    struct Case {
        const char* text;
        bool quad;
    } cases[] = {
        {"127.0.0.1", true}, {"1.2.3.4", true},    {" 10.0.0.255 ", true}, {"256.1.1.1", false},
        {"1.2.3", false},    {"1.2.3.4.5", false}, {"a.b.c.d", false},     {"1..2.3", false},
        {"", false},         {"1.2.3.4.", true},  // the empty field after a final dot is dropped
    };
    for (const auto& c : cases) EXPECT_EQ(IsDottedQuad(c.text), c.quad) << c.text;
    EXPECT_EQ(IpToString(ResolveAddress("1.2.3.4")), "1.2.3.4");
    EXPECT_EQ(IpToString(0), "");
}

TEST(Address, SplitTextKeepsLeadingAndDropsTrailingEmptyField) {
    // The blanks are trimmed first, so " .a.b. " becomes ".a.b.". Splitting gives "", "a", "b", ""
    // and only the last empty field goes.
    EXPECT_EQ(SplitText(" .a.b. ", '.'), (std::vector<std::string>{"", "a", "b"}));
    EXPECT_TRUE(SplitText("   ", '.').empty());
}

TEST(Address, FailedLookupRaisesWithResolverSource) {
    // The replacement stays in force until sys::Reset() below, so the checks in between must not
    // leave the test early. It also makes the result independent of the machine's resolver.
    sys::Calls().getaddrinfo = [](const char*, const char*, const addrinfo*, addrinfo**) {
        return EAI_NONAME;
    };
    auto w = NewWinsock();
    auto e = Raised([&] { w->SetRemoteHost("no-such-host.invalid"); });
    // EAI_NONAME becomes 11001 (0x2AF9), which added to 0x80070000 gives 0x80072AF9.
    EXPECT_EQ(e.UNumber(), 0x80070000u + 11001u);
    EXPECT_EQ(e.Source, "modWinsock");
    EXPECT_EQ(w->RemoteHost(), "");  // nothing changed

    auto c = Raised([&] { w->Connect("no-such-host.invalid", 80); });
    EXPECT_EQ(c.UNumber(), 0x80070000u + 11001u);
    EXPECT_EQ(c.Source, "Winsock");  // raised again by Connect
    EXPECT_EQ(w->State(), sckClosed);
    sys::Reset();
}

TEST(Errors, ErrnoMapsToWindowsSocketsNumbers) {
    struct Case {
        int err;
        int wsa;
    } cases[] = {{ECONNREFUSED, 10061},  {EADDRINUSE, 10048},  {ECONNRESET, 10054},
                 {ETIMEDOUT, 10060},     {EWOULDBLOCK, 10035}, {ENOTCONN, 10057},
                 {EADDRNOTAVAIL, 10049}, {EHOSTUNREACH, 10065}};
    for (const auto& c : cases) EXPECT_EQ(WsaFromErrno(c.err), c.wsa) << c.err;
    EXPECT_EQ(WsaFromGai(EAI_NONAME, 0), 11001);
    EXPECT_EQ(WsaFromGai(EAI_AGAIN, 0), 11002);
}

TEST(Errors, SystemTextIsNormalisedAndSameForBothNumberings) {
    // The low 16 bits of 0x8007274D are 0x274D = 10061, so the full number and the bare one lead
    // to the same text.
    EXPECT_EQ(SystemErrorText(0x8007274D), "Connection refused.");
    EXPECT_EQ(SystemErrorText(10061), SystemErrorText(0x8007274D));
    EXPECT_EQ(SystemErrorText(11001).back(), '.');
}

TEST(Errors, RaisedErrorsComposeNumberSourceAndDescription) {
    // The caller's text is trimmed and gets a full stop, then the system's text for 10061 follows
    // after the default separator, a line break.
    auto api = Raised([] { RaiseApiError(10061, "Winsock", "  Could not send data  "); });
    EXPECT_EQ(api.UNumber(), 0x8007274Du);
    EXPECT_EQ(api.Description, "Could not send data.\r\nConnection refused.");

    // An empty source falls back to "Tethra", and the last argument replaces the line break as
    // separator. The text already ends in a full stop, so no second one is added.
    auto noSource = Raised([] { RaiseSystemError(10060, "", "Wait event(s) failed.", " "); });
    EXPECT_EQ(noSource.Source, "Tethra");
    EXPECT_EQ(noSource.Description, "Wait event(s) failed. Connection timed out.");

    // A number with a fixed text ignores the caller's. 12345 has none and keeps "own text", while
    // 5 without a text gets its standard one.
    auto fixed = Raised([] { RaiseSocketError(40050, "ignored"); });
    EXPECT_EQ(fixed.Description,
              "The installed version of Winsock is unsupported. Install Sockets version 2.0 or "
              "above.");
    EXPECT_EQ(Raised([] { RaiseSocketError(12345, "own text"); }).Description, "own text");
    EXPECT_EQ(Raised([] { RaiseSocketError(5); }).Description,
              "Invalid procedure call or argument");
}

}  // namespace
}  // namespace tethra::test
