#pragma once
// What the server's status endpoint answers (/health, /alerts, /queue), shown for a person.
// Pure: JSON bytes in, text out. A document that is not of the expected shape gives nullopt,
// which the caller reports as "no proper answer".

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace kestrins::client {

enum class Health { Ok, Degraded, Down };

struct HealthReport {
    Health health = Health::Down;
    QString text;  // a few lines, each ending in a newline
};

// The /health document: an object whose "status" is "ok", "degraded" or "down".
std::optional<HealthReport> ReadHealth(const QByteArray& json);

// The /alerts document (an array of alerts) as a table with each alert's levels beneath it;
// "No open alerts." (or "No alerts." with `all`) when it is empty. `width` is the width of
// the screen in characters, 0 for no limit.
std::optional<QString> AlertsTable(const QByteArray& json, bool all, int width);

// The /queue document (an array of messages) as a table; "The queue is empty." when empty.
std::optional<QString> QueueTable(const QByteArray& json, int width);

// Left-aligned columns two blanks apart (right-aligned where `right` says so), one line per
// row after the header line. The last column is cut with an ellipsis so that a line fits in
// `width` (0: no limit), though never narrower than its header. Control and bidi characters
// in a cell are escaped (EscapeControls), so that an outside text cannot move the cursor, break a
// line or turn the text around.
struct Table {
    QStringList headers;
    QList<bool> right;  // per column; missing entries are left-aligned
    QList<QStringList> rows;
};
QStringList FormatTable(const Table& table, int width);

}  // namespace kestrins::client
