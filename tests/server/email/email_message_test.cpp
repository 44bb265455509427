// The message a page by e-mail becomes, and what the relay's answers mean for the row.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTimeZone>

#include "email_message.h"

namespace kestrins {
namespace {

AlertEmail Alert(const QString& group, const QString& text, const QString& key = {}) {
    return AlertEmail{group, 4711, 2, text, QStringLiteral("2027-01-04 19:21:13"), key};
}

QByteArray Compose(const AlertEmail& alert) {
    const QDateTime date(QDate(2027, 1, 4), QTime(19, 21, 13), QTimeZone(3600));
    return ComposeEmail(alert, EmailEnvelope{QStringLiteral("kestrins@example.org"),
                                             QStringLiteral("ann@example.org"), date,
                                             QStringLiteral("id.1@example.org")});
}

// The header section's lines, each one logical header (folded lines joined).
QList<QByteArray> Headers(const QByteArray& message) {
    QList<QByteArray> headers;
    QList<QByteArray> lines = message.left(message.indexOf("\r\n\r\n") + 2).split('\n');
    lines.removeLast();
    for (const QByteArray& line : lines) {
        if ((line.startsWith(' ') || line.startsWith('\t')) && !headers.isEmpty())
            headers.last() += line;
        else
            headers << line;
    }
    return headers;
}

// An encoded-word header value read back as text.
QString DecodeWords(const QByteArray& value) {
    static const QRegularExpression word(QStringLiteral("=\\?UTF-8\\?B\\?([A-Za-z0-9+/=]*)\\?="));
    QByteArray utf8;
    auto matches = word.globalMatch(QString::fromLatin1(value));
    if (!matches.hasNext()) return QString::fromUtf8(value);
    while (matches.hasNext()) utf8 += QByteArray::fromBase64(matches.next().captured(1).toLatin1());
    return QString::fromUtf8(utf8);
}

TEST(EmailMessage, SubjectAndBodyTellTheAlertAndHowToAcknowledgeIt) {
    const AlertEmail withKey =
        Alert(QStringLiteral("OPS"), QStringLiteral("db1 disk full"), QStringLiteral("db1/disk"));
    EXPECT_EQ(EmailSubject(withKey), QStringLiteral("[OPS] Code 4711: db1 disk full"));
    const QString body = EmailBody(withKey);
    EXPECT_TRUE(body.startsWith(QStringLiteral("db1 disk full\n")));
    for (const char* line :
         {"Group:  OPS", "Level:  2", "Code:   4711", "Raised: 2027-01-04 19:21:13",
          "reply to the SMS page with the code 4711", "kestrins-alert ack OPS db1/disk",
          "dedup_key \"db1/disk\""})
        EXPECT_TRUE(body.contains(QLatin1String(line))) << line;

    // Without a key only the code acknowledges; a message that pages no level is its text.
    const QString keyless = EmailBody(Alert(QStringLiteral("OPS"), QStringLiteral("x")));
    EXPECT_FALSE(keyless.contains(QStringLiteral("kestrins-alert ack OPS")));
    EXPECT_TRUE(keyless.contains(QStringLiteral("has no key")));
    AlertEmail plain;
    plain.text = QStringLiteral("Ack 4711 received: db1");
    EXPECT_EQ(EmailSubject(plain), plain.text);
    EXPECT_EQ(EmailBody(plain), plain.text + QLatin1Char('\n'));

    const QByteArray message = Compose(withKey);
    const QList<QByteArray> headers = Headers(message);
    for (const char* header :
         {"From: kestrins@example.org\r", "To: ann@example.org\r",
          "Subject: [OPS] Code 4711: db1 disk full\r", "Date: Mon, 04 Jan 2027 19:21:13 +0100\r",
          "Message-ID: <id.1@example.org>\r", "Content-Transfer-Encoding: 7bit\r"})
        EXPECT_TRUE(headers.contains(header)) << header;
    EXPECT_TRUE(message.endsWith("dedup_key \"db1/disk\"\r\n"));
}

TEST(EmailMessage, ControlCharactersNeverReachAHeader) {
    const struct {
        const char* what;
        QString group;
        QString text;
        QString key;
    } cases[] = {
        {"CR LF in the text",
         QStringLiteral("OPS"),
         QStringLiteral("x\r\nBcc: evil@example.org"),
         {}},
        {"LF alone in the group",
         QStringLiteral("OPS\nBcc: evil@example.org"),
         QStringLiteral("x"),
         {}},
        {"CR alone", QStringLiteral("OPS"), QStringLiteral("x\rBcc: evil@example.org"), {}},
        {"an empty line: the body's start",
         QStringLiteral("OPS"),
         QStringLiteral("x\r\n\r\nBcc: evil@example.org"),
         {}},
        {"NUL, VT, DEL and NEL",
         QString::fromUtf8("O\0PS", 4),
         QStringLiteral("x\x0b\x7f") + QChar(0x85) + QStringLiteral("Bcc: evil"),
         {}},
        {"line separators",
         QStringLiteral("OPS"),
         QStringLiteral("x") + QChar(0x2028) + QStringLiteral("Bcc: evil") + QChar(0x2029),
         {}},
        {"non-ASCII with CR LF", QStringLiteral("ÖPS"), QStringLiteral("ü\r\nBcc: evil"),
         QStringLiteral("k\r\nBcc: evil")},
    };
    for (const auto& c : cases) {
        const QByteArray message = Compose(Alert(c.group, c.text, c.key));
        const QByteArray head = message.left(message.indexOf("\r\n\r\n"));
        // Every line ends with CR LF; none is a header of its own but those composed.
        EXPECT_FALSE(head.contains('\0')) << c.what;
        EXPECT_EQ(head.count('\n'), head.count("\r\n")) << c.what;
        EXPECT_EQ(head.count('\r'), head.count("\r\n")) << c.what;
        for (const QByteArray& header : Headers(message))
            EXPECT_FALSE(header.toLower().startsWith("bcc")) << c.what;
        EXPECT_EQ(Headers(message).size(), 9) << c.what;
        // What the subject says is still there, on one line.
        const QByteArray subject = Headers(message)[2].mid(9);
        EXPECT_TRUE(DecodeWords(subject).contains(QStringLiteral("Bcc: evil"))) << c.what;
        EXPECT_FALSE(DecodeWords(subject).contains(QLatin1Char('\n'))) << c.what;
    }
}

TEST(EmailMessage, TextThatIsNotPlainAsciiIsEncodedAndReadsBackWhole) {
    const QString text = QStringLiteral("Ошибка диска на db1 ✓ 😀 ") + QString(40, QChar(0x00e9));
    const AlertEmail alert = Alert(QStringLiteral("ÉQUIPE"), text, QStringLiteral("db1/диск"));
    const QByteArray message = Compose(alert);
    const QByteArray head = message.left(message.indexOf("\r\n\r\n"));
    for (const QByteArray& line : head.split('\n')) {
        EXPECT_LE(line.size(), 78) << line.constData();
        for (const char c : line) EXPECT_TRUE(c > 0 && c < 0x7f) << line.constData();
    }
    EXPECT_EQ(DecodeWords(Headers(message)[2].mid(9)), EmailSubject(alert));
    // No encoded word splits a character: each one alone is valid UTF-8.
    static const QRegularExpression word(QStringLiteral("=\\?UTF-8\\?B\\?([A-Za-z0-9+/=]*)\\?="));
    for (auto m = word.globalMatch(QString::fromLatin1(head)); m.hasNext();) {
        const QByteArray bytes = QByteArray::fromBase64(m.next().captured(1).toLatin1());
        EXPECT_EQ(QString::fromUtf8(bytes).toUtf8(), bytes);
    }
    // The body in base64 reads back as the body.
    EXPECT_TRUE(Headers(message).contains("Content-Transfer-Encoding: base64\r"));
    QByteArray encoded = message.mid(message.indexOf("\r\n\r\n") + 4);
    EXPECT_EQ(QString::fromUtf8(QByteArray::fromBase64(encoded.replace("\r\n", ""))),
              EmailBody(alert));
    // Plain ASCII that looks like an encoded word is encoded too, so it reads as written.
    EXPECT_TRUE(EncodeHeaderText(QStringLiteral("=?UTF-8?B?QQ==?=")).startsWith("=?UTF-8?B?"));
    EXPECT_EQ(DecodeWords(EncodeHeaderText(QStringLiteral("=?UTF-8?B?QQ==?="))),
              QStringLiteral("=?UTF-8?B?QQ==?="));
}

TEST(EmailMessage, TheRelaysAnswerDecidesTheRow) {
    using Kind = SendOutcome::Kind;
    const struct {
        int curl;
        long reply;
        const char* line;
        Kind kind;
        const char* reason;  // a part of the reason
    } cases[] = {
        {CURLE_OK, 250, "250 Message accepted", Kind::Sent, ""},
        {CURLE_SEND_ERROR, 421, "421 4.3.2 shutting down", Kind::FailedForNow,
         "421 4.3.2 shutting down"},
        {CURLE_SEND_ERROR, 451, "451 4.3.0 mailbox busy", Kind::FailedForNow,
         "451 4.3.0 mailbox busy"},
        {CURLE_SEND_ERROR, 452, "452 4.2.2 over quota", Kind::FailedForNow, "452"},
        {CURLE_COULDNT_CONNECT, 0, "", Kind::FailedForNow, "Connection refused"},
        {CURLE_OPERATION_TIMEDOUT, 0, "", Kind::FailedForNow, "Connection refused"},
        {CURLE_USE_SSL_FAILED, 250, "250 HELP", Kind::FailedForNow, "Connection refused"},
        {CURLE_SEND_ERROR, 550, "550 5.1.1 no such user", Kind::FailedForGood,
         "the relay answered 550 5.1.1 no such user"},
        {CURLE_SEND_ERROR, 553, "553 5.1.3 bad address\r", Kind::FailedForGood,
         "553 5.1.3 bad address"},
        {CURLE_SEND_ERROR, 554, "", Kind::FailedForGood, "the relay answered 554"},
    };
    for (const auto& c : cases) {
        SmtpResult result;
        result.curlCode = c.curl;
        result.reply = c.reply;
        result.replyLine = QLatin1String(c.line);
        result.error = QStringLiteral("Connection refused");
        const SendOutcome outcome = ClassifySmtpResult(result);
        EXPECT_EQ(outcome.kind, c.kind) << c.reply << ' ' << c.curl;
        EXPECT_TRUE(outcome.reason.contains(QLatin1String(c.reason)))
            << c.reply << ": " << outcome.reason.toStdString();
        EXPECT_FALSE(outcome.reason.contains(QLatin1Char('\r')));
    }
    SmtpResult stopped;
    stopped.curlCode = CURLE_ABORTED_BY_CALLBACK;
    stopped.stopped = true;
    EXPECT_EQ(ClassifySmtpResult(stopped).kind, Kind::Interrupted);
}

}  // namespace
}  // namespace kestrins
