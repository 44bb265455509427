/*
 * Builds the text of a mail and interprets the result of sending it. ComposeEmail takes the
 * subject through EmailSubject and EncodeHeaderText and the body through EmailBody. Values bound
 * for a header or a single body line go through OneLine, while the alert's text in the body goes
 * through BodyText, which keeps its line breaks. ClassifySmtpResult works apart from these, on
 * what the transfer returned.
 */
#include "email_message.h"

#include <curl/curl.h>

#include <QLocale>
#include <QRandomGenerator>
#include <QStringList>
#include <algorithm>

namespace kestrins {

namespace {

// The longest line a header or a 7-bit body may have (RFC 5322 allows 998 characters).
constexpr qsizetype kLongestPlainLine = 900;
// UTF-8 bytes in one encoded word: "=?UTF-8?B?" + 52 characters of base64 + "?=" is 64, so
// that "Subject: " and the first word stay within 78 characters.
constexpr qsizetype kWordBytes = 39;

// U+2028 and U+2029 are named because Unicode files them as separators, not control characters, so
// the category test alone would let these line breaks through.
bool BreaksText(QChar c) {
    return c.category() == QChar::Other_Control || c == QChar(0x2028) || c == QChar(0x2029);
}

// One line of text: every control character (CR and LF among them) a blank.
QString OneLine(const QString& text) {
    QString line = text;
    for (QChar& c : line)
        if (BreaksText(c)) c = QLatin1Char(' ');
    return line;
}

// Text for the body: line ends made "\n", tabs kept, every other control character a blank.
QString BodyText(const QString& text) {
    QString body = text;
    // Pairs go first: the loop below turns a lone CR into a line end too, so an untouched CR LF
    // would become two.
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    for (QChar& c : body) {
        if (c == QLatin1Char('\r') || c == QChar(0x2028) || c == QChar(0x2029))
            c = QLatin1Char('\n');
        else if (c != QLatin1Char('\n') && c != QLatin1Char('\t') && BreaksText(c))
            c = QLatin1Char(' ');
    }
    return body;
}

bool IsPlainAscii(const QByteArray& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) {
        return (c >= 0x20 && c < 0x7f) || c == '\t' || c == '\r' || c == '\n';
    });
}

}  // namespace

QString EmailSubject(const AlertEmail& alert) {
    if (alert.level <= 0) return OneLine(alert.text);
    // The three values go into one arg call, which fills all places in a single pass; with chained
    // calls a "%2" inside the group or text would be taken for a place.
    return OneLine(QStringLiteral("[%1] Code %2: %3")
                       .arg(alert.group, QString::number(alert.code), alert.text));
}

QString EmailBody(const AlertEmail& alert) {
    QString body = BodyText(alert.text) + QStringLiteral("\n");
    if (alert.level <= 0) return body;
    const QString group = OneLine(alert.group);
    const QString code = QString::number(alert.code);
    body += QStringLiteral("\nGroup:  %1\nLevel:  %2\nCode:   %3\nRaised: %4\n")
                .arg(group, QString::number(alert.level), code, OneLine(alert.raised));
    body += QStringLiteral(
                "\nTo acknowledge this alert:\n"
                "  - reply to the SMS page with the code %1\n")
                .arg(code);
    if (alert.key.isEmpty()) {
        body += QStringLiteral(
            "  (the alert has no key: kestrins-alert ack and the events API "
            "cannot name it)\n");
    } else {
        const QString key = OneLine(alert.key);
        body += QStringLiteral(
                    "  - or run: kestrins-alert ack %1 %2\n"
                    "  - or send the events API an \"acknowledge\" event with "
                    "dedup_key \"%2\"\n")
                    .arg(group, key);
    }
    return body;
}

QByteArray EncodeHeaderText(const QString& text) {
    const QByteArray utf8 = OneLine(text).toUtf8();
    // Text that already contains "=?" is encoded even when plain, since a mail reader could
    // otherwise take it for an encoded word and show something else.
    if (IsPlainAscii(utf8) && !utf8.contains("=?") && utf8.size() <= kLongestPlainLine) return utf8;
    QByteArray encoded;
    for (qsizetype from = 0; from < utf8.size();) {
        // The cut moves back while the byte after it continues a character. With a two-byte
        // character at bytes 38 and 39, end starts at 39, finds a continuation byte there and
        // drops to 38, so the character opens the next word. Stopping at from + 1 keeps each word
        // at one byte or more, so the loop always advances.
        qsizetype end = std::min(utf8.size(), from + kWordBytes);
        // A word ends before a continuation byte, never inside a character.
        while (end < utf8.size() && end > from + 1 && (uchar(utf8[end]) & 0xC0) == 0x80) --end;
        // The blank after CR LF marks a continued header line; readers drop the white space
        // between adjacent encoded words, so the text joins up again.
        if (!encoded.isEmpty()) encoded += "\r\n ";
        encoded += "=?UTF-8?B?" + utf8.mid(from, end - from).toBase64() + "?=";
        from = end;
    }
    return encoded;
}

