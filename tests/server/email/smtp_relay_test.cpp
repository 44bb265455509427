// The sender and the e-mail channel's worker against a real SMTP relay on a loopback port.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "alert_store.h"
#include "child_process.h"
#include "datastore.h"
#include "email_channel.h"
#include "eventlog.h"
#include "server.h"
#include "temp_home.h"

namespace kestrins {
namespace {

using test::WaitUntil;

// The relay of smtp_relay.py, stopped by its process when the test ends.
class RelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port = test::FreePort();
        relay.process.start(
            QStringLiteral(KESTRINS_PYTHON),
            {QStringLiteral(KESTRINS_SMTP_RELAY), QString::number(port), mailDir.path()});
        ASSERT_TRUE(relay.WaitForLine(QStringLiteral("READY")))
            << "the relay did not start: " << relay.process.readAllStandardError().constData();
    }
    void TearDown() override { relay.Stop(); }

    SmtpRelay Relay() const {
        SmtpRelay r;
        r.url = QStringLiteral("smtp://127.0.0.1:%1").arg(port);
        r.startTls = SmtpStartTls::Try;
        r.connectSeconds = 5;
        r.transferSeconds = 20;
        return r;
    }
    // The messages the relay stored, oldest first.
    QList<QByteArray> Received() const {
        QList<QByteArray> messages;
        const QDir dir(mailDir.path());
        QStringList names = dir.entryList({QStringLiteral("*.eml")}, QDir::Files);
        std::sort(names.begin(), names.end(),
                  [](const QString& a, const QString& b) { return a.toInt() < b.toInt(); });
        for (const QString& name : names) {
            QFile f(dir.filePath(name));
            if (f.open(QIODevice::ReadOnly)) messages << f.readAll();
        }
        return messages;
    }

    QTemporaryDir mailDir;
    quint16 port = 0;
    test::Program relay;
};

TEST_F(RelayTest, TheSenderDeliversAndClassifiesWhatTheRelayRefuses) {
    const AlertEmail alert{QStringLiteral("OPS"),
                           4711,
                           1,
                           QStringLiteral("db1 disk full"),
                           QStringLiteral("2027-01-04 19:21:13"),
                           QStringLiteral("db1/disk")};
    const auto send = [&](const QString& to) {
        const QByteArray message =
            ComposeEmail(alert, {QStringLiteral("kestrins@example.org"), to,
                                 QDateTime::currentDateTime(), QStringLiteral("t.1@example.org")});
        return ClassifySmtpResult(
            SendMail(Relay(), QStringLiteral("kestrins@example.org"), to, message));
    };
    const struct {
        const char* to;
        SendOutcome::Kind kind;
        const char* reason;
    } cases[] = {
        {"ann@example.org", SendOutcome::Kind::Sent, ""},
        {"busy@example.org", SendOutcome::Kind::FailedForNow, "451 4.3.0 mailbox busy"},
        {"nobody@example.org", SendOutcome::Kind::FailedForGood,
         "the relay answered 550 5.1.1 nobody: no such user here"},
    };
    for (const auto& c : cases) {
        const SendOutcome outcome = send(QLatin1String(c.to));
        EXPECT_EQ(outcome.kind, c.kind) << c.to << ": " << outcome.reason.toStdString();
        EXPECT_TRUE(outcome.reason.contains(QLatin1String(c.reason)))
            << c.to << ": " << outcome.reason.toStdString();
    }
    // Only the accepted one arrived, as composed.
    const QList<QByteArray> received = Received();
    ASSERT_EQ(received.size(), 1);
    const QByteArray& mail = received.first();
    EXPECT_TRUE(
        mail.startsWith("X-Envelope-From: kestrins@example.org\r\n"
                        "X-Envelope-To: ann@example.org\r\n"));
    for (const char* line :
         {"\r\nFrom: kestrins@example.org\r\n", "\r\nTo: ann@example.org\r\n",
          "\r\nSubject: [OPS] Code 4711: db1 disk full\r\n", "kestrins-alert ack OPS db1/disk\r\n"})
        EXPECT_TRUE(mail.contains(line)) << line;
}

TEST_F(RelayTest, NoRelayOrNoTlsWhereTlsIsRequiredIsAFailureForNow) {
    const QByteArray message = "Subject: x\r\n\r\nx\r\n";
    SmtpRelay closed = Relay();
    closed.url = QStringLiteral("smtp://127.0.0.1:%1").arg(test::FreePort());
    const SendOutcome refused = ClassifySmtpResult(SendMail(
        closed, QStringLiteral("a@example.org"), QStringLiteral("b@example.org"), message));
    EXPECT_EQ(refused.kind, SendOutcome::Kind::FailedForNow);
    EXPECT_FALSE(refused.reason.isEmpty());

    // This relay offers no STARTTLS: with TLS required nothing goes out in the clear.
    SmtpRelay required = Relay();
    required.startTls = SmtpStartTls::Required;
    const SendOutcome plain = ClassifySmtpResult(SendMail(
        required, QStringLiteral("a@example.org"), QStringLiteral("b@example.org"), message));
    EXPECT_EQ(plain.kind, SendOutcome::Kind::FailedForNow) << plain.reason.toStdString();
    EXPECT_TRUE(Received().isEmpty());
}

