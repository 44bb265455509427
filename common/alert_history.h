#pragma once
// What an operator looks at: the recent alerts with the road each took, the messages waiting
// to go out, and the few figures that say whether paging keeps up. Read-only; the server's
// status endpoint and the console's Alerts view show the same rows from here.

#include <QString>
#include <optional>
#include <vector>

#include "datastore.h"

namespace kestrins {

// One level of an alert: who was paged with which code, and what became of the page.
// Times are stored date-times ('YYYY-MM-DD HH:MM:SS'); empty where it has not happened or is
// not known.
struct AlertLevelView {
    qint64 level = 0;
    qint64 responseCode = 0;
    QString notified;   // the level was reached and its message queued
    QString sent;       // the first part went out
    QString delivered;  // every part was reported delivered
    QString failed;     // a part was reported failed, or the page was given up
    // Why a page of another channel (an e-mail) was given up: the relay's words.
    QString failedReason;
    QString acknowledged;  // a reply with the code came back, or an acknowledgement by request
    QString ackBy;         // who acknowledged: the sender's number, the client or integration
    QString ackVia;        // the path: "sms", "request" (the alert port), "api"; empty: unknown
    QString expired;       // the response time ran out (the next level's start; empty
                           // for the last level, which has none)
    QString status;        // as stored: "Ack", "Expired", "Failed", "Resolved", or empty
                           // while waiting
    // The people a level that names schedules, rotations or people paged, as they were then.
    struct Paged {
        QString name;
        QString number;
        bool operator==(const Paged&) const = default;
    };
    std::vector<Paged> paged;
    // The calls placed for the level, in the order they were placed.
    struct Call {
        QString number;
        QString outcome;  // "answered", "busy", "noanswer", "rejected", "failed"
        QString reason;   // why it failed; empty else
        QString start;
        int seconds = 0;  // from the dial until the outcome was known
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
};

// The states of an alert, as shown.
inline constexpr const char* kAlertWaiting = "waiting";
inline constexpr const char* kAlertAcknowledged = "acknowledged";
inline constexpr const char* kAlertUnacknowledged = "ended unacknowledged";
inline constexpr const char* kAlertFailed = "failed";
inline constexpr const char* kAlertResolved = "resolved";
// Waiting for the end of its group's maintenance window, paging nobody.
inline constexpr const char* kAlertHeld = "held";
// Held through a window that drops what it held.
inline constexpr const char* kAlertDropped = "dropped";

struct AlertView {
    qint64 alertCode = 0;
    QString group;
    QString text;
    QString created;
    qint64 level = 0;  // the current (or last) level
    QString state;     // one of the kAlert... texts
    QString key;       // the client's name for the problem; empty for none
    qint64 count = 1;  // requests it took (a keyed alert absorbs repeats while it waits)
    std::vector<AlertLevelView> levels;
};

enum class AlertFilter { Open, All };

// The newest `limit` alerts (all, or only those still waiting), newest first, each with its
// levels in the order they were reached. Raises DataError.
std::vector<AlertView> ReadRecentAlerts(DataStore& store, AlertFilter filter, int limit);

// A message waiting in the outgoing queue.
struct QueuedView {
    qint64 code = 0;
    QString number;
    QString created;  // empty for messages queued by a version that did not record it
    QString nextTry;
    int tries = 0;
    QString lastReason;
    qint64 responseCode = 0;  // of the level it pages; 0 for a reply
};

// The queue in the order the dispatcher takes it, at most `limit` rows.
std::vector<QueuedView> ReadQueue(DataStore& store, int limit);

// The figures that say whether paging keeps up.
struct QueueFigures {
    qint64 messages = 0;       // messages in the outgoing queue
    qint64 oldestSeconds = 0;  // how long the oldest of them has waited (0 when none)
    qint64 alertsWaiting = 0;  // alerts waiting for an acknowledgement
};
QueueFigures ReadQueueFigures(DataStore& store, const QDateTime& now);

}  // namespace kestrins
