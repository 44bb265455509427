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

// `number` with all but its last three characters written as '*', its length kept; a number
// of three characters or fewer is all '*'. What the status endpoint shows of a number.
QString MaskedNumber(const QString& number);

// What a valid mobile number looks like, for messages that refuse one.
QString MobileNumberRule();

// True when `text` is an e-mail address of the usual form, local@domain: at most 254
// characters, ASCII only, no blanks or control characters; the local part of letters, digits
// and !#$%&'*+-/=?^_`{|}~ in dot-separated words; the domain of letters, digits and '-' in
// dot-separated labels that neither start nor end with '-'. Nothing that could end an SMTP
// command or a mail header passes.
bool IsMailAddress(const QString& text);

// `text` from outside (an SMS, a client's request, a database engine's message) made safe to
// show on one line of a journal, the event log, a terminal or the console: every control
// character (C0 including CR, LF and TAB, DEL, C1) is written as "\x" and two lower-case hex
// digits, and every character that reorders or breaks the text it stands in (the bidi marks,
// embeddings, overrides and isolates U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069, and the line and paragraph separators U+2028, U+2029) as "\u" and four. Everything
// else, a backslash too, stands as it was: the form is for reading, not for decoding.
QString EscapeControls(const QString& text);

}  // namespace kestrins
