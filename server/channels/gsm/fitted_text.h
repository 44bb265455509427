#pragma once
// How much alert text a page takes: the rule the intake applies to an alert's text, and the
// cut that makes an over-long text (or key) fit, for the clients that would rather page with less
// than not at all (kestrins-alert --fit, the events API).

#include <QString>

namespace kestrins {

// Whether `message` goes out in at most `maxParts` SMS as a level's page: the text with the
// longest response code in front ("Code:999999.."), after %d and %t are replaced, in the
// encoding the text needs.
bool FitsInParts(const QString& message, int maxParts);

// `message` cut so that FitsInParts holds, ending in "…"; a text in the GSM 7-bit alphabet,
// where "…" is not, ends in "..." instead, since the one character would turn the whole page
// into UCS-2 and halve its room. A message that fits is given back as it is.
QString FittedMessage(const QString& message, int maxParts);

// The longest key the server takes, in characters (UTF-16 code units, as it counts them).
inline constexpr qsizetype kMaxKeyLength = 255;

// What a key the server would refuse for its length becomes: the first kFittedKeyHead
// characters, "-" and the first 12 hex digits of the SHA-256 of the whole key (as UTF-8),
// 253 characters that still name one problem, the same at each call. A key that fits is
// given back as it is.
inline constexpr qsizetype kFittedKeyHead = 240;
QString FittedKey(const QString& key);

}  // namespace kestrins
