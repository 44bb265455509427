#pragma once
// The real Prometheus Alertmanager as a sender, started by a test on loopback with a
// configuration of its own: two receivers that page through the server's events API, its
// webhook receiver (an integration of kind alertmanager, Bearer key) and its PagerDuty receiver
// with the URL pointed at /v2/enqueue (an integration of kind events, routing key). Alerts whose
// label via="events" take the PagerDuty receiver, every other one the webhook; the alert
// Watchdog, which a Prometheus keeps firing while it runs, beats the heartbeat "prometheus"
// every two seconds. Alerts are posted to Alertmanager's own API as a Prometheus would.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

#include "child_process.h"
#include "loopback_client.h"
#include "temp_home.h"

namespace kestrins::test {

inline constexpr const char* kAlertmanagerBin = "/usr/bin/prometheus-alertmanager";

inline bool AlertmanagerInstalled() {
    return QFileInfo(QString::fromLatin1(kAlertmanagerBin)).isExecutable();
}

// The configuration, as an operator would write it (the README shows the same receivers).
// Notifications of a group go out at once and every second after a change; a group that does
// not change is not sent again while the test runs.
inline QByteArray AlertmanagerConfig(quint16 apiPort, const QString& webhookKey,
                                     const QString& eventsKey) {
    return QStringLiteral(
               "route:\n"
               "  receiver: kestrins-webhook\n"
               "  group_by: ['alertname']\n"
               "  group_wait: 0s\n"
               "  group_interval: 1s\n"
               "  repeat_interval: 4h\n"
               "  routes:\n"
               "    - matchers: ['via=\"events\"']\n"
               "      receiver: kestrins-events\n"
               "    - matchers: ['alertname=\"Watchdog\"']\n"
               "      receiver: kestrins-heartbeat\n"
               "      repeat_interval: 2s\n"
               "receivers:\n"
               "  - name: kestrins-webhook\n"
               "    webhook_configs:\n"
               "      - url: http://127.0.0.1:%1/v1/alertmanager\n"
               "        send_resolved: true\n"
               "        http_config:\n"
               "          authorization:\n"
               "            credentials: %2\n"
               "  - name: kestrins-heartbeat\n"
               "    webhook_configs:\n"
               "      - url: http://127.0.0.1:%1/v1/heartbeat/prometheus\n"
               "        send_resolved: false\n"
               "        http_config:\n"
               "          authorization:\n"
               "            credentials: %2\n"
               "  - name: kestrins-events\n"
               "    pagerduty_configs:\n"
               "      - routing_key: %3\n"
               "        url: http://127.0.0.1:%1/v2/enqueue\n"
               "        send_resolved: true\n")
        .arg(apiPort)
        .arg(webhookKey, eventsKey)
        .toUtf8();
}

class Alertmanager {
  public:
    // Its configuration and storage go into `home`.
    explicit Alertmanager(const TempHome& home) : m_home(home), m_port(FreePort()) {}

    // Starts it with the receivers above; done once it says it is ready.
    ::testing::AssertionResult Start(quint16 apiPort, const QString& webhookKey,
                                     const QString& eventsKey) {
        m_home.WriteFile(QStringLiteral("alertmanager.yml"),
                         AlertmanagerConfig(apiPort, webhookKey, eventsKey));
        m_program.process.start(
            QString::fromLatin1(kAlertmanagerBin),
            {QStringLiteral("--config.file=") + m_home.File(QStringLiteral("alertmanager.yml")),
             QStringLiteral("--storage.path=") + m_home.File(QStringLiteral("alertmanager")),
             QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(m_port),
             // No cluster: nothing listens beyond the one loopback port.
             QStringLiteral("--cluster.listen-address=")});
        if (!m_program.process.waitForStarted(5000))
            return ::testing::AssertionFailure() << "Alertmanager did not start: "
                                                 << m_program.process.errorString().toStdString();
        if (!WaitUntil([&] { return HttpGet(m_port, "/-/ready").status == 200; }, 30000))
            return ::testing::AssertionFailure() << "Alertmanager did not become ready:\n"
                                                 << Log().toStdString();
        return ::testing::AssertionSuccess();
    }
    void Stop() { m_program.Stop(); }

    // Raises the alert `name` with `labels` beside its name, or raises it again (the same
    // labels are the same alert to Alertmanager, and its start is kept).
    ::testing::AssertionResult Fire(const QString& name, const QMap<QString, QString>& labels,
                                    const QString& summary) {
        return Post(name, labels, summary, false);
    }
    // Ends the alert as a Prometheus does when its condition has gone: the same alert, ended now.
    ::testing::AssertionResult Expire(const QString& name, const QMap<QString, QString>& labels,
                                      const QString& summary) {
        return Post(name, labels, summary, true);
    }

    // What it logged, for a failure that needs explaining.
    QString Log() const { return m_program.lines.join('\n'); }

  private:
    ::testing::AssertionResult Post(const QString& name, const QMap<QString, QString>& labels,
                                    const QString& summary, bool ended) {
        QJsonObject labelObject{{QStringLiteral("alertname"), name}};
        for (auto it = labels.begin(); it != labels.end(); ++it)
            labelObject.insert(it.key(), it.value());
        const QString identity = QJsonDocument(labelObject).toJson(QJsonDocument::Compact);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        if (!m_started.contains(identity)) m_started.insert(identity, now);
        QJsonObject alert{
            {QStringLiteral("labels"), labelObject},
            {QStringLiteral("annotations"), QJsonObject{{QStringLiteral("summary"), summary}}},
            {QStringLiteral("startsAt"), m_started.value(identity).toString(Qt::ISODate)}};
        if (ended) alert.insert(QStringLiteral("endsAt"), now.toString(Qt::ISODate));
        const HttpAnswer answer =
            HttpPost(m_port, "/api/v2/alerts", QJsonDocument(QJsonArray{alert}).toJson());
        if (answer.status != 200)
            return ::testing::AssertionFailure() << "Alertmanager answered " << answer.status
                                                 << ": " << answer.body.toStdString();
        return ::testing::AssertionSuccess();
    }

    const TempHome& m_home;
    quint16 m_port;
    Program m_program{QProcess::MergedChannels};  // its log is on standard error
    QMap<QString, QDateTime> m_started;           // by the alert's labels
};

}  // namespace kestrins::test
