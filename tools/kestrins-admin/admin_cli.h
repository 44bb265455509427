#pragma once
// What every command of kestrins-admin shares: the command line after its options, and how
// results, refusals and usage errors are printed with their exit status.

#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <map>
#include <utility>
#include <vector>

#include "roster.h"

namespace kestrins::admin {

inline constexpr int kUsage = 64;
inline constexpr int kDataError = 65;
inline constexpr int kUnavailable = 69;

// The command line after the options: words, and the options given.
struct Arguments {
    QStringList words;
    bool json = false;
    bool dryRun = false;
    std::map<QString, QString> values;  // --description TEXT, ...: the last one given
    // Every valued option in the order given, for those that may come more than once
    // (--person, --schedule, --rotation of a level's targets).
    std::vector<std::pair<QString, QString>> ordered;
    QStringList flags;  // --confirm, ...

    bool Has(const QString& option) const { return values.count(option) != 0; }
    QString Value(const QString& option) const {
        const auto it = values.find(option);
        return it == values.end() ? QString() : it->second;
    }
    bool Flag(const QString& flag) const { return flags.contains(flag); }
};

// A line on standard output.
void Print(const QString& text);
// "kestrins-admin: TEXT" on standard error; gives back `status`.
int Fail(int status, const QString& text);
// A command line that is wrong: the line and where to find help; 64.
int Usage(const QString& text);
// A refusal as one line naming the field and the value: `field "value": why`; 65.
int Refused(const SaveOutcome& outcome);
// Prints `done` when the outcome is Saved; else the refusal.
int Report(const SaveOutcome& outcome, const QString& done);
void PrintJson(const QJsonValue& value);
// "-" for nothing, in the tab-separated lists.
QString Shown(const QString& text);
// A refusal of an invalid value.
SaveOutcome Invalid(const QString& field, const QString& value, const QString& why);

}  // namespace kestrins::admin
