#pragma once
// The road of an alert from a monitoring system: the real kestrins-nt with its events API on a
// loopback port, the modem simulator, integrations and heartbeats made with kestrins-admin as
// an operator makes them, and curl as the sender.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "alert_road.h"
#include "curl_client.h"

#ifndef ADMIN_BIN
#error "ADMIN_BIN must name the kestrins-admin binary"
#endif

namespace kestrins::test {

class ApiRoad : public AlertRoad {
  protected:
    ApiRoad() { extraIni += "ApiAddress=127.0.0.1\r\n"; }

    QString Url(const QString& path) const {
        return QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(apiPort).arg(path);
    }

    // kestrins-admin in this home, on its store.
    ProgramRun Admin(const QStringList& args) const {
        return RunProgram(QStringLiteral(ADMIN_BIN), args, HomeEnvironment(home.Path()));
    }
    // A new integration for group OPS; its key (the last line kestrins-admin prints), or ""
    // after a failure of the test.
    QString AddIntegration(const QString& name, const QString& kind = QStringLiteral("events")) {
        const ProgramRun run = Admin({QStringLiteral("integration"), QStringLiteral("add"), name,
                                      QStringLiteral("--group"), QStringLiteral("OPS"),
                                      QStringLiteral("--kind"), kind});
        EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
        const QString key = run.out.trimmed().section(QLatin1Char('\n'), -1).trimmed();
        EXPECT_EQ(key.size(), 32) << run.out.toStdString();
        return run.exitCode == 0 ? key : QString();
    }

    // A heartbeat of group OPS that expects a beat every ten seconds, the shortest interval;
    // what kestrins-admin printed (its URL), or "" after a failure of the test.
    QString AddHeartbeat(const QString& name) {
        const ProgramRun run = Admin({QStringLiteral("heartbeat"), QStringLiteral("add"), name,
                                      QStringLiteral("--group"), QStringLiteral("OPS"),
                                      QStringLiteral("--every"), QStringLiteral("10s")});
        EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
        return run.exitCode == 0 ? run.out : QString();
    }

    // An Events v2 event, as PagerDuty's senders write it; the fields left empty are left out.
    static QJsonObject Event(const QString& key, const QString& action, const QString& dedupKey,
                             const QString& summary = {},
                             const QString& severity = QStringLiteral("critical")) {
        QJsonObject event{{QStringLiteral("event_action"), action}};
        if (!key.isEmpty()) event.insert(QStringLiteral("routing_key"), key);
        if (!dedupKey.isEmpty()) event.insert(QStringLiteral("dedup_key"), dedupKey);
        if (!summary.isEmpty())
            event.insert(QStringLiteral("payload"),
                         QJsonObject{{QStringLiteral("summary"), summary},
                                     {QStringLiteral("source"), QStringLiteral("db1")},
                                     {QStringLiteral("severity"), severity}});
        return event;
    }
    CurlRun Enqueue(const QJsonObject& event) {
        return CurlPost(Url(QStringLiteral("/v2/enqueue")), QJsonDocument(event).toJson(), {},
                        curlOptions);
    }
    // The answer 202 with the dedup key, exactly as the senders check it.
    static QJsonObject Accepted(const QString& dedupKey) {
        return QJsonObject{{QStringLiteral("status"), QStringLiteral("success")},
                           {QStringLiteral("message"), QStringLiteral("Event processed")},
                           {QStringLiteral("dedup_key"), dedupKey}};
    }
    static QJsonObject Json(const CurlRun& run) {
        return QJsonDocument::fromJson(run.answer.body).object();
    }

    int Sms() const { return modem.CountStarting(QStringLiteral("SMS ")); }
    bool SmsCount(int n, int ms = 20000) {
        return WaitUntil([&] { return Sms() == n; }, ms);
    }
    QStringList SmsLines() const { return modem.lines.filter(QStringLiteral("SMS ")); }

    const quint16 apiPort = setup.ApiPort();
    QString scheme = QStringLiteral("http");
    QStringList curlOptions;  // curl's options for every request (--cacert)
};

}  // namespace kestrins::test
