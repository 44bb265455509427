#pragma once
// The GSM 7-bit default alphabet and its extension table: the character set that a phone
// shows for a 7-bit coded SMS. Texts are translated into septets when they are packed and
// back when they are unpacked, so that '@', '$', '_', '{', '€' and the accented letters of
// the alphabet reach the phone as they were typed.

#include <QString>
#include <QVector>

namespace kestrins {

// The escape septet that introduces a character of the extension table.
inline constexpr unsigned char kGsmEscape = 0x1B;
// The septet written for a character that the alphabet does not hold.
inline constexpr unsigned char kGsmQuestionMark = 0x3F;
// The septet TS 23.038 recommends as the fill of seven spare bits at the end of a text.
inline constexpr unsigned char kGsmCarriageReturn = 0x0D;

// The septets (0..127) for `text`: one per character of the default table, the escape and
// a second septet for a character of the extension table, '?' for anything else.
QVector<unsigned char> TextToSeptets(const QString& text);

// The characters for `septets`. An escape followed by a code that the extension table does
// not define gives the default-table character of that code; a lone escape at the end
// gives a blank.
QString SeptetsToText(const QVector<unsigned char>& septets);

// True when every character of `text` has a place in the alphabet (directly or through the
// extension table).
bool FitsGsmAlphabet(const QString& text);

}  // namespace kestrins
