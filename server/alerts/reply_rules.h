#pragma once
// The rules that decide whether a received text acknowledges an alert level. Pure.

#include <QString>
#include <optional>
#include <utility>
#include <vector>

namespace kestrins {

// The response code a reply carries: the reply, trimmed, must be a whole number written
// with the digits 0-9 only. Anything else (words, signs, decimal points, numbers too large
// for a code) is no code at all.
std::optional<qint64> ResponseCodeOf(const QString& reply);

// How the response codes of new levels are made (AckCodes, AckCodeDigits).
struct ResponseCodeRule {
    // AckCodes=sequence: the counter tbalertnum.rsp_code (1, 2, 3, ...), as sites that print
    // or script the codes expect. A counter tells whoever saw one page every later code.
    bool sequence = false;
    // Random codes have this many digits, the first of them never 0.
    int digits = 4;
};

// The smallest and the largest random code of `digits` digits: 1000 and 9999 for 4.
std::pair<qint64, qint64> RandomCodeRange(int digits);

// A sender whose replies carried kWrongCodeLimit wrong codes within kWrongCodeSeconds is
// ignored until the oldest of them is that old. A wrong code is a code that matched no
// waiting level the sender may acknowledge (nor one that was sent to the sender and has
// ended since); a text that is no code at all ("ok") is never one.
inline constexpr int kWrongCodeLimit = 5;
inline constexpr qint64 kWrongCodeSeconds = 3600;

// When a sender with wrong codes at `times` (seconds since 1970, oldest first) stops being
// ignored, as seen at `now`; nothing when the sender is not ignored. Times older than
// kWrongCodeSeconds do not count.
std::optional<qint64> IgnoredUntil(const std::vector<qint64>& times, qint64 now);

// The name a sender's wrong codes are counted under: the international digits of a phone
// number (so that "+44 7700 900123" and "+447700900123" count together), else the sender
// as it came.
QString WrongCodeSender(const QString& sender, const QString& countryCode);

// True when two mobile numbers name the same phone. Without a country code their digits are
// compared from the end, nine of them, or all digits of the shorter number when it has
// fewer: "+44 7700 900123" and "07700 900123" match. With a country code ("44") both are
// made international (InternationalDigits) and compared whole, so a number abroad that
// shares the last nine digits no longer matches. A number without digits matches nothing.
bool SameMobileNumber(const QString& a, const QString& b, const QString& countryCode = {});

// True when `sender` can be a member's phone: at least nine digits, written with digits,
// blanks and a leading "+" only. An alphanumeric sender (which bulk-SMS providers rent out
// under any name) and a short one never are: their trailing digits would match anyone's.
bool IsPhoneNumberSender(const QString& sender);

// The digits of `number` in international form: "+44..." and "0044..." as they are (without
// "+" or "00"), a national "07700..." with `countryCode` in place of its leading 0.
QString InternationalDigits(const QString& number, const QString& countryCode);

}  // namespace kestrins