// The sign is written apart from the digits because whole hours lose it: an offset of -30 minutes
// gives 0 hours and 30 minutes, written "-0030". The C locale keeps day and month names in
// English, as the header requires, whatever the system's language.
QByteArray MailDate(const QDateTime& when) {
    const int offset = when.offsetFromUtc() / 60;
    const int hours = std::abs(offset) / 60;
    const int minutes = std::abs(offset) % 60;
    return QLocale::c().toString(when, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss ")).toLatin1() +
           (offset < 0 ? '-' : '+') + QByteArray::number(hours).rightJustified(2, '0') +
           QByteArray::number(minutes).rightJustified(2, '0');
}

QString MakeMessageId(qint64 messageCode, const QDateTime& when, const QString& from) {
    // Without an "@" lastIndexOf gives -1, so mid(0) takes the whole sender as the domain; an
    // empty result becomes "localhost" below.
    const QString domain = from.mid(from.lastIndexOf(QLatin1Char('@')) + 1);
    return QStringLiteral("kestrins.%1.%2.%3@%4")
        .arg(QString::number(messageCode), QString::number(when.toMSecsSinceEpoch()),
             QString::number(QRandomGenerator::global()->generate(), 16),
             domain.isEmpty() ? QStringLiteral("localhost") : domain);
}

QByteArray ComposeEmail(const AlertEmail& alert, const EmailEnvelope& envelope) {
    // The addresses were checked (IsMailAddress) before they got here; OneLine keeps a
    // header whole even so.
    QByteArray message;
    message += "From: " + OneLine(envelope.from).toUtf8() + "\r\n";
    message += "To: " + OneLine(envelope.to).toUtf8() + "\r\n";
    message += "Subject: " + EncodeHeaderText(EmailSubject(alert)) + "\r\n";
    message += "Date: " + MailDate(envelope.date) + "\r\n";
    message += "Message-ID: <" + OneLine(envelope.messageId).toUtf8() + ">\r\n";
    // Vacation replies and the like are not sent back to a machine (RFC 3834).
    message += "Auto-Submitted: auto-generated\r\n";
    message += "MIME-Version: 1.0\r\n";
    message += "Content-Type: text/plain; charset=utf-8\r\n";
    const QByteArray body = EmailBody(alert).toUtf8();
    const QList<QByteArray> lines = body.split('\n');
    // Lines are measured without their line end. One character outside plain ASCII or one line
    // over the limit moves the whole body to base64.
    const bool plain = IsPlainAscii(body) &&
                       std::all_of(lines.begin(), lines.end(),
                                   [](const auto& l) { return l.size() <= kLongestPlainLine; });
    if (plain) {
        message += "Content-Transfer-Encoding: 7bit\r\n\r\n";
        // BodyText and OneLine have removed every CR by now, so this replacement cannot double
        // one.
        QByteArray crlf = body;
        message += crlf.replace("\n", "\r\n");
    } else {
        message += "Content-Transfer-Encoding: base64\r\n\r\n";
        const QByteArray encoded = body.toBase64();
        // MIME allows at most 76 characters on a base64 line. A body of 100 bytes encodes to 136
        // characters, written as lines of 76 and 60.
        for (qsizetype i = 0; i < encoded.size(); i += 76) message += encoded.mid(i, 76) + "\r\n";
    }
    return message;
}

SendOutcome ClassifySmtpResult(const SmtpResult& result) {
    SendOutcome outcome;
    outcome.attempts = 1;
    // Tested first because an interrupted transfer also carries a failing curlCode and perhaps an
    // earlier reply, and would otherwise count as a failed attempt.
    if (result.stopped) {
        outcome.kind = SendOutcome::Kind::Interrupted;
        return outcome;
    }
    if (result.curlCode == CURLE_OK) {
        outcome.kind = SendOutcome::Kind::Sent;
        outcome.references = {-1};
        return outcome;
    }
    // Only a refusal is read from the reply code: 550 fails for good, 451 for now. A connection
    // lost after a 250 still holds that 250, so it falls through to the retry below.
    if (result.reply >= 400 && result.reply < 600) {
        const QString line = OneLine(result.replyLine).trimmed();
        outcome.reason = QStringLiteral("the relay answered ") +
                         (line.isEmpty() ? QString::number(result.reply) : line);
        outcome.kind = result.reply >= 500 ? SendOutcome::Kind::FailedForGood
                                           : SendOutcome::Kind::FailedForNow;
        return outcome;
    }
    // No connection, a time-out, a TLS failure, a relay that stopped answering: later.
    outcome.kind = SendOutcome::Kind::FailedForNow;
    const QString error = OneLine(result.error).trimmed();
    outcome.reason =
        error.isEmpty() ? QString::fromUtf8(curl_easy_strerror(CURLcode(result.curlCode))) : error;
    return outcome;
}

}  // namespace kestrins
