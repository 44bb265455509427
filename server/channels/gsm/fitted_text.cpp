#include "fitted_text.h"

#include <QCryptographicHash>

#include "gsm_alphabet.h"
#include "pdu.h"

namespace kestrins {

bool FitsInParts(const QString& message, int maxParts) {
    // Counted as sent: with the date and time in place of %d and %t (a text whose
    // placeholders were replaced already is unchanged), and with a level's "Code:<code>.." in
    // front, for the longest code drawn.
    QString sent = message;
    sent.replace(QLatin1String("%d"), QLatin1String("01/01/2000"))
        .replace(QLatin1String("%t"), QLatin1String("00:00:00"));
    return StoredTextPartCount(QStringLiteral("Code:999999..") + sent) <= maxParts;
}

QString FittedMessage(const QString& message, int maxParts) {
    if (FitsInParts(message, maxParts)) return message;
    const auto cut = [&message](qsizetype n) {
        if (n > 0 && n < message.size() && message.at(n - 1).isHighSurrogate()) --n;
        const QString head = message.left(n);
        const QString ellipsis =
            FitsGsmAlphabet(head) ? QStringLiteral("...") : QStringLiteral("\u2026");
        return head + ellipsis;
    };
    // The longest head that fits with its ellipsis; the count grows with the head.
    qsizetype fits = 0, tooLong = message.size();
    while (tooLong - fits > 1) {
        const qsizetype mid = (fits + tooLong) / 2;
        (FitsInParts(cut(mid), maxParts) ? fits : tooLong) = mid;
    }
    // Where the head's encoding changes the count is not quite monotonic: step back until
    // the cut fits.
    while (fits > 0 && !FitsInParts(cut(fits), maxParts)) --fits;
    return cut(fits);
}

QString FittedKey(const QString& key) {
    if (key.trimmed().size() <= kMaxKeyLength) return key;
    const QString trimmed = key.trimmed();
    qsizetype head = kFittedKeyHead;
    if (trimmed.at(head - 1).isHighSurrogate()) --head;  // never half a character
    const QByteArray hash =
        QCryptographicHash::hash(trimmed.toUtf8(), QCryptographicHash::Sha256).toHex().left(12);
    return trimmed.left(head) + QLatin1Char('-') + QString::fromLatin1(hash);
}

}  // namespace kestrins
