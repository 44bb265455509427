// The request handler on a real database, and the listener with real TCP clients.
#include <QHostAddress>
#include <QXmlStreamReader>

#include "core_fixture.h"
#include "loopback_client.h"
#include "pdu.h"
#include "request_protocol.h"

namespace kestrins::test {
namespace {

// Hands requests straight to the server's handler, without a socket, and compares complete answers
// with the envelopes built by Error and Ok. Tests that need the listener start it themselves.
class RequestTest : public CoreTest {
  protected:
    QString Answer(const QByteArray& request) {
        return QString::fromUtf8(server->AnswerRequest(request));
    }
    // The text goes into the envelope as it stands, so callers must pass it already escaped.
    static QString Error(const QString& text) {
        return QStringLiteral("<Response>  <Code>-1</Code>  <Description>") + text +
               QStringLiteral("</Description></Response>");
    }
    static QString Ok() {
        return QStringLiteral(
            "<Response>  <Code>0</Code>  <Description>OK</Description></Response>");
    }
    // The sum over the four tables an alert writes to. A stored alert whose first member has a
    // phone number adds four, one row in each; an unchanged sum shows that a refused or failed
    // alert left nothing behind.
    static int AlertRows() {
        return Count(QStringLiteral("tbalert")) + Count(QStringLiteral("tbalertlvl")) +
               Count(QStringLiteral("tbalertnew")) + Count(QStringLiteral("tboutqueue"));
    }
};

TEST_F(RequestTest, AnswersEachRequestAndLogsEveryError) {
    // OPS has to exist, so that the request without a message fails for its missing message and
    // not for an unknown group.
    AddMember(QStringLiteral("OPS"), 1, QStringLiteral("+447700900001"));
    // AlertXml puts its arguments into the XML unescaped. The group written a&amp;b&lt;c is thus
    // the text a&b<c, and it must come back escaped once, not twice.
    const struct {
        const char* name;
        QByteArray request;
        QString response;
    } cases[] = {
        {"malformed", "<Request><Command>Alert", Error(QStringLiteral("Invalid Request Format"))},
        {"no command", "<Request/>", Error(QStringLiteral("Invalid Request Format"))},
        {"alert without message", "<Request><Command>Alert</Command><Group>OPS</Group></Request>",
         Error(QStringLiteral("Invalid Request Format"))},
        {"unknown group", AlertXml(QStringLiteral("NOBODY"), QStringLiteral("m")),
         Error(QStringLiteral("Unable to locate Group Member for 'NOBODY'"))},
        {"unknown group with markup", AlertXml(QStringLiteral("a&amp;b&lt;c"), QStringLiteral("m")),
         Error(QStringLiteral("Unable to locate Group Member for 'a&amp;b&lt;c'"))},
        {"unknown command", "<Request><Command>Purge</Command></Request>",
         Error(QStringLiteral("Unknown Command 'Purge'"))},
        {"too large", QByteArray(kMaxRequestBytes + 1, 'x'),
         Error(QStringLiteral("Invalid Request Format"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Switching capture on again empties the list, which is why exactly one event can be
        // expected for each case.
        SetEventLogCapture(true);
        EXPECT_EQ(Answer(c.request), c.response);
        // The log holds the plain text, the response its escaped form.
        ASSERT_EQ(CapturedEvents().size(), 1);
        // The ampersand is replaced first; the other way round, the one in a fresh &lt; would be
        // escaped again.
        EXPECT_TRUE(c.response.contains(
            CapturedEvents().first().replace('&', "&amp;").replace('<', "&lt;")));
    }
    EXPECT_EQ(AlertRows(), 0);
}

// The '<' at the end of each expected text shows that the description stops there. A status
// request that succeeds adds nothing to the event log.
TEST_F(RequestTest, StatusFollowsTheModemState) {
    const QByteArray status = "<Request><Command>Status</Command></Request>";
    server->ModemState = 2;
    EXPECT_TRUE(Answer(status).contains(QStringLiteral("<Description>Initializing Modem...<")));
    server->ModemState = 4;
    EXPECT_TRUE(Answer(status).contains(QStringLiteral("<Description>Waiting For Alert...<")));
    EXPECT_TRUE(CapturedEvents().isEmpty());
}

// Follows one alert through its four tables. The group is sent in lower case and must still find
// the members of O'Brien's, and its quotes and those in the message must pass through the SQL
// unharmed.
TEST_F(RequestTest, AlertWritesOneRowPerTableWithOneResponseCode) {
    AddMember(QStringLiteral("O'Brien's"), 1, QStringLiteral("+447700900001"));
    AddMember(QStringLiteral("O'Brien's"), 2, QStringLiteral("+447700900002"));
    // The server fills in the time somewhere between this reading and the one taken afterwards.
    // The second may change in between, so the text may match either.
    const QDateTime before = Clock::Now();
    ASSERT_EQ(
        Answer(AlertXml(QStringLiteral("o'brien's"), QStringLiteral("It's down since %d %t; %D"))),
        Ok());
    // Raised so that the sending side looks in the queue; an alert that fails leaves it down.
    EXPECT_TRUE(server->OutgoingPending);

    // Rows joins the named columns with '|', and section counts from 0, so the message text is
    // section 2 here.
    const QStringList alert = Rows(QStringLiteral("select * from tbalert"),
                                   {"alr_code", "grp_code", "msg_text", "usr_lvl"});
    ASSERT_EQ(alert.size(), 1);
    const QString text = alert[0].section('|', 2, 2);
    // arg replaces numbered markers such as %1 and %2, so the %D stays in the expected text, just
    // as the server must leave it.
    const QString expected1 = QStringLiteral("It's down since %1 %2; %D")
                                  .arg(before.toString("dd/MM/yyyy"), before.toString("HH:mm:ss"));
    const QDateTime after = Clock::Now();
    const QString expected2 = QStringLiteral("It's down since %1 %2; %D")
                                  .arg(after.toString("dd/MM/yyyy"), after.toString("HH:mm:ss"));
    EXPECT_TRUE(text == expected1 || text == expected2) << text.toStdString();
    EXPECT_EQ(alert[0].section('|', 1, 1), QStringLiteral("o'brien's"));
    EXPECT_EQ(alert[0].section('|', 3, 3), QStringLiteral("1"));
    const QString alertCode = alert[0].section('|', 0, 0);

    const QStringList level = Rows(QStringLiteral("select * from tbalertlvl"),
                                   {"rsp_code", "alr_code", "usr_lvl", "lvl_sts", "lvl_out_date"});
    ASSERT_EQ(level.size(), 1);
    const QString code = level[0].section('|', 0, 0);
    EXPECT_EQ(level[0].section('|', 1, 2), alertCode + QStringLiteral("|1"));
    // No status yet: the level is waiting for its reply.
    EXPECT_EQ(level[0].section('|', 3, 3), QString());
    EXPECT_FALSE(level[0].section('|', 4, 4).isEmpty());

    // The row of the open alert must carry the same response code, alert code and text as the two
    // rows read before; replies are matched against it.
    EXPECT_EQ(Rows(QStringLiteral("select * from tbalertnew"),
                   {"rsp_code", "alr_code", "grp_code", "msg_text", "usr_lvl"}),
              QStringList{code + '|' + alertCode + QStringLiteral("|o'brien's|") + text +
                          QStringLiteral("|1")});

    const QStringList queued =
        Rows(QStringLiteral("select * from tboutqueue"), {"msgno", "msgcontent", "msgtype"});
    // Only the member at level 1 is written to now. The second number enters the queue when the
    // alert escalates.
    ASSERT_EQ(queued.size(), 1);
    EXPECT_EQ(queued[0].section('|', 0, 0), QStringLiteral("+447700900001"));
    // The queue holds packed septets, so the content is unpacked before comparing. The code stands
    // in front of the text so that the member can send it back.
    EXPECT_EQ(UnpackSeptets(queued[0].section('|', 1, 1)),
              QStringLiteral("Code:") + code + QStringLiteral("..") + text);
    EXPECT_EQ(queued[0].section('|', 2, 2), QStringLiteral("1"));
}

TEST_F(RequestTest, FailedInsertLeavesNothingOfTheAlert) {
    AddMember(QStringLiteral("OPS"), 1, QStringLiteral("+447700900001"));
    // The next alert code and the next outgoing code are already taken.
    ASSERT_NO_THROW(ExecuteSql(QStringLiteral("insert into tbalert (alr_code) values (1)")));
    const QString first = Answer(AlertXml(QStringLiteral("OPS"), QStringLiteral("m")));
    // The engine's own description follows the line break, which is written as character
    // references so that the answer stays one line.
    const QString head = QStringLiteral(
        "<Response>  <Code>-1</Code>  <Description>Unable add alert event to database.&#13;&#10;");
    EXPECT_TRUE(first.startsWith(head)) << first.toStdString();
    EXPECT_FALSE(first.contains(QLatin1Char('\n')));
    EXPECT_TRUE(first.endsWith(QStringLiteral("</Description></Response>")));
    EXPECT_GT(first.size(), head.size() + 25);
    EXPECT_EQ(AlertRows(), 1);

    ASSERT_NO_THROW(
        ExecuteSql(QStringLiteral("insert into tboutqueue (msgcode) values (500000001)")));
    EXPECT_EQ(Answer(AlertXml(QStringLiteral("OPS"), QStringLiteral("m"))),
              Error(QStringLiteral("Unable add alert event to database")));
    EXPECT_EQ(AlertRows(), 2);
    EXPECT_FALSE(server->OutgoingPending);
}

// A client of the real listener, from 127.0.0.1 unless it says otherwise.
using Client = LoopbackConnection;
const QHostAddress kListener(QHostAddress::LocalHost);
const QHostAddress kOtherLoopback(QStringLiteral("127.0.0.2"));

const QByteArray kStatus = "<Request><Command>Status</Command></Request>";

// Ten clients connected, one in each slot.
// Ten clients of this machine, which may take every slot.
void FillEverySlot(KestrinServer& server, std::vector<std::unique_ptr<Client>>& clients) {
    // Each client is connected before the next one starts, so client i holds slot i + 1. The tests
    // rely on this when they check LastConnectionSlot.
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<Client>(server.ListenerPort()));
        ASSERT_TRUE(clients.back()->Connected());
    }
    // The system can complete a connection before the listener has taken it up, so the server's
    // own count is awaited as well.
    ASSERT_TRUE(WaitUntil([&] { return server.OpenConnectionCount() == 10; }));
}

TEST_F(RequestTest, ListenerAdmitsThisMachineAndListedAddressesOnly) {
    server->StartListener(0);
    const quint16 port = server->ListenerPort();
    ASSERT_NE(port, 0);

    Client local(port);
    ASSERT_TRUE(local.Connected());
    local.socket.write(kStatus);
    ASSERT_TRUE(WaitUntil([&] { return local.received.contains("</Response>"); }));
    EXPECT_TRUE(local.received.contains("Waiting For Alert..."));

    // 127.0.0.2 is not this connection's local address: it needs its row.
    Client stranger(port, kListener, kOtherLoopback);
    stranger.socket.write(kStatus);
    ASSERT_TRUE(WaitUntil([&] { return stranger.closed; }));
    EXPECT_TRUE(stranger.received.isEmpty());
    EXPECT_EQ(server->OpenConnectionCount(), 1);

    ASSERT_NO_THROW(ExecuteSql(
        QStringLiteral("insert into tbIPAllowed (IP11,IP21,IP31,IP41) values (127,0,0,2)")));
    Client listed(port, kListener, kOtherLoopback);
    ASSERT_TRUE(listed.Connected());
    listed.socket.write(kStatus);
    ASSERT_TRUE(WaitUntil([&] { return listed.received.contains("</Response>"); }));
    EXPECT_FALSE(listed.closed);
}

// The answers that have arrived on `client`, in order.
QList<QByteArray> Answers(const Client& client) {
    QList<QByteArray> answers;
    for (const QByteArray& part : client.received.split('\n'))
        for (qsizetype at = 0, end; (end = part.indexOf("</Response>", at)) >= 0; at = end + 11)
            answers << part.mid(at, end + 11 - at);
    return answers;
}

TEST_F(RequestTest, ARequestEndsWithItsEndTagWhateverTheArrivalsAre) {
    server->StartListener(0);
    const QByteArray status = Ok().replace("OK", "Waiting For Alert...").toUtf8();
    const QByteArray unknown = Error(QStringLiteral("Unknown Command 'Purge'")).toUtf8();
    const QByteArray invalid = Error(QStringLiteral("Invalid Request Format")).toUtf8();

    // In two pieces, the second well after the first.
    Client split(server->ListenerPort());
    ASSERT_TRUE(split.Connected());
    split.Send(kStatus.left(20));
    WaitUntil([] { return false; }, 200);
    split.Send(kStatus.mid(20) + "\r\n");
    ASSERT_TRUE(WaitUntil([&] { return split.Answered(); }));

    // Three in one arrival, answered in order; junk that can never become a request is
    // answered at once, and the connection stays.
    Client several(server->ListenerPort());
    ASSERT_TRUE(several.Connected());
    several.Send(kStatus + "<Request><Command>Purge</Command></Request >\n" + kStatus + "hello\n");
    ASSERT_TRUE(WaitUntil([&] { return Answers(several).size() == 4; }));
    EXPECT_EQ(Answers(several), (QList<QByteArray>{status, unknown, status, invalid}));

    // One that does not complete is answered after a while; the next one is read afresh.
    split.received.clear();
    split.Send("<Request><Command>Sta");
    ASSERT_TRUE(WaitUntil([&] { return split.Answered(); }, 15000));
    EXPECT_EQ(Answers(split), QList<QByteArray>{invalid});
    split.received.clear();
    split.Send(kStatus);
    ASSERT_TRUE(WaitUntil([&] { return split.Answered(); }));
    EXPECT_EQ(Answers(split), QList<QByteArray>{status});
    EXPECT_FALSE(split.closed);

    // Input past the largest request is answered once, and the connection closed.
    Client flood(server->ListenerPort());
    ASSERT_TRUE(flood.Connected());
    flood.Send("<Request><Command>Alert</Command><Message>" + QByteArray(kMaxRequestBytes, 'x'));
    ASSERT_TRUE(WaitUntil([&] { return flood.closed; }));
    EXPECT_EQ(Answers(flood),
              QList<QByteArray>{Error(QStringLiteral("Request Too Large")).toUtf8()});
}

TEST_F(RequestTest, OneAddressHoldsItsShareOfTheSlotsAndOthersStillGetIn) {
    server->StartListener(0);
    const quint16 port = server->ListenerPort();
    std::vector<std::unique_ptr<Client>> mine;
    for (int i = 0; i < RequestListener::kDefaultConnectionsPerClient; ++i) {
        mine.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(mine.back()->Connected());
    }
    ASSERT_TRUE(WaitUntil([&] { return server->OpenConnectionCount() == 3; }));
    // A fourth from the same address waits, and hears why when none of its own frees.
    SetEventLogCapture(true);
    Client fourth(port);
    ASSERT_TRUE(WaitUntil([&] { return fourth.closed; }));
    EXPECT_EQ(fourth.received, Error(QStringLiteral("Server Busy")).toUtf8());
    EXPECT_TRUE(CapturedEvents(LogLevel::Warning)
                    .join('\n')
                    .contains(QStringLiteral("127.0.0.1 holds the 3 connection slots one "
                                             "address may")));

    // Another address is let in meanwhile.
    ASSERT_NO_THROW(ExecuteSql(
        QStringLiteral("insert into tbIPAllowed (IP11,IP21,IP31,IP41) values (127,0,0,2)")));
    Client other(port, kListener, kOtherLoopback);
    ASSERT_TRUE(other.Connected());
    other.Send(kStatus);
    ASSERT_TRUE(WaitUntil([&] { return other.Answered(); }));

    // One of its own leaves: the next one from the address is served.
    mine[0]->socket.disconnectFromHost();
    Client next(port);
    ASSERT_TRUE(next.Connected());
    next.Send(kStatus);
    ASSERT_TRUE(WaitUntil([&] { return next.Answered(); }));
}

// The message is judged before anything is stored, so the row count stays at zero for each refused
// text.
TEST_F(RequestTest, TextsThatCannotBeSentAreRefusedAndNothingIsStored) {
    AddMember(QStringLiteral("OPS"), 1, QStringLiteral("+447700900001"));
    server->Settings.maxParts = 2;
    // Two parts carry 306 septets; "Code:999999.." takes 13 of them.
    const QString fits(306 - 13, QLatin1Char('a'));
    // Tabs count as blanks. The 60000 letters still fit within the request size limit, so it is
    // the message check that answers here and not the parser.
    const struct {
        const char* name;
        QString message;
        QString response;
    } cases[] = {
        {"empty", QString(), Error(QStringLiteral("Empty Message"))},
        {"only blanks", QStringLiteral("   \t "), Error(QStringLiteral("Empty Message"))},
        {"one part too many", fits + QLatin1Char('a'), Error(QStringLiteral("Message Too Long"))},
        {"far beyond", QString(60000, QLatin1Char('x')), Error(QStringLiteral("Message Too Long"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Answer(AlertXml(QStringLiteral("OPS"), c.message)), c.response);
        EXPECT_EQ(AlertRows(), 0);
    }
    // The 293 letters and the 13 septets in front make exactly 306, the most that two parts carry.
    // The same text with one letter more was refused above.
    EXPECT_EQ(Answer(AlertXml(QStringLiteral("OPS"), fits)), Ok());
}

// The group is unknown, so its name is quoted in the error. Its CR and LF must go out as character
// references, or the client could break the answer into several lines.
TEST_F(RequestTest, ClientTextWithLineBreaksKeepsTheAnswerOnOneLine) {
    const QString answer = Answer(AlertXml(QStringLiteral("OPS&#13;&#10;X"), QStringLiteral("m")));
    EXPECT_EQ(answer, Error(QStringLiteral("Unable to locate Group Member for 'OPS&#13;&#10;X'")));
    // An XML reader gets the group name back as it was sent.
    QXmlStreamReader xml(answer);
    // atEnd is also true after a parse error, so a malformed answer ends the loop instead of
    // holding it forever.
    while (!xml.atEnd() && !(xml.isStartElement() && xml.name() == QLatin1String("Description")))
        xml.readNext();
    // A raw CR LF would reach the caller as a single LF, because XML readers normalise line ends.
    // Written as references, both characters survive.
    EXPECT_EQ(xml.readElementText(),
              QStringLiteral("Unable to locate Group Member for 'OPS\r\nX'"));
}

// Levels 1 and 3 hold text that is no phone number, levels 2 and 4 real ones. The alert has to go
// 1, 2, 3, 4 and wait for a reply only at the levels that can be reached.
TEST_F(RequestTest, AMemberWithoutAPhoneNumberIsPassedAtOnce) {
    AddMember(QStringLiteral("OPS"), 1, QStringLiteral("call the desk"));
    AddMember(QStringLiteral("OPS"), 2, QStringLiteral("+447700900002"));
    AddMember(QStringLiteral("OPS"), 3, QStringLiteral("n/a"));
    AddMember(QStringLiteral("OPS"), 4, QStringLiteral("+447700900004"));
    SetEventLogCapture(true);
    // The client gets OK although the first member cannot be reached, since the alert is stored
    // and goes on to the others.
    EXPECT_EQ(Answer(AlertXml(QStringLiteral("OPS"), QStringLiteral("m"))), Ok());
    // Nothing is queued for a number that cannot be sent to, and the next tick goes on
    // without waiting out the response time.
    EXPECT_EQ(Count(QStringLiteral("tboutqueue")), 0);
    // Level 1 was not sent to, so this step moves to level 2 without any change to the stored
    // times.
    server->EscalateOverdueAlerts();
    EXPECT_EQ(Rows(QStringLiteral("select msgno from tboutqueue"), {"msgno"}),
              QStringList{"+447700900002"});

    // Level 2 expires; level 3 cannot be sent to either, so level 4 follows at once.
    ExecuteSql(QStringLiteral("update tbalertnew set lvl_out_date='2001-01-01 00:00:00'"));
    // The back-dated row makes level 2 overdue. Two steps are enough to pass level 3 and reach
    // level 4, whose own time has only just begun, so it is not passed as well.
    server->EscalateOverdueAlerts();
    server->EscalateOverdueAlerts();
    EXPECT_EQ(Rows(QStringLiteral("select msgno from tboutqueue order by msgcode"), {"msgno"}),
              (QStringList{"+447700900002", "+447700900004"}));
    EXPECT_EQ(Value(QStringLiteral("select usr_lvl as v from tbalertnew")), "4");
    const QString warnings = CapturedEvents(LogLevel::Warning).join('\n');
    EXPECT_TRUE(
        warnings.contains(QStringLiteral("'call the desk' at level 1 is not a phone number")))
        << warnings.toStdString();
    EXPECT_TRUE(warnings.contains(QStringLiteral("'n/a' at level 3 is not a phone number")))
        << warnings.toStdString();

    // After the last level nobody is left: the alert ends, and says so.
    ExecuteSql(QStringLiteral("update tbalertnew set lvl_out_date='2001-01-01 00:00:00'"));
    // Level 4 is overdue now and has no successor, so the row leaves tbalertnew without an
    // acknowledgement.
    server->EscalateOverdueAlerts();
    EXPECT_EQ(Count(QStringLiteral("tbalertnew")), 0);
    EXPECT_TRUE(CapturedEvents(LogLevel::Warning)
                    .join('\n')
                    .contains(QStringLiteral("for group OPS ended unacknowledged after level 4")));
}

TEST_F(RequestTest, TenSlotsAreSharedAndAFreedSlotIsReused) {
    server->Settings.connectionsPerClient = RequestListener::kSlotCount;
    server->StartListener(0);
    const quint16 port = server->ListenerPort();
    std::vector<std::unique_ptr<Client>> clients;
    ASSERT_NO_FATAL_FAILURE(FillEverySlot(*server, clients));

    // The eleventh waits for a slot; none frees, and it hears why before it is disconnected.
    Client eleventh(port);
    ASSERT_TRUE(WaitUntil([&] { return eleventh.closed; }));
    EXPECT_EQ(eleventh.received,
              "<Response>  <Code>-1</Code>  <Description>Server Busy</Description></Response>");

    // The third client leaves; the next one takes its slot and is served, and so are the
    // nine that stayed.
    clients[2]->socket.disconnectFromHost();
    ASSERT_TRUE(WaitUntil([&] { return server->OpenConnectionCount() == 9; }));
    Client late(port);
    ASSERT_TRUE(late.Connected());
    ASSERT_TRUE(WaitUntil([&] { return server->OpenConnectionCount() == 10; }));
    EXPECT_EQ(server->LastConnectionSlot, 3);
    late.socket.write(kStatus);
    clients[9]->socket.write(kStatus);
    ASSERT_TRUE(WaitUntil([&] {
        return late.received.contains("</Response>") &&
               clients[9]->received.contains("</Response>");
    }));
}

// A client that finds every slot in use waits for one, in the order it came, and is served
// when a slot is freed within RequestListener::kSlotWaitMs.
TEST_F(RequestTest, AClientFindingEverySlotInUseWaitsItsTurn) {
    server->Settings.connectionsPerClient = RequestListener::kSlotCount;
    server->StartListener(0);
    const quint16 port = server->ListenerPort();
    std::vector<std::unique_ptr<Client>> clients;
    ASSERT_NO_FATAL_FAILURE(FillEverySlot(*server, clients));
    Client first(port), second(port);
    ASSERT_TRUE(first.Connected());
    ASSERT_TRUE(second.Connected());
    first.socket.write(kStatus);
    second.socket.write(kStatus);
    WaitUntil([] { return false; }, 200);
    EXPECT_TRUE(first.received.isEmpty());
    EXPECT_FALSE(first.closed);

    // One slot frees: the first to come takes it and is answered; the second waits on.
    clients[4]->socket.disconnectFromHost();
    ASSERT_TRUE(WaitUntil([&] { return first.received.contains("</Response>"); }));
    EXPECT_TRUE(first.received.contains("<Code>0</Code>"));
    EXPECT_EQ(server->LastConnectionSlot, 5);
    EXPECT_TRUE(second.received.isEmpty());
    // Another frees before the second's wait is over: it is served too.
    clients[7]->socket.disconnectFromHost();
    ASSERT_TRUE(WaitUntil([&] { return second.received.contains("</Response>"); }));
    EXPECT_TRUE(second.received.contains("<Code>0</Code>"));
    EXPECT_FALSE(second.closed);
    EXPECT_EQ(server->OpenConnectionCount(), 10);
}

TEST_F(RequestTest, SeverityOrdersThePagesAndAnAcknowledgeByRequestEndsTheWaiting) {
    AddMember(QStringLiteral("OPS"), 1, QStringLiteral("+447700900001"));
    AddMember(QStringLiteral("OPS"), 2, QStringLiteral("+447700900002"));
    const auto alert = [](const char* key, const char* severity) {
        return QByteArray("<Request><Command>Alert</Command><Group>OPS</Group><Message>") + key +
               "</Message><Key>" + key + "</Key>" +
               (*severity ? QByteArray("<Severity>") + severity + "</Severity>" : QByteArray()) +
               "</Request>";
    };
    const auto ack = [](const char* key) {
        return QByteArray("<Request><Command>Acknowledge</Command><Group>OPS</Group><Key>") + key +
               "</Key></Request>";
    };
    ASSERT_EQ(Answer(alert("disk", "info")), Ok());
    ASSERT_EQ(Answer(alert("plain", "")), Ok());
    ASSERT_EQ(Answer(alert("pump", "CRITICAL")), Ok());
    EXPECT_EQ(Answer(alert("fan", "urgent")), Error(QStringLiteral("Unknown Severity 'urgent'")));
    // The critical page goes first, then the one without a severity, then the information.
    EXPECT_EQ(Rows(QStringLiteral("select msgoutpri from tboutqueue order by msgoutpri, msgturn, "
                                  "msgout, msgcode"),
                   {"msgoutpri"}),
              (QStringList{"1", "5", "7"}));
    // The next level of the critical alert is paged as urgently.
    ExecuteSql(QStringLiteral("delete from tboutqueue"));
    ExecuteSql(QStringLiteral("update tbalertnew set lvl_out_date=?"),
               {FormatDateTime(Clock::Now().addSecs(-3600))});
    server->EscalateOverdueAlerts();
    EXPECT_EQ(Value(QStringLiteral("select msgoutpri as v from tboutqueue where msgno=? and "
                                   "rsp_code=(select n.rsp_code from tbalertnew n join tbalert a "
                                   "on a.alr_code=n.alr_code where a.alr_key='pump')"),
                    {QStringLiteral("+447700900002")}),
              QStringLiteral("1"));

    // An acknowledgement by request takes the waiting level, as a reply with its code would,
    // and is recorded with who asked and through which path.
    EXPECT_EQ(Answer(ack("pump")), Ok());
    EXPECT_EQ(Rows(QStringLiteral("select l.usr_lvl, l.lvl_sts, l.lvl_ack_by, l.lvl_ack_via from "
                                  "tbalertlvl l join tbalert a on a.alr_code=l.alr_code where "
                                  "a.alr_key='pump' order by l.usr_lvl"),
                   {"usr_lvl", "lvl_sts", "lvl_ack_by", "lvl_ack_via"}),
              (QStringList{"1|Expired||", "2|Ack|this machine|request"}));
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalertnew n join tbalert a on "
                                   "a.alr_code=n.alr_code where a.alr_key='pump'")),
              QStringLiteral("0"));
    // Nothing waits any more, and a key that never waited is told so.
    EXPECT_EQ(Answer(ack("pump")), Error(QStringLiteral("No Waiting Alert for 'OPS' 'pump'")));
    EXPECT_EQ(Answer("<Request><Command>Acknowledge</Command><Group>OPS</Group></Request>"),
              Error(QStringLiteral("Invalid Request Format")));
    // Escalation leaves the acknowledged alert alone; the others end after their last level.
    ExecuteSql(QStringLiteral("update tbalertnew set lvl_out_date=?"),
               {FormatDateTime(Clock::Now().addSecs(-3600))});
    server->EscalateOverdueAlerts();
    EXPECT_EQ(Rows(QStringLiteral("select alr_key, alr_sts from tbalert order by alr_key"),
                   {"alr_key", "alr_sts"}),
              (QStringList{"disk|Unanswered", "plain|Unanswered", "pump|"}));
}

}  // namespace
}  // namespace kestrins::test
