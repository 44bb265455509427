#pragma once
// Who is on call for each level of a group, or for a schedule or rotation, at a moment, and
// the hand-overs coming within a span: what `kestrins-admin oncall` prints and the status
// endpoint's GET /oncall answers, counted by the same Roster as the server's pages.

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

#include "oncall.h"
#include "roster.h"

namespace kestrins {

struct OnCallLevel {
    int level = 0;        // 0 for a schedule or rotation asked for itself
    QStringList targets;  // as Roster::TargetText writes them; empty for a level's own number
    std::vector<Roster::PagedPerson> people;  // on call at the moment asked
    bool gap = false;                         // nobody on call
};

// A change of who is on call at a level.
struct OnCallHandover {
    qint64 at = 0;
    int level = 0;
    std::vector<Roster::PagedPerson> people;  // on call from then on
};

struct OnCallReport {
    QString kind;  // "group", "schedule" or "rotation"
    QString name;
    qint64 at = 0;
    std::vector<OnCallLevel> levels;
    std::optional<MaintenanceEntry> maintenance;  // a group's window on at that moment
    std::vector<OnCallHandover> handovers;        // in (at, at + next], in order
};

// True when none of `people` has a number that can be paged: the server passes such a level.
bool NobodyToPage(const std::vector<Roster::PagedPerson>& people);

// For `name` (a group, else a schedule, else a rotation; every group when empty) at `at`,
// with the hand-overs of the `nextSeconds` after it. Nothing, and *error saying why, when the
// name is none of them.
std::optional<std::vector<OnCallReport>> BuildOnCallReports(Roster& roster, const QString& name,
                                                            qint64 at, qint64 nextSeconds,
                                                            QString* error);
// As kestrins-admin prints it; times in the server's zone.
QString OnCallText(const std::vector<OnCallReport>& reports);
// As GET /oncall answers it: {"at": ..., "reports": [...]}, times as ISO 8601 with offset in
// the server's zone. Numbers are masked to their last three digits as everywhere else on the
// status endpoint (MaskedNumber), unless `maskNumbers` is false. A maintenance window's start
// and end are those of the span on at the moment asked (a weekly window's of this week).
QByteArray OnCallJson(const std::vector<OnCallReport>& reports, bool maskNumbers = true);

}  // namespace kestrins
