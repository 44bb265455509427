#pragma once
// What the sends to come meet, as control lines set it: values for the next sends in turn
// (each control line adds one) and a value for every send to one number. The simulator keeps
// one set for +CMS ERROR answers and one for the status of delivery reports.

#include <QString>
#include <deque>
#include <map>
#include <optional>

namespace kestrins {

class OutcomeRules {
  public:
    // `value` for the next send when `number` is empty, else for every send to `number`.
    void Add(int value, const QString& number) {
        if (number.isEmpty()) {
            m_next.push_back(value);
        } else {
            m_byNumber[Key(number)] = value;
        }
    }
    void ClearFor(const QString& number) { m_byNumber.erase(Key(number)); }
    void Clear() {
        m_next.clear();
        m_byNumber.clear();
    }

    // For a send to `number`: the first value waiting for the next send (taken), else the
    // number's own, else nothing.
    std::optional<int> Take(const QString& number) {
        if (!m_next.empty()) {
            const int value = m_next.front();
            m_next.pop_front();
            return value;
        }
        const auto found = m_byNumber.find(Key(number));
        if (found == m_byNumber.end()) return std::nullopt;
        return found->second;
    }

  private:
    // "+44 7700 900123" and "447700900123" name the same number.
    static QString Key(const QString& number) {
        QString key = number;
        key.remove(QLatin1Char(' '));
        if (key.startsWith(QLatin1Char('+'))) key.remove(0, 1);
        return key;
    }

    std::deque<int> m_next;
    std::map<QString, int> m_byNumber;
};

}  // namespace kestrins
