#include "textutil.h"

#include <QList>
#include <cstring>

namespace kestrins {

QString SplitField(const QString& delimiter, const QString& text, int index) {
    if (text.size() > 32767 || index < 0) return {};
    if (delimiter.isEmpty()) return index == 0 ? text : QString();
    qsizetype from = 0;
    for (int field = 0;; ++field) {
        const qsizetype at = text.indexOf(delimiter, from);
        if (field == index) return text.mid(from, at < 0 ? -1 : at - from);
        if (at < 0) return {};
        from = at + delimiter.size();
    }
}

QString ReplaceText(const QString& text, const QString& find, const QString& replacement, int start,
                    int count, int compareMode) {
    if (find.isEmpty() || find == replacement) return text;
    const Qt::CaseSensitivity cs = compareMode == 1 ? Qt::CaseInsensitive : Qt::CaseSensitive;
    QString result = text;
    qsizetype from = qMax(start, 1) - 1;
    int made = 0;
    for (;;) {
        const qsizetype at = result.indexOf(find, from, cs);
        if (at < 0) break;
        result.replace(at, find.size(), replacement);
        ++made;
        if (count != -1 && made >= count) break;
        from = at + replacement.size();
    }
    return result;
}

QString TrimSpaces(const QString& text) {
    qsizetype from = 0, to = text.size();
    while (from < to && text.at(from) == QLatin1Char(' ')) ++from;
    while (to > from && text.at(to - 1) == QLatin1Char(' ')) --to;
    return text.mid(from, to - from);
}

bool IsValidMobileNumber(const QString& text) {
    const QString number = TrimSpaces(text);
    qsizetype from = number.startsWith(QLatin1Char('+')) ? 1 : 0;
    int digits = 0;
    for (; from < number.size(); ++from) {
        const QChar c = number.at(from);
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            ++digits;
        else if (c != QLatin1Char(' '))
            return false;
    }
    return digits >= 3 && digits <= 20;
}

bool IsMailAddress(const QString& text) {
    const qsizetype at = text.indexOf(QLatin1Char('@'));
    if (text.size() > 254 || at < 1 || at > 64 || at == text.size() - 1) return false;
    // Dot-separated words, none empty, each character allowed by `allowed`.
    const auto words = [](QStringView part, auto allowed) {
        for (const QStringView word : part.split(QLatin1Char('.'))) {
            if (word.isEmpty() || word.size() > 63) return false;
            for (const QChar c : word)
                if (c.unicode() >= 0x80 || !allowed(char(c.unicode()))) return false;
        }
        return true;
    };
    const auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    const QStringView local = QStringView(text).left(at);
    const QStringView domain = QStringView(text).mid(at + 1);
    if (!words(local, [&](char c) {
            return alnum(c) || (c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c));
        }))
        return false;
    if (!words(domain, [&](char c) { return alnum(c) || c == '-'; })) return false;
    for (const QStringView label : domain.split(QLatin1Char('.')))
        if (label.startsWith(QLatin1Char('-')) || label.endsWith(QLatin1Char('-'))) return false;
    return true;
}

QString MaskedNumber(const QString& number) {
    const qsizetype shown = number.size() > 3 ? 3 : 0;
    return QString(number.size() - shown, QLatin1Char('*')) + number.right(shown);
}

QString MobileNumberRule() {
    return QStringLiteral(
        "an optional + followed by 3 to 20 digits, blanks allowed "
        "(for example +44 7700 900123)");
}

namespace {

bool IsControl(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool ReordersOrBreaksText(char16_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

}  // namespace

QString EscapeControls(const QString& text) {
    // Most texts need nothing: they are given back as they are.
    qsizetype first = 0;
    while (first < text.size() && !IsControl(text[first].unicode()) &&
           !ReordersOrBreaksText(text[first].unicode()))
        ++first;
    if (first == text.size()) return text;
    QString out = text.left(first);
    for (qsizetype i = first; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (IsControl(c))
            out += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
        else if (ReordersOrBreaksText(c))
            out += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
        else
            out += text[i];
    }
    return out;
}

}  // namespace kestrins
