// Calls through the modem with the real server and the simulator: a queued call row is placed,
// followed to its outcome, stored in tbcall, counted and logged, and its row removed; a busy
// call leaves the level waiting; an SMS due at the same time goes first. On the file and,
// when KESTRINS_TEST_PG names one, on a database server.
#include "alert_road.h"

namespace kestrins::test {
namespace {

class CallRoad : public AlertRoad {
  protected:
    void SetUp() override {
        extraIni = "CallRingSeconds=10\nCallAnswerSeconds=1\n";
        // The event log (stderr with -debug) joins the lines the test reads.
        server.process.setProcessChannelMode(QProcess::MergedChannels);
        AlertRoad::SetUp();
    }

    // Queues a call for the waiting level the way escalation does: msgchannel 'call', the
    // number, the level's code, due now.
    void QueueCall(const QString& code) {
        if (!db) db = home.Open();
        ASSERT_NO_THROW(db->ExecuteSql(
            QStringLiteral("insert into tboutqueue (msgcode,msgno,msgcontent,msgtype,rsp_code,"
                           "msgchannel,msgout,msgcreated,msgturn,msgoutpri) "
                           "values (?,?,'',0,?,'call',?,?,0,1)"),
            {++m_callCode, QString::fromLatin1(kSimulatorNumber), code.toLongLong(),
             FormatDateTime(Clock::Now()), FormatDateTime(Clock::Now())}));
    }
    // The level 1 code of the only alert, once its SMS is out.
    QString PagedLevel() {
        EXPECT_TRUE(Alert(QStringLiteral("Boiler 2 flame failure")).contains("<Code>0</Code>"));
        EXPECT_TRUE(
            WaitUntil([&] { return modem.CountStarting(QStringLiteral("SMS ")) == 1; }, 30000));
        return Value(QStringLiteral("select rsp_code as v from tbalertnew"));
    }
    bool CallLine(const QString& outcome, int ms = 30000) {
        return WaitUntil(
            [&] {
                return modem.Count([&](const QString& line) {
                    return line.startsWith(QStringLiteral("CALL %1 %2 ")
                                               .arg(QLatin1String(kSimulatorNumber), outcome));
                }) == 1;
            },
            ms);
    }
    bool Recorded(const QString& outcome) {
        return WaitUntil(
            [&] {
                return Value(QStringLiteral("select call_outcome as v from tbcall")) == outcome;
            },
            10000);
    }

    qint64 m_callCode = 700000000;
};

TEST_P(CallRoad, AnAnsweredCallIsRecordedAndItsRowRemoved) {
    ServerIsReady();
    const QString code = PagedLevel();
    QueueCall(code);
    ASSERT_TRUE(CallLine(QStringLiteral("answered")));
    ASSERT_TRUE(Recorded(QStringLiteral("answered")));
    EXPECT_EQ(Value(QStringLiteral("select call_number as v from tbcall")),
              QLatin1String(kSimulatorNumber));
    EXPECT_EQ(Value(QStringLiteral("select rsp_code as v from tbcall")), code);
    EXPECT_EQ(Value(QStringLiteral("select call_modem as v from tbcall")), setup.Link());
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tboutqueue")), QStringLiteral("0"));
    // A call never acknowledges: the level still waits for its code.
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalertnew")), QStringLiteral("1"));
    EXPECT_TRUE(WaitUntil(
        [&] {
            return server.Count([&](const QString& line) {
                return line.contains(QStringLiteral(", level 1, code %1: call to %2 answered after")
                                         .arg(code, QLatin1String(kSimulatorNumber)));
            }) == 1;
        },
        10000));
}

TEST_P(CallRoad, ABusyCallIsRecordedAndTheLevelGoesOnWaiting) {
    ServerIsReady();
    const QString code = PagedLevel();
    modem.Send("call busy");
    QueueCall(code);
    ASSERT_TRUE(CallLine(QStringLiteral("busy")));
    ASSERT_TRUE(Recorded(QStringLiteral("busy")));
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tboutqueue")), QStringLiteral("0"));
    EXPECT_EQ(Value(QStringLiteral("select count(*) as v from tbalertnew")), QStringLiteral("1"));
    EXPECT_EQ(Value(QStringLiteral("select coalesce(lvl_sts,'') as v from tbalertlvl")), QString());
    // Busy says nothing against the modem: it stays ready and the next page goes out.
    EXPECT_TRUE(Status().contains("Waiting For Alert..."));
    EXPECT_TRUE(WaitUntil(
        [&] {
            return HttpGet(setup.StatusPort(), "/metrics")
                .body.contains("kestrins_calls_total{outcome=\"busy\"} 1\n");
        },
        10000));
    ASSERT_TRUE(Alert(QStringLiteral("Boiler 3 flame failure")).contains("<Code>0</Code>"));
    EXPECT_TRUE(WaitUntil([&] { return modem.CountStarting(QStringLiteral("SMS ")) == 2; }, 30000));
}

TEST_P(CallRoad, AnSmsDueAtTheSameTimeGoesFirst) {
    // Both wait while the modem is initialised; once it is ready, the SMS goes first.
    ASSERT_TRUE(WaitUntil([&] { return Status().contains("Initializing Modem..."); }, 60000));
    ASSERT_TRUE(Alert(QStringLiteral("Boiler 2 flame failure")).contains("<Code>0</Code>"));
    ASSERT_TRUE(WaitUntil(
        [&] { return !Value(QStringLiteral("select rsp_code as v from tbalertnew")).isEmpty(); },
        10000));
    QueueCall(Value(QStringLiteral("select rsp_code as v from tbalertnew")));
    modem.process.write("silent off\n");
    ASSERT_TRUE(CallLine(QStringLiteral("answered"), 60000));
    qsizetype sms = -1, call = -1;
    for (qsizetype i = 0; i < modem.lines.size(); ++i) {
        if (sms < 0 && modem.lines[i].startsWith(QLatin1String("SMS "))) sms = i;
        if (call < 0 && modem.lines[i].startsWith(QLatin1String("CALL "))) call = i;
    }
    EXPECT_GE(sms, 0);
    EXPECT_LT(sms, call);
}

INSTANTIATE_TEST_SUITE_P(Engines, CallRoad, ::testing::Values(Backend::File, Backend::Server),
                         BackendName);

}  // namespace
}  // namespace kestrins::test
