// Who may send alerts, through the real server and the modem simulator: client entries that
// prove who they are with a token, page only their groups and within their rate, keys that
// belong to the entry that raised them, IPv6 peers compared as IPv6, and requests that arrive
// in pieces or several at once.
#include <QRegularExpression>
#include <QTimer>

#include "alert_road.h"
#include "roster.h"

namespace kestrins::test {
namespace {

const QHostAddress kBackup(QStringLiteral("127.0.0.2"));
const QHostAddress kOther(QStringLiteral("127.0.0.3"));
const QHostAddress kStranger(QStringLiteral("127.0.0.4"));

class TrustRoad : public AlertRoad {
  protected:
    void SetUp() override {
        // The event log (stderr with -debug) joins the lines the test reads.
        server.process.setProcessChannelMode(QProcess::MergedChannels);
        AlertRoad::SetUp();
    }
    // One request on a fresh connection from `from` to the alert port on `to`.
    QString AskFrom(const QHostAddress& from, const QByteArray& request,
                    const QHostAddress& to = QHostAddress(QHostAddress::LocalHost)) {
        return AskAlertPort(setup.Port(), request, 10000, to, from);
    }
    static QByteArray Request(const QString& command, const QString& group, const QString& text,
                              const QString& key = {}, const QString& token = {}) {
        QString xml =
            QStringLiteral("<Request><Command>%1</Command><Group>%2</Group>").arg(command, group);
        if (!text.isEmpty()) xml += QStringLiteral("<Message>%1</Message>").arg(text);
        if (!key.isEmpty()) xml += QStringLiteral("<Key>%1</Key>").arg(key);
        if (!token.isEmpty()) xml += QStringLiteral("<Token>%1</Token>").arg(token);
        return (xml + QStringLiteral("</Request>")).toUtf8();
    }
    void AddEntry(const ClientEntry& entry) {
        if (!db) db = home.Open();
        Roster roster(*db);
        const SaveOutcome saved = roster.AddClient(entry);
        ASSERT_TRUE(saved.Ok()) << saved.error.toStdString();
    }
    bool Logged(const QString& text, int ms = 20000) {
        return WaitUntil([&] { return server.lines.join('\n').contains(text); }, ms);
    }
    static QString Refused(const char* why) {
        return QStringLiteral(
                   "<Response>  <Code>-1</Code>  <Description>%1</Description>"
                   "</Response>")
            .arg(QLatin1String(why));
    }
};

// The listener's own rules, which no engine changes: on the file only.
class TrustListener : public TrustRoad {};

const QString kOk =
    QStringLiteral("<Response>  <Code>0</Code>  <Description>OK</Description></Response>");

TEST_P(TrustRoad, AnEntryProvesWhoItIsAndPagesOnlyItsGroupsWithinItsRate) {
    ServerIsReady();
    const QString token = Roster::NewToken();
    ClientEntry backup;
    backup.address = kBackup.toString();
    backup.name = QStringLiteral("backup");
    backup.tokenHash = Roster::HashToken(token);
    backup.groups = {QStringLiteral("ops")};  // groups compare without regard to case
    backup.maxAlertsPerMinute = 2;
    ASSERT_NO_FATAL_FAILURE(AddEntry(backup));
    ClientEntry plain;
    plain.address = kOther.toString();
    ASSERT_NO_FATAL_FAILURE(AddEntry(plain));

    const struct {
        const char* name;
        QByteArray request;
        QString answer;
    } cases[] = {
        {"no token", Request(QStringLiteral("Alert"), QStringLiteral("OPS"), QStringLiteral("a")),
         Refused("Invalid Token")},
        {"a wrong token",
         Request(QStringLiteral("Alert"), QStringLiteral("OPS"), QStringLiteral("a"), {},
                 Roster::NewToken()),
         Refused("Invalid Token")},
        {"a status without the token", kStatusRequest, Refused("Invalid Token")},
        {"another group",
         Request(QStringLiteral("Alert"), QStringLiteral("DB"), QStringLiteral("a"), {}, token),
         Refused("Group Not Allowed")},
        {"the first alert",
         Request(QStringLiteral("Alert"), QStringLiteral("OPS"), QStringLiteral("one"), {}, token),
         kOk},
        {"the second",
         Request(QStringLiteral("Alert"), QStringLiteral("OPS"), QStringLiteral("two"), {}, token),
         kOk},
        {"one beyond the rate",
         Request(QStringLiteral("Alert"), QStringLiteral("OPS"), QStringLiteral("three"), {},
                 token),
         Refused("Too Many Alerts")},
    };
    for (const auto& c : cases) EXPECT_EQ(AskFrom(kBackup, c.request), c.answer) << c.name;
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalert")), QStringLiteral("2"));
    EXPECT_TRUE(Logged(QStringLiteral("(from backup 127.0.0.2)")));

    // A client of an entry without a token sends as it always did.
    EXPECT_TRUE(AskFrom(kOther, kStatusRequest).contains(QStringLiteral("Waiting For Alert...")));
    EXPECT_EQ(AskFrom(kOther, AlertRequest(QStringLiteral("plain"))), kOk);
}

TEST_P(TrustRoad, AKeyBelongsToTheEntryThatRaisedIt) {
    ServerIsReady();
    for (const QHostAddress& address : {kBackup, kOther}) {
        ClientEntry entry;
        entry.address = address.toString();
        ASSERT_NO_FATAL_FAILURE(AddEntry(entry));
    }
    const QString key = QStringLiteral("db1/disk");
    EXPECT_EQ(AskFrom(kBackup, Request(QStringLiteral("Alert"), QStringLiteral("OPS"),
                                       QStringLiteral("test, please ignore"), key)),
              kOk);
    // Another entry's alert with the same key is an alert of its own, and is paged.
    EXPECT_EQ(AskFrom(kOther, Request(QStringLiteral("Alert"), QStringLiteral("OPS"),
                                      QStringLiteral("db1 disk full"), key)),
              kOk);
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalert")), QStringLiteral("2"));
    ASSERT_TRUE(WaitUntil([&] { return modem.CountStarting(QStringLiteral("SMS ")) == 2; }, 20000));

    // The first entry's resolve ends its own alert only.
    EXPECT_EQ(AskFrom(kBackup, Request(QStringLiteral("Resolve"), QStringLiteral("OPS"), {}, key)),
              kOk);
    EXPECT_EQ(Value(QStringLiteral("select a.msg_text as v from tbalertnew n join tbalert a on "
                                   "a.alr_code=n.alr_code")),
              QStringLiteral("db1 disk full"));
    EXPECT_EQ(AskFrom(kBackup, Request(QStringLiteral("Resolve"), QStringLiteral("OPS"), {}, key)),
              Refused("No Waiting Alert for 'OPS' 'db1/disk'"));
}

TEST_P(TrustRoad, AnEntryForAnyHostAdmitsNobodyAndIPv6IsComparedAsIPv6) {
    ServerIsReady();
    // A row of the old list that would admit every host, as the console once let one in.
    if (!db) db = home.Open();
    ASSERT_NO_THROW(db->ExecuteSql(
        QStringLiteral("insert into tbIPAllowed (IP11,IP21,IP31,IP41) values (0,0,0,0)")));
    EXPECT_EQ(AskFrom(kStranger, kStatusRequest), QString());
    EXPECT_TRUE(Logged(QStringLiteral("The client entry '0.0.0.0' is ignored")));

    const QHostAddress v6(QHostAddress::LocalHostIPv6);
    LoopbackConnection probe(setup.Port(), v6);
    if (!probe.Connected()) GTEST_SKIP() << "no IPv6 loopback here";
    // ::1 is this machine; an entry for it asks for its token all the same.
    const QString token = Roster::NewToken();
    ClientEntry entry;
    entry.address = QStringLiteral("::1/128");
    entry.tokenHash = Roster::HashToken(token);
    ASSERT_NO_FATAL_FAILURE(AddEntry(entry));
    EXPECT_EQ(AskFrom(v6, kStatusRequest, v6), Refused("Invalid Token"));
    EXPECT_TRUE(AskFrom(v6,
                        QStringLiteral("<Request><Command>Status</Command><Token>%1</Token>"
                                       "</Request>")
                            .arg(token)
                            .toUtf8(),
                        v6)
                    .contains(QStringLiteral("Waiting For Alert...")));
    // IPv4 from this machine is not that entry's.
    EXPECT_TRUE(Status().contains(QStringLiteral("Waiting For Alert...")));
}

TEST_P(TrustListener, ARequestInPiecesIsOneAndOneAddressCannotTakeEverySlot) {
    ServerIsReady();
    const QByteArray request = AlertRequest(QStringLiteral("in two pieces"));
    LoopbackConnection split(setup.Port());
    ASSERT_TRUE(split.Connected());
    split.Send(request.left(40));
    split.WaitUntil([] { return false; }, 200);
    split.Send(request.mid(40));
    ASSERT_TRUE(split.WaitForAnswer());
    EXPECT_EQ(QString::fromUtf8(split.received), kOk);
    EXPECT_EQ(Value(QStringLiteral("select msg_text as v from tbalert")),
              QStringLiteral("in two pieces"));

    // That one and two more hold this address's three slots; a fourth hears why it waits.
    LoopbackConnection second(setup.Port()), third(setup.Port());
    ASSERT_TRUE(second.Connected() && third.Connected());
    EXPECT_EQ(Status(), Refused("Server Busy"));
    // Another listed address still gets in.
    ClientEntry other;
    other.address = kOther.toString();
    ASSERT_NO_FATAL_FAILURE(AddEntry(other));
    EXPECT_TRUE(AskFrom(kOther, kStatusRequest).contains(QStringLiteral("Waiting For Alert...")));
}

TEST_P(TrustRoad, TheCommandLineClientSendsItsEntrysTokenFromTheEnvironment) {
    ServerIsReady();
    const QString token = Roster::NewToken();
    ClientEntry entry;
    entry.address = QStringLiteral("127.0.0.1");
    entry.name = QStringLiteral("cli");
    entry.tokenHash = Roster::HashToken(token);
    ASSERT_NO_FATAL_FAILURE(AddEntry(entry));
    QProcessEnvironment env = HomeEnvironment(home.Path());
    const QStringList status{QStringLiteral("--port"), QString::number(setup.Port()),
                             QStringLiteral("status")};
    const ProgramRun refused = RunProgram(QStringLiteral(ALERT_CLIENT_BIN), status, env);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.out.contains(QStringLiteral("Invalid Token"))) << refused.out.toStdString();
    env.insert(QStringLiteral("KESTRINS_CLIENT_TOKEN"), token);
    const ProgramRun accepted = RunProgram(QStringLiteral(ALERT_CLIENT_BIN), status, env);
    EXPECT_EQ(accepted.exitCode, 0) << accepted.out.toStdString();
}

TEST_P(TrustListener, JunkKeepsNoSlotAndIsLoggedOnceAMinute) {
    ServerIsReady();
    // A byte every few seconds is no request: the connection is closed once it has completed
    // none for 30 seconds, however much junk it sent.
    LoopbackConnection junk(setup.Port());
    ASSERT_TRUE(junk.Connected());
    QTimer drip;
    QObject::connect(&drip, &QTimer::timeout, [&] { junk.Send("x"); });
    drip.start(4000);
    junk.Send("x");
    EXPECT_TRUE(junk.WaitUntil([&] { return junk.closed; }, 60000));
    drip.stop();
    // Each byte was answered, but logged once, with where it came from.
    EXPECT_GE(QString::fromUtf8(junk.received).count(QStringLiteral("Invalid Request Format")), 5);
    EXPECT_EQ(
        server.lines.join('\n').count(QStringLiteral("Invalid Request Format (from 127.0.0.1)")),
        1);
}

TEST_P(TrustRoad, OneGroupsFloodDoesNotHoldBackAnotherGroupsFirstPage) {
    // The server is up, its modem still silent.
    ASSERT_TRUE(WaitUntil([&] { return Status().contains("Initializing Modem..."); }, 60000));
    if (!db) db = home.Open();
    ASSERT_NO_THROW(
        db->ExecuteSql(QStringLiteral("insert into tbalertgrp (grp_code) values ('NOISE')")));
    ASSERT_NO_THROW(
        db->ExecuteSql(QStringLiteral("insert into tbalertusr (grp_code,usr_lvl,usr_mobile) values "
                                      "('NOISE',1,'+447700900777')")));
    // The modem is still silent: the flood and the real page wait in the queue together.
    for (int i = 1; i <= 30; ++i)
        ASSERT_EQ(Ask(Request(QStringLiteral("Alert"), QStringLiteral("NOISE"),
                              QStringLiteral("noise %1").arg(i))),
                  kOk);
    ASSERT_EQ(Alert(QStringLiteral("boiler 2 pressure low")), kOk);
    ServerIsReady();
    ASSERT_TRUE(WaitUntil([&] { return modem.CountStarting(QStringLiteral("SMS ")) >= 3; }, 30000));
    const QStringList sent = modem.lines.filter(QRegularExpression(QStringLiteral("^SMS ")));
    // The first page of OPS goes second, after the first of the flood.
    EXPECT_TRUE(sent.mid(0, 2).join('\n').contains(QStringLiteral("boiler 2 pressure low")))
        << sent.join('\n').toStdString();
}

TEST_P(TrustRoad, AConnectionOfARemovedEntryIsTakenOnItsWordNoMore) {
    ServerIsReady();
    const QString token = Roster::NewToken();
    ClientEntry entry;
    entry.address = kBackup.toString();
    entry.tokenHash = Roster::HashToken(token);
    ASSERT_NO_FATAL_FAILURE(AddEntry(entry));
    const QByteArray status =
        QStringLiteral("<Request><Command>Status</Command><Token>%1</Token></Request>")
            .arg(token)
            .toUtf8();
    LoopbackConnection open(setup.Port(), QHostAddress(QHostAddress::LocalHost), kBackup);
    ASSERT_TRUE(open.Connected());
    open.Send(status);
    ASSERT_TRUE(open.WaitForAnswer());
    EXPECT_TRUE(open.received.contains("Waiting For Alert..."));

    // The entry goes; the next connection reads the list afresh.
    Roster(*db).RemoveClients({kBackup.toString()});
    EXPECT_TRUE(Status().contains(QStringLiteral("Waiting For Alert...")));
    open.received.clear();
    open.Send(status);
    ASSERT_TRUE(open.WaitForAnswer());
    EXPECT_EQ(QString::fromUtf8(open.received), Refused("Invalid Token"));
    EXPECT_EQ(AskFrom(kBackup, status), QString());  // a new one is not let in at all
}

INSTANTIATE_TEST_SUITE_P(Engines, TrustRoad, ::testing::Values(Backend::File, Backend::Server),
                         BackendName);
INSTANTIATE_TEST_SUITE_P(File, TrustListener, ::testing::Values(Backend::File), BackendName);

}  // namespace
}  // namespace kestrins::test
