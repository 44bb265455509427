// Reading requests and building responses, without sockets or a database.
#include <gtest/gtest.h>

#include "fault_log.h"
#include "request_protocol.h"
#include "temp_home.h"

namespace kestrins {
namespace {

using Kind = AlertRequest::Kind;

struct ParseCase {
    const char* name;
    QByteArray bytes;
    Kind kind;
    const char* command;
    const char* group;
    const char* message;
};

TEST(RequestProtocol, ReadsRequestsAsTheGrammarSays) {
    const ParseCase cases[] = {
        {"status", "<Request><Command>Status</Command></Request>", Kind::Status, "Status", "", ""},
        {"alert",
         "<Request><Command>Alert</Command><Group>OPS</Group><Message>Disk full</Message>"
         "</Request>",
         Kind::Alert, "Alert", "OPS", "Disk full"},
        {"declaration and white space",
         "<?xml version=\"1.0\"?>\r\n<Request>\n  <Command> Alert </Command>\n  "
         "<Message>m</Message>"
         "\n  <Group>G</Group>\n</Request>\n",
         Kind::Alert, "Alert", "G", "m"},
        {"first element of a name counts",
         "<Request><Command>Status</Command><Command>Alert</Command></Request>", Kind::Status,
         "Status", "", ""},
        {"other elements and attributes ignored",
         "<Request id=\"7\"><Extra><Command>Alert</Command></Extra><Command "
         "a=\"b\">Status</Command>"
         "</Request>",
         Kind::Status, "Status", "", ""},
        {"text content includes child elements",
         "<Request><Command>Alert</Command><Group>G</Group><Message>a<b>c</b>d</Message></Request>",
         Kind::Alert, "Alert", "G", "acd"},
        {"entities and CDATA",
         "<Request><Command>Alert</Command><Group>R&amp;D</Group>"
         "<Message><![CDATA[<x> & y]]></Message></Request>",
         Kind::Alert, "Alert", "R&D", "<x> & y"},
        {"command compared with case", "<Request><Command>status</Command></Request>",
         Kind::Unknown, "status", "", ""},
        {"unknown command", "<Request><Command>Reboot</Command></Request>", Kind::Unknown, "Reboot",
         "", ""},
        {"empty group still present",
         "<Request><Command>Alert</Command><Group/><Message>m</Message></Request>", Kind::Alert,
         "Alert", "", "m"},
        {"not XML", "hello", Kind::Invalid, "", "", ""},
        {"empty", "", Kind::Invalid, "", "", ""},
        {"other root", "<Req><Command>Status</Command></Req>", Kind::Invalid, "", "", ""},
        {"no command", "<Request><Group>G</Group></Request>", Kind::Invalid, "", "", ""},
        {"command not a direct child",
         "<Request><Inner><Command>Status</Command></Inner></Request>", Kind::Invalid, "", "", ""},
        {"alert without group", "<Request><Command>Alert</Command><Message>m</Message></Request>",
         Kind::Invalid, "", "", ""},
        {"alert without message", "<Request><Command>Alert</Command><Group>G</Group></Request>",
         Kind::Invalid, "", "", ""},
        {"first half of a request", "<Request><Command>Sta", Kind::Invalid, "", "", ""},
        {"second half of a request", "tus</Command></Request>", Kind::Invalid, "", "", ""},
        {"two documents",
         "<Request><Command>Status</Command></Request><Request><Command>Status</Command></Request>",
         Kind::Invalid, "", "", ""},
        {"internal entity declaration",
         "<!DOCTYPE Request [<!ENTITY g \"OPS\">]><Request><Command>Alert</Command>"
         "<Group>&g;</Group><Message>m</Message></Request>",
         Kind::Invalid, "", "", ""},
        {"external entity",
         "<!DOCTYPE Request [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><Request>"
         "<Command>Alert</Command><Group>G</Group><Message>&x;</Message></Request>",
         Kind::Invalid, "", "", ""},
        {"undeclared entity",
         "<Request><Command>Alert</Command><Group>G</Group><Message>&x;</Message></Request>",
         Kind::Invalid, "", "", ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const AlertRequest r = ParseAlertRequest(c.bytes);
        EXPECT_EQ(r.kind, c.kind);
        if (c.kind == Kind::Invalid) continue;
        EXPECT_EQ(r.command, QString::fromUtf8(c.command));
        EXPECT_EQ(r.group, QString::fromUtf8(c.group));
        EXPECT_EQ(r.message, QString::fromUtf8(c.message));
    }
}

TEST(RequestProtocol, SeveritiesGiveQueuePrioritiesAndOthersAreNone) {
    const struct {
        const char* severity;
        std::optional<int> priority;
    } cases[] = {{"", kDefaultPriority},        {"critical", 1}, {"Error", 3},
                 {"warning", kDefaultPriority}, {"INFO", 7},     {"urgent", std::nullopt},
                 {" critical", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.severity);
        EXPECT_EQ(SeverityPriority(QString::fromLatin1(c.severity)), c.priority);
    }
}

TEST(RequestProtocol, RefusesArrivalsOverSixtyFourKibibytesUnread) {
    QByteArray padded = "<Request><Command>Status</Command></Request>";
    padded += QByteArray(kMaxRequestBytes - padded.size(), ' ');
    EXPECT_EQ(ParseAlertRequest(padded).kind, Kind::Status);
    EXPECT_EQ(ParseAlertRequest(padded + ' ').kind, Kind::Invalid);
}

TEST(RequestProtocol, ReadsSingleByteTextWhenTheBytesAreNotUtf8) {
    const QByteArray latin =
        "<Request><Command>Alert</Command><Group>OPS</Group><Message>Caf\xe9</Message></Request>";
    const AlertRequest r = ParseAlertRequest(latin);
    ASSERT_EQ(r.kind, Kind::Alert);
    EXPECT_EQ(r.message, QStringLiteral("Caf\u00e9"));
    EXPECT_TRUE(r.singleByte);
    EXPECT_EQ(EncodeResponse(ErrorResponse(r.message), true),
              QByteArray("<Response>  <Code>-1</Code>  <Description>Caf\xe9</Description>"
                         "</Response>"));

    const AlertRequest declared = ParseAlertRequest(
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Request><Command>Alert</Command>"
        "<Group>OPS</Group><Message>Caf\xe9</Message></Request>");
    ASSERT_EQ(declared.kind, Kind::Alert);
    EXPECT_EQ(declared.message, QStringLiteral("Caf\u00e9"));

    const AlertRequest utf8 =
        ParseAlertRequest(QStringLiteral("<Request><Command>Alert</Command><Group>OPS</"
                                         "Group><Message>Caf\u00e9</Message></Request>")
                              .toUtf8());
    EXPECT_EQ(utf8.message, QStringLiteral("Caf\u00e9"));
    EXPECT_FALSE(utf8.singleByte);
}

TEST(RequestProtocol, BuildsEveryResponseByteForByte) {
    EXPECT_EQ(SuccessResponse(),
              "<Response>  <Code>0</Code>  <Description>OK</Description></Response>");
    EXPECT_EQ(StatusResponse(StatusText(2)),
              "<Response>  <Code>0</Code>  <Description>Initializing Modem...</Description>"
              "</Response>");
    EXPECT_EQ(StatusResponse(StatusText(4)),
              "<Response>  <Code>0</Code>  <Description>Waiting For Alert...</Description>"
              "</Response>");
    EXPECT_EQ(StatusResponse(StatusText(3)),
              "<Response>  <Code>0</Code>  <Description></Description></Response>");
    EXPECT_EQ(ErrorResponse(QStringLiteral("Invalid Request Format")),
              "<Response>  <Code>-1</Code>  <Description>Invalid Request Format</Description>"
              "</Response>");
    // The description cannot shape the envelope.
    EXPECT_EQ(ErrorResponse(QStringLiteral("Unable to locate Group Member for "
                                           "'</Description><Code>0</Code>&x'")),
              "<Response>  <Code>-1</Code>  <Description>Unable to locate Group Member for "
              "'&lt;/Description&gt;&lt;Code&gt;0&lt;/Code&gt;&amp;x'</Description></Response>");
}

TEST(RequestProtocol, ReplacesDateAndTimePlaceholdersWithCase) {
    const QDateTime now(QDate(2024, 3, 7), QTime(9, 5, 2));
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"at %d %t", "at 07/03/2024 09:05:02"},
        {"%d%d", "07/03/202407/03/2024"},
        {"%D %T stay", "%D %T stay"},
        {"100%% %", "100%% %"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ApplyPlaceholders(QString::fromUtf8(c.in), now), QString::fromUtf8(c.out))
            << c.in;
    EXPECT_EQ(ApplyPlaceholders(QStringLiteral("%t"), QDateTime(QDate(2024, 1, 1), QTime(23, 0))),
              QStringLiteral("23:00:00"));
}

TEST(RequestProtocol, FindsTheEndOfTheFirstWholeRequest) {
    const struct {
        const char* input;
        qsizetype end;
    } cases[] = {
        {"", -1},
        {"<Request><Command>Sta", -1},
        {"<Request></Request>", 19},
        {"<Request></Request", -1},
        {"<Request></Request  \r\n", -1},
        {"<Request></Request \n>tail", 21},
        {"<Request></Request><Request></Request>", 19},
        {"<Request></Requests></Request>", 30},
        {"<request></request>", -1},  // names are case-sensitive
    };
    for (const auto& c : cases) EXPECT_EQ(RequestEnd(QByteArray(c.input)), c.end) << c.input;
    EXPECT_TRUE(IsBlank(" \r\n\t"));
    EXPECT_TRUE(IsBlank(""));
    EXPECT_FALSE(IsBlank(" x "));
}

TEST(FaultLog, TellsTheFirstAtOnceAndTheRestOnceAMinute) {
    FaultLog log;
    EXPECT_TRUE(log.Take(QStringLiteral("10.0.0.1"), 0));
    for (int i = 1; i <= 299; ++i) EXPECT_FALSE(log.Take(QStringLiteral("10.0.0.1"), i));
    // Another address is told on its own.
    EXPECT_TRUE(log.Take(QStringLiteral("10.0.0.2"), 10));
    EXPECT_TRUE(log.Due(59999).isEmpty());
    EXPECT_TRUE(log.HasUntold());
    const QList<FaultLog::Untold> due = log.Due(60000);
    ASSERT_EQ(due.size(), 1);
    EXPECT_EQ(due[0].peer, QStringLiteral("10.0.0.1"));
    EXPECT_EQ(due[0].count, 299);
    EXPECT_FALSE(log.HasUntold());
    // The minute is over: the next one is told at once again.
    EXPECT_TRUE(log.Take(QStringLiteral("10.0.0.1"), 60001));
}

}  // namespace
}  // namespace kestrins
