#pragma once
// Small text services shared by the server and the console.

#include <QString>

namespace kestrins {

// Field `index` (from 0) of `text` cut at `delimiter`; an empty text when there is no
// such field, or when the text is longer than 32,767 characters.
QString SplitField(const QString& delimiter, const QString& text, int index);

// Replaces `find` by `replacement` from position `start` (1-based). count -1 replaces
// every occurrence, n > 0 the first n (0 still replaces the first). compareMode 0 compares
// exactly, 1 ignores case. The search resumes behind each replacement, so a replacement
// that contains `find` is never scanned again.
QString ReplaceText(const QString& text, const QString& find, const QString& replacement,
                    int start = 1, int count = -1, int compareMode = 0);

// Trims spaces (and only spaces) from both ends.
QString TrimSpaces(const QString& text);

// True when `text` is a phone number as the modem can dial it: an optional leading "+",
// then only digits and blanks, with 3 to 20 digits in all. Blanks around the number are
// ignored; an empty text is not a number. The console refuses other member numbers, and
// the server checks a member's number with the same rule before it queues a message.
bool IsValidMobileNumber(const QString& text);

// What a valid mobile number looks like, for messages that refuse one.
QString MobileNumberRule();

}  // namespace kestrins