// Queued rows sent by an EmailChannel in its worker: sent, given up with the relay's reason,
// deferred for a 451; an SMS row is never the e-mail channel's.
class EmailWorkerTest : public RelayTest {
  protected:
    void SetUp() override {
        RelayTest::SetUp();
        StoreOptions options;
        options.path = home.DbPath();
        OpenDataStore(options);
        SetEventLogCapture(true);
    }
    void TearDown() override {
        worker.reset();
        CloseDataStore();
        RelayTest::TearDown();
    }
    static QString Value(const QString& sql, const SqlParams& params = {}) {
        auto records = OpenRecords(sql, params);
        const QString text = records->Eof() ? QString() : records->Text(QStringLiteral("v"));
        records->Close();
        return text;
    }
    // An alert of OPS with key db1/disk, its level 1 waiting with response code `code`, and a
    // row for `to` on `channel` that pages it.
    static void QueuePage(qint64 code, const QString& to, const QString& channel) {
        ExecuteSql(
            QStringLiteral("insert into tbalert (alr_code,grp_code,msg_text,usr_lvl,alr_key) "
                           "values (?,'OPS','db1 disk full',1,'db1/disk')"),
            {code});
        ExecuteSql(QStringLiteral("insert into tbalertlvl (lvl_code,rsp_code,alr_code,usr_lvl) "
                                  "values (?,?,?,1)"),
                   {code, code, code});
        ExecuteSql(QStringLiteral("insert into tbalertnew (rsp_code,alr_code,lvl_code,grp_code,"
                                  "msg_text,usr_lvl) values (?,?,?,'OPS','db1 disk full',1)"),
                   {code, code, code});
        ExecuteSql(QStringLiteral("insert into tboutqueue (msgcode,msgno,msgcontent,msgtype,"
                                  "msgout,rsp_code,msgchannel) values (?,?,'',1,?,?,?)"),
                   {code, to, QStringLiteral("2000-01-01 00:00:00"), code,
                    channel.isEmpty() ? QVariant() : QVariant(channel)});
    }

    test::TempHome home;
    ServerMetrics metrics;
    std::unique_ptr<EmailWorker> worker;
};

TEST_F(EmailWorkerTest, SendsEmailRowsAndLeavesTheRestToTheirChannels) {
    QueuePage(1001, QStringLiteral("ann@example.org"), kEmailChannel);
    QueuePage(1002, QStringLiteral("nobody@example.org"), kEmailChannel);
    QueuePage(1003, QStringLiteral("busy@example.org"), kEmailChannel);
    QueuePage(1004, QStringLiteral("+447700900123"), {});

    ChannelWorker::Setup setup;
    setup.store.path = home.DbPath();
    setup.serverId = QStringLiteral("test");
    setup.nameInLog = true;
    worker = std::make_unique<EmailWorker>(
        EmailChannel::Setup{Relay(), QStringLiteral("kestrins@example.org")}, setup, metrics);
    worker->Start();
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Value(QStringLiteral("select count(*) as v from tboutqueue")) == "2" &&
                   Value(QStringLiteral(
                       "select msgtries as v from tboutqueue where msgcode=1003")) == "1";
        },
        30000));
    EXPECT_TRUE(worker->Works());

    // Sent: gone from the queue, kept in tbsent as sent through the relay.
    ASSERT_EQ(Received().size(), 1);
    EXPECT_TRUE(Received().first().contains("\r\nSubject: [OPS] Code 1001: db1 disk full\r\n"));
    EXPECT_EQ(Value(QStringLiteral("select msgmodem as v from tbsent where msgcode=1001")),
              Relay().url);
    // Refused for good: given up with the relay's reason, kept with the level's pages and in
    // the journal; the level itself still waits for its code.
    EXPECT_EQ(Value(QStringLiteral("select lvl_sts as v from tbalertlvl where rsp_code=1002")),
              QString());
    EXPECT_TRUE(Value(QStringLiteral("select msgreason as v from tbsent where rsp_code=1002"))
                    .startsWith(QStringLiteral("the relay answered 550")));
    EXPECT_TRUE(
        home.ReadFile(QStringLiteral("sms-out.txt"))
            .contains(
                "nobody@example.org.. [the relay answered 550 5.1.1 nobody: no such user here]"))
        << home.ReadFile(QStringLiteral("sms-out.txt")).constData();
    // Refused for now: tried again later, with the reason on the row.
    EXPECT_TRUE(Value(QStringLiteral("select msgreason as v from tboutqueue where msgcode=1003"))
                    .contains(QStringLiteral("451 4.3.0")));
    // The SMS row (queued before channels had names) waits for a modem.
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tboutqueue where msgcode=1004 and "
                                   "msgstatus is null and msgtries=0")),
              QStringLiteral("1"));
}

}  // namespace
}  // namespace kestrins
