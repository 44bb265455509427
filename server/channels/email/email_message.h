#pragma once
// The e-mail channel's pure part: the message a page becomes (headers and body), and what
// the relay's answer means for the queued row. No I/O; the sender (smtp_sender.h) does the
// protocol through libcurl.
//
// Nothing from outside reaches a header as it stands: every control character of the group,
// the text or the key (CR and LF among them) becomes a blank there, a subject that is not
// plain ASCII is written as RFC 2047 encoded words, and the addresses are those IsMailAddress
// accepts.
#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "channel.h"

namespace kestrins {

// The tboutqueue.msgchannel of a page by e-mail.
inline const QString kEmailChannel = QStringLiteral("email");

// What a page by e-mail says of its alert.
struct AlertEmail {
    QString group;
    qint64 code = 0;   // the level's response code, the one a reply to the SMS carries
    qint64 level = 0;  // 0: a message that pages no level (then only `text` is known)
    QString text;
    QString raised;  // when the alert was raised, as stored
    QString key;     // the alert's key; empty for none
};

// Who sends it to whom, and when.
struct EmailEnvelope {
    QString from;
    QString to;
    QDateTime date;
    QString messageId;  // without the angle brackets
};

// "[<group>] Code <code>: <text>", with every control character a blank; the text alone for a
// message that pages no level.
QString EmailSubject(const AlertEmail& alert);
// The text, the alert's time, the level and how to acknowledge, in lines ending with "\n".
QString EmailBody(const AlertEmail& alert);
// A header's value as it may stand in the message: plain printable ASCII as it is, anything
// else (non-ASCII, "=?", a line too long) as UTF-8 encoded words folded onto lines of their own.
// Control characters become blanks first.
QByteArray EncodeHeaderText(const QString& text);
// The whole message (RFC 5322, lines ending with CR LF): From, To, Subject, Date, Message-ID,
// the MIME headers and the body, in 7 bits when it is plain ASCII, else in base64.
QByteArray ComposeEmail(const AlertEmail& alert, const EmailEnvelope& envelope);
// A Message-ID for queued message `messageCode`, unique at `when`, in the domain of `from`.
QString MakeMessageId(qint64 messageCode, const QDateTime& when, const QString& from);
// A date as the Date header writes it: "Mon, 04 Jan 2027 19:21:13 +0100".
QByteArray MailDate(const QDateTime& when);

// What one transfer to the relay came to, as libcurl told it.
struct SmtpResult {
    int curlCode = 0;      // a CURLcode; 0 is CURLE_OK
    long reply = 0;        // the relay's last reply code; 0 when it gave none
    QString replyLine;     // the relay's last reply as it wrote it ("550 5.1.1 no such user")
    QString error;         // libcurl's own words on a failure
    bool stopped = false;  // the server stopped during the transfer
};

// Sent; failed for now (a 4xx reply, no connection, a time-out, a TLS failure: the dispatcher
// tries again later); failed for good (a 5xx reply, with the relay's reason); interrupted when
// the server stopped.
SendOutcome ClassifySmtpResult(const SmtpResult& result);

}  // namespace kestrins
