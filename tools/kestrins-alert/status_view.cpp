#include "status_view.h"

#include "textutil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>

namespace kestrins::client {

namespace {

const QChar kEllipsis(0x2026);
// The last column keeps at least this many characters, however narrow the screen.
constexpr int kNarrowestLast = 8;

std::optional<QJsonDocument> Parse(const QByteArray& json) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError) return std::nullopt;
    return doc;
}

// An array whose every element is an object, or nullopt.
std::optional<QJsonArray> ObjectArray(const QByteArray& json) {
    const auto doc = Parse(json);
    if (!doc || !doc->isArray()) return std::nullopt;
    const QJsonArray array = doc->array();
    for (const QJsonValue& v : array)
        if (!v.isObject()) return std::nullopt;
    return array;
}

// A value as a person reads it: texts as they stand, whole numbers without a fraction,
// "-" for what is null or missing.
QString Shown(const QJsonValue& v) {
    switch (v.type()) {
        case QJsonValue::String:
            return v.toString();
        case QJsonValue::Double: {
            const double d = v.toDouble();
            const qint64 whole = v.toInteger(-1);
            return double(whole) == d ? QString::number(whole) : QString::number(d);
        }
        case QJsonValue::Bool:
            return v.toBool() ? QStringLiteral("yes") : QStringLiteral("no");
        default:
            return QStringLiteral("-");
    }
}

bool Has(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    return !v.isNull() && !v.isUndefined();
}

QString Duration(qint64 seconds) {
    if (seconds < 60) return QStringLiteral("%1 s").arg(seconds);
    if (seconds < 3600) return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
    return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg(seconds % 3600 / 60);
}

