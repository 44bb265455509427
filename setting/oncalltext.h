#pragma once
// How the console writes and reads the people of a rotation and the rules of a schedule in
// its boxes. A person is written by name (or "#<id>" when it has none); a list of people is
// "Ann, Bob, Ann". A rule is one line: "<days> <from>-<to> <who>", such as
// "mon-fri 09:00-18:00 Ann" or "daily 18:00-09:00 rotation night"; <who> is a person, or a
// rotation, named as "person <name>" or "rotation <name>" where a bare name would fit both.
// Pure: the people and rotations to read against come in.

#include <QString>
#include <vector>

#include "oncall.h"
#include "roster.h"

namespace kestrins {

// As the lists show a person: the name, else the first number, else "#<id>".
QString PersonLabel(const PersonEntry& person);
// How the boxes write a person: the name, else "#<id>".
QString PersonToken(const PersonEntry& person);

// The people of "Ann, #4, Bob" by id, in order, repeats kept; a refusal naming "people" and
// the first name that is nobody's.
SaveOutcome ParsePeopleList(const QString& text, const std::vector<PersonEntry>& people,
                            std::vector<qint64>* ids);
QString PeopleListText(const std::vector<qint64>& ids, const std::vector<PersonEntry>& people);

// One rule a line (blank lines are skipped); a refusal naming "rule" and the line.
SaveOutcome ParseRuleLines(const QString& text, const std::vector<PersonEntry>& people,
                           const std::vector<RotationEntry>& rotations,
                           std::vector<ScheduleRule>* rules);
QString RuleLinesText(const std::vector<ScheduleRule>& rules,
                      const std::vector<PersonEntry>& people,
                      const std::vector<RotationEntry>& rotations);

}  // namespace kestrins
