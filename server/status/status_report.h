#pragma once
// What the status endpoint says, built from plain facts: the health verdict with its reasons,
// the Prometheus text, and the JSON of the alert and queue lists. No I/O here; the endpoint
// (status_endpoint.h) gathers the facts and serves the results.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <vector>

#include "alert_history.h"
#include "textutil.h"

namespace kestrins {

// One modem as the server sees it.
struct ModemFacts {
    QString port;
    bool open = false;
    bool ready = false;
    QString sim;            // "ready", "PIN wanted", "PIN refused", "PUK wanted", "unknown"
    int registration = -1;  // +CREG stat, -1 unknown
    int signal = -1;        // +CSQ rssi, 99 none, -1 not read yet
};

// The servers that share the database, as this one sees them.
struct ClusterFacts {
    QString server;  // this server's name (host:listener port)
    bool leads = false;
    QString leader;  // the server that leads; empty when none has been seen lately
    int alive = 0;   // servers seen within the last 30 s (this one on the file)
};

struct StatusFacts {
    QString version;
    QString started;
    bool stopping = false;
    bool databaseOpen = false;
    QString engine;         // "file" or "postgresql"
    QString location;       // never with a password
    QString databaseError;  // set when the figures could not be read
    std::vector<ModemFacts> modems;
    std::optional<QueueFigures> queue;
    std::optional<ClusterFacts> cluster;
    qint64 commits = -1;  // of the server's own connection; -1 when the database is not open
    // Each level that names targets, by group and level: true while nobody is on call there.
    std::map<std::pair<QString, int>, bool> onCallGaps;
};

// A queued message older than this makes the server degraded.
inline constexpr qint64 kQueueTooOldSeconds = 5 * 60;

struct Health {
    QString status;  // "ok", "degraded", "down"
    QStringList reasons;
    int httpStatus = 200;
    QJsonObject json;
};
Health AssessHealth(const StatusFacts& facts);

// The alerts with their levels. A level's response code is never shown ("code" is null): a
// waiting level's code acknowledges the alert.
QJsonArray AlertsJson(const std::vector<AlertView>& alerts);

enum class Numbers { Masked, Full };
// The queued messages. Their numbers are masked to the last three digits unless `numbers` is
// Full; the response code a message carries is never shown ("response_code" is null), only
// 0 for a message that carries none.
QJsonArray QueueJson(const std::vector<QueuedView>& queue, Numbers numbers = Numbers::Masked);

// Why a reply that carried a code acknowledged nothing (kestrins_replies_refused_total).
enum class RefusedReply {
    NotAPhoneNumber,  // an alphanumeric or short sender, for a waiting level
    NotAMember,       // a phone that is no member of the level's group
    WrongCode,        // the code matched no waiting level
    LevelEnded,       // the code was sent to the sender, and its level has moved on or ended
    Ignored,          // the sender sent too many wrong codes lately
};
inline constexpr const char* kRefusedReplyReasons[] = {"not_a_phone_number", "not_a_member",
                                                       "wrong_code", "level_ended", "ignored"};

// What a call came to (kestrins_calls_total, tbcall.call_outcome).
inline constexpr const char* kCallOutcomeNames[] = {"answered", "busy", "noanswer", "rejected",
                                                    "failed"};

// The counters and the request histogram, counted since start-up.
class ServerMetrics {
  public:
    // Upper bounds of the request-duration buckets, in seconds.
    static constexpr std::array<double, 12> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                        0.1,   0.25,   0.5,   1.0,  2.5,   10.0};

    // The counters are counted by every modem's thread; the request histogram only on the
    // server's own.
    std::atomic<qint64> alerts = 0;
    std::atomic<qint64> escalations = 0;
    std::atomic<qint64> repeats = 0;  // requests a waiting keyed alert absorbed
    std::atomic<qint64> resolved = 0;
    std::atomic<qint64> unanswered = 0;
    std::atomic<qint64> acknowledgements = 0;
    std::atomic<qint64> held = 0;       // alerts a maintenance window held when they came
    std::atomic<qint64> handovers = 0;  // hand-over notices queued
    std::atomic<qint64> sent = 0;
    std::atomic<qint64> failed = 0;
    std::atomic<qint64> delivered = 0;
    std::array<std::atomic<qint64>, std::size(kRefusedReplyReasons)> refusedReplies{};
    void CountRefused(RefusedReply why) { ++refusedReplies[std::size_t(why)]; }
    std::array<std::atomic<qint64>, std::size(kCallOutcomeNames)> calls{};
    // One call, by its outcome (one of kCallOutcomeNames; anything else counts as failed).
    void CountCall(const QString& outcome);

    void CountRequest(int code, double seconds);
    // One request of the events API, by the integration's name (empty for a key that named
    // none) and its outcome ("accepted", "invalid", "unauthorized", "too_many", "busy",
    // "failed", "not_found"). Main thread only.
    void CountApiRequest(const QString& integration, const char* outcome);
    // A heartbeat that went missing (main thread only).
    void CountMissedHeartbeat(const QString& name);
    // The Prometheus text exposition (version 0.0.4) of the counters and of `facts`' gauges.
    QByteArray Render(const StatusFacts& facts) const;

  private:
    std::map<int, qint64> m_requests;  // by answer code
    std::map<std::pair<QString, QByteArray>, qint64> m_apiRequests;
    std::map<QString, qint64> m_missedHeartbeats;
    std::array<qint64, kBuckets.size()> m_bucketCounts{};
    qint64 m_durationCount = 0;
    double m_durationSum = 0;
};

}  // namespace kestrins
