#include "reply_rules.h"

namespace kestrins {

namespace {

constexpr int kComparedDigits = 9;

QString DigitsOf(const QString& number) {
    QString digits;
    for (const QChar c : number)
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) digits += c;
    return digits;
}

}  // namespace

std::optional<qint64> ResponseCodeOf(const QString& reply) {
    const QString text = reply.trimmed();
    if (text.isEmpty() || text.size() > 18) return std::nullopt;
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    bool ok = false;
    const qint64 code = text.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return code;
}

QString InternationalDigits(const QString& number, const QString& countryCode) {
    const QString trimmed = number.trimmed();
    QString digits = DigitsOf(trimmed);
    if (digits.isEmpty() || trimmed.startsWith(QLatin1Char('+'))) return digits;
    if (digits.startsWith(QLatin1String("00"))) return digits.mid(2);  // international prefix
    if (digits.startsWith(QLatin1Char('0'))) return countryCode + digits.mid(1);  // national
    return digits;
}

bool IsPhoneNumberSender(const QString& sender) {
    const QString text = sender.trimmed();
    int digits = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            ++digits;
        else if (c != QLatin1Char(' ') && !(c == QLatin1Char('+') && i == 0))
            return false;
    }
    return digits >= kComparedDigits;
}

std::pair<qint64, qint64> RandomCodeRange(int digits) {
    qint64 first = 1;
    for (int i = 1; i < digits; ++i) first *= 10;
    return {first, first * 10 - 1};
}

std::optional<qint64> IgnoredUntil(const std::vector<qint64>& times, qint64 now) {
    std::vector<qint64> recent;
    for (const qint64 t : times)
        if (t > now - kWrongCodeSeconds && t <= now) recent.push_back(t);
    if (recent.size() < std::size_t(kWrongCodeLimit)) return std::nullopt;
    // Once the oldest of the last kWrongCodeLimit is an hour old, fewer than that remain.
    return recent[recent.size() - kWrongCodeLimit] + kWrongCodeSeconds;
}

QString WrongCodeSender(const QString& sender, const QString& countryCode) {
    if (IsPhoneNumberSender(sender)) return InternationalDigits(sender, countryCode);
    return sender.trimmed();
}

bool SameMobileNumber(const QString& a, const QString& b, const QString& countryCode) {
    if (!countryCode.isEmpty()) {
        const QString ia = InternationalDigits(a, countryCode);
        return !ia.isEmpty() && ia == InternationalDigits(b, countryCode);
    }
    const QString da = DigitsOf(a);
    const QString db = DigitsOf(b);
    if (da.isEmpty() || db.isEmpty()) return false;
    const qsizetype n = std::min<qsizetype>(kComparedDigits, std::min(da.size(), db.size()));
    return da.right(n) == db.right(n);
}

}  // namespace kestrins