QString Count(qint64 n, const char* one, const char* many) {
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

QString Signal(const QJsonValue& csq) {
    if (csq.isNull() || csq.isUndefined()) return QStringLiteral("signal not read yet");
    const qint64 n = csq.toInteger(-1);
    if (n == 99) return QStringLiteral("signal unknown (99)");
    if (n == 0) return QStringLiteral("no signal (0)");
    return QStringLiteral("signal %1 of 31").arg(Shown(csq));
}

QString ServerLine(const QJsonObject& s) {
    QStringList parts;
    if (Has(s, "version")) parts << Shown(s.value(QLatin1String("version")));
    if (Has(s, "started"))
        parts << QStringLiteral("started ") + Shown(s.value(QLatin1String("started")));
    if (s.value(QLatin1String("stopping")).toBool()) parts << QStringLiteral("stopping");
    return parts.join(QStringLiteral(", "));
}

QString DatabaseLine(const QJsonObject& d) {
    QStringList parts;
    parts << (d.value(QLatin1String("open")).toBool() ? QStringLiteral("open")
                                                      : QStringLiteral("not open"));
    if (Has(d, "engine")) parts << Shown(d.value(QLatin1String("engine")));
    if (Has(d, "location")) parts << Shown(d.value(QLatin1String("location")));
    return parts.join(QStringLiteral(", "));
}

QString ModemLine(const QJsonObject& m) {
    QStringList parts;
    if (Has(m, "port")) parts << Shown(m.value(QLatin1String("port")));
    if (!m.value(QLatin1String("open")).toBool(true)) parts << QStringLiteral("line closed");
    parts << (m.value(QLatin1String("ready")).toBool() ? QStringLiteral("ready")
                                                       : QStringLiteral("not ready"));
    if (Has(m, "sim")) parts << QStringLiteral("SIM ") + Shown(m.value(QLatin1String("sim")));
    if (Has(m, "registration"))
        parts << QStringLiteral("network ") + Shown(m.value(QLatin1String("registration")));
    parts << Signal(m.value(QLatin1String("signal_csq")));
    return parts.join(QStringLiteral(", "));
}

QString QueueLine(const QJsonObject& q) {
    const qint64 messages = q.value(QLatin1String("messages")).toInteger();
    QStringList parts{Count(messages, "message", "messages")};
    if (messages > 0 && Has(q, "oldest_seconds"))
        parts << QStringLiteral("the oldest waiting ") +
                     Duration(q.value(QLatin1String("oldest_seconds")).toInteger());
    if (Has(q, "alerts_waiting"))
        parts << Count(q.value(QLatin1String("alerts_waiting")).toInteger(), "alert waiting",
                       "alerts waiting") +
                     QStringLiteral(" for an acknowledgement");
    return parts.join(QStringLiteral(", "));
}

// "  Name:     value" lines, the values aligned; a second and further value of a name (the
// reasons) on lines of their own beneath the first.
void AddLine(QString& text, const char* name, const QStringList& values) {
    constexpr int kNameWidth = 10;
    for (qsizetype i = 0; i < values.size(); ++i) {
        const QString label = i == 0 ? QLatin1String(name) + QLatin1Char(':') : QString();
        text += label.leftJustified(kNameWidth) + EscapeControls(values[i]) + QLatin1Char('\n');
    }
}

// The lines of one level of an alert: its code and what happened to it, with the times as the
// endpoint gives them. The events wrap onto further lines, aligned, to stay within `width`.
QStringList LevelLines(const QJsonObject& level, const QString& margin, int width) {
    static const char* const kEvents[] = {"notified", "sent",         "delivered",
                                          "failed",   "acknowledged", "expired"};
    QStringList events;
    for (const char* event : kEvents)
        if (Has(level, event)) {
            QString shown = QLatin1String(event) + QLatin1Char(' ') +
                            EscapeControls(Shown(level.value(QLatin1String(event))));
            // Why an e-mail of the level was given up.
            if (qstrcmp(event, "failed") == 0 && Has(level, "failed_reason"))
                shown += QStringLiteral(" (") +
                         EscapeControls(Shown(level.value(QLatin1String("failed_reason")))) +
                         QLatin1Char(')');
            // Who acknowledged, and through which path.
            if (qstrcmp(event, "acknowledged") == 0 && Has(level, "acknowledged_by"))
                shown += QStringLiteral(" by ") +
                         EscapeControls(Shown(level.value(QLatin1String("acknowledged_by"))));
            if (qstrcmp(event, "acknowledged") == 0 && Has(level, "acknowledged_via"))
                shown += QStringLiteral(" (") +
                         EscapeControls(Shown(level.value(QLatin1String("acknowledged_via")))) +
                         QLatin1Char(')');
            events << shown;
        }
    // The calls placed for it: "call ***123 busy after 3 s".
    for (const QJsonValue& call : level.value(QLatin1String("calls")).toArray()) {
        QString shown = QStringLiteral("call %1 %2 after %3 s")
                            .arg(call[QLatin1String("number")].toString(),
                                 call[QLatin1String("outcome")].toString())
                            .arg(call[QLatin1String("seconds")].toInt());
        if (call[QLatin1String("reason")].isString())
            shown += QStringLiteral(" (%1)").arg(call[QLatin1String("reason")].toString());
        events << EscapeControls(shown);
    }
    if (events.isEmpty()) events << QStringLiteral("waiting");
    // Whom a level that names schedules or people paged.
    const QJsonArray paged = level.value(QLatin1String("paged")).toArray();
    if (!paged.isEmpty()) {
        QStringList people;
        for (const QJsonValue& person : paged) {
            const QString name = person[QLatin1String("name")].toString();
            people << (name.isEmpty() ? person[QLatin1String("number")].toString() : name);
        }
        events.prepend(QStringLiteral("paged ") +
                       EscapeControls(people.join(QStringLiteral(", "))));
    }
    // The endpoint shows no codes; a code is shown only where an endpoint gives one.
    const QString code = Has(level, "code")
                             ? QStringLiteral(", code ") + Shown(level.value(QLatin1String("code")))
                             : QString();
    QString line =
        margin +
        EscapeControls(
            QStringLiteral("level %1%2: ").arg(Shown(level.value(QLatin1String("level"))), code));
    const QString hanging(line.size(), QLatin1Char(' '));
    QStringList lines;
    for (qsizetype i = 0; i < events.size(); ++i) {
        const QString piece = events[i] + (i + 1 < events.size() ? QStringLiteral(",") : QString());
        const bool first = line.size() == hanging.size();
        if (!first && width > 0 && line.size() + 1 + piece.size() > width) {
            lines << line;
            line = hanging;
        } else if (!first) {
            line += QLatin1Char(' ');
        }
        line += piece;
    }
    return lines << line;
}

QString Joined(const QStringList& lines) {
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

}  // namespace

std::optional<HealthReport> ReadHealth(const QByteArray& json) {
    const auto doc = Parse(json);
    if (!doc || !doc->isObject()) return std::nullopt;
    const QJsonObject o = doc->object();
    const QString status = o.value(QLatin1String("status")).toString();
    HealthReport report;
    if (status == QLatin1String("ok"))
        report.health = Health::Ok;
    else if (status == QLatin1String("degraded"))
        report.health = Health::Degraded;
    else if (status == QLatin1String("down"))
        report.health = Health::Down;
    else
        return std::nullopt;

    AddLine(report.text, "Status", {status});
    QStringList reasons;
    for (const QJsonValue& r : o.value(QLatin1String("reasons")).toArray()) reasons << Shown(r);
    AddLine(report.text, "Reasons", reasons);
    const auto section = [&o](const char* name) { return o.value(QLatin1String(name)).toObject(); };
    if (o.value(QLatin1String("server")).isObject())
        AddLine(report.text, "Server", {ServerLine(section("server"))});
    if (o.value(QLatin1String("database")).isObject())
        AddLine(report.text, "Database", {DatabaseLine(section("database"))});
    // A server with several modems lists each of them; "modem" is the first.
    QStringList modems;
    for (const QJsonValue& m : o.value(QLatin1String("modems")).toArray())
        if (m.isObject()) modems << ModemLine(m.toObject());
    if (modems.isEmpty() && o.value(QLatin1String("modem")).isObject())
        modems << ModemLine(section("modem"));
    AddLine(report.text, modems.size() > 1 ? "Modems" : "Modem", modems);
    if (o.value(QLatin1String("queue")).isObject())
        AddLine(report.text, "Queue", {QueueLine(section("queue"))});
    return report;
}

std::optional<QString> AlertsTable(const QByteArray& json, bool all, int width) {
    const auto alerts = ObjectArray(json);
    if (!alerts) return std::nullopt;
    if (alerts->isEmpty())
        return all ? QStringLiteral("No alerts.\n") : QStringLiteral("No open alerts.\n");

    Table table{{QStringLiteral("ALERT"), QStringLiteral("CREATED"), QStringLiteral("GROUP"),
                 QStringLiteral("LEVEL"), QStringLiteral("STATE"), QStringLiteral("TEXT")},
                {true, false, false, true, false, false},
                {}};
    qsizetype indent = table.headers[0].size();
    for (const QJsonValue& v : *alerts) {
        const QJsonObject a = v.toObject();
        QStringList row;
        for (const char* key : {"alert", "created", "group", "level", "state", "text"})
            row << Shown(a.value(QLatin1String(key)));
        indent = std::max(indent, row[0].size());
        table.rows << row;
    }
    const QStringList rows = FormatTable(table, width);
    QStringList lines{rows[0]};
    const QString margin(indent + 2, QLatin1Char(' '));
    for (qsizetype i = 0; i < alerts->size(); ++i) {
        lines << rows[i + 1];
        for (const QJsonValue& level :
             alerts->at(i).toObject().value(QLatin1String("levels")).toArray())
            lines << LevelLines(level.toObject(), margin, width);
    }
    return Joined(lines);
}

std::optional<QString> QueueTable(const QByteArray& json, int width) {
    const auto messages = ObjectArray(json);
    if (!messages) return std::nullopt;
    if (messages->isEmpty()) return QStringLiteral("The queue is empty.\n");

    Table table{{QStringLiteral("MESSAGE"), QStringLiteral("NUMBER"), QStringLiteral("FOR"),
                 QStringLiteral("CREATED"), QStringLiteral("NEXT TRY"), QStringLiteral("TRIES"),
                 QStringLiteral("LAST REASON")},
                {true, false, false, false, false, true, false},
                {}};
    for (const QJsonValue& v : *messages) {
        const QJsonObject m = v.toObject();
        const QJsonValue code = m.value(QLatin1String("response_code"));
        // Code 0 is an answer to a member (a reply), any other the level being paged; the
        // endpoint does not show which code that level has.
        const QString target = code.isDouble() && code.toInteger() == 0 ? QStringLiteral("reply")
                               : code.isDouble() ? QStringLiteral("code ") + Shown(code)
                                                 : QStringLiteral("alert");
        table.rows << QStringList{Shown(m.value(QLatin1String("code"))),
                                  Shown(m.value(QLatin1String("number"))),
                                  target,
                                  Shown(m.value(QLatin1String("created"))),
                                  Shown(m.value(QLatin1String("next_try"))),
                                  Shown(m.value(QLatin1String("tries"))),
                                  Shown(m.value(QLatin1String("last_reason")))};
    }
    return Joined(FormatTable(table, width));
}

QStringList FormatTable(const Table& table, int width) {
    const qsizetype columns = table.headers.size();
    QList<QStringList> cells{table.headers};
    for (const QStringList& row : table.rows) {
        QStringList cleaned;
        for (qsizetype c = 0; c < columns; ++c) cleaned << EscapeControls(row.value(c));
        cells << cleaned;
    }
    QList<qsizetype> widths(columns, 0);
    for (const QStringList& row : cells)
        for (qsizetype c = 0; c < columns; ++c) widths[c] = std::max(widths[c], row[c].size());

    // The columns before the last, with their gaps, and what remains for the last.
    qsizetype before = 0;
    for (qsizetype c = 0; c + 1 < columns; ++c) before += widths[c] + 2;
    const qsizetype narrowest =
        std::max<qsizetype>(kNarrowestLast, table.headers.value(columns - 1).size());
    const qsizetype room = width > 0 ? std::max(width - before, narrowest) : -1;

    QStringList lines;
    for (const QStringList& row : cells) {
        QString line;
        for (qsizetype c = 0; c < columns; ++c) {
            QString cell = row[c];
            const bool last = c + 1 == columns;
            if (last && room >= 0 && cell.size() > room) cell = cell.left(room - 1) + kEllipsis;
            if (table.right.value(c))
                cell = cell.rightJustified(widths[c]);
            else if (!last)
                cell = cell.leftJustified(widths[c]);
            line += cell + (last ? QString() : QStringLiteral("  "));
        }
        // A blank last cell leaves no trailing blanks behind.
        while (line.endsWith(QLatin1Char(' '))) line.chop(1);
        lines << line;
    }
    return lines;
}

}  // namespace kestrins::client
