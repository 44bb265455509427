// Parsing what the modem sends: final results, the send prompt, +CMT, +CDS, RING and the
// progress lines of a call.
#include "at_parser.h"

#include <QRegularExpression>
#include <algorithm>
#include <utility>

namespace kestrins {

namespace {

const QLatin1String kCrLf("\r\n");

// Position just past the first CR LF at or after index `from`, or -1.
qsizetype EndOfLine(const QString& text, qsizetype from) {
    const qsizetype at = text.indexOf(kCrLf, from);
    return at < 0 ? -1 : at + 2;
}

bool IsHexDigit(QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('F')) ||
           (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
}

// A call's progress line at the start of the buffer (its line end may be still to come).
bool IsCallLine(const QString& buf) {
    static const QLatin1String kWords[] = {
        QLatin1String("\r\nBUSY"), QLatin1String("\r\nNO CARRIER"), QLatin1String("\r\nNO ANSWER"),
        QLatin1String("\r\nNO DIALTONE"), QLatin1String("\r\nCONNECT")};
    for (const QLatin1String word : kWords) {
        if (!buf.startsWith(word)) continue;
        // CONNECT may carry a speed; the others stand alone on their line.
        const QStringView rest = QStringView(buf).mid(word.size());
        if (rest.isEmpty() || rest.startsWith(QLatin1Char('\r')) ||
            word == QLatin1String("\r\nCONNECT"))
            return true;
    }
    return false;
}

}  // namespace

QString FinalResult::Text() const {
    switch (kind) {
        case Kind::Incomplete:
            return QStringLiteral("no result");
        case Kind::Ok:
            return QStringLiteral("OK");
        case Kind::Prompt:
            return QStringLiteral("prompt");
        case Kind::Error:
            return QStringLiteral("ERROR");
        case Kind::CmsError:
        case Kind::CmeError: {
            const QString name = kind == Kind::CmsError ? QStringLiteral("+CMS ERROR")
                                                        : QStringLiteral("+CME ERROR");
            return number < 0 ? name : name + QLatin1Char(' ') + QString::number(number);
        }
    }
    return {};
}

void SetFinalResult(ModemExchangeState& state, FinalResult result) {
    if (!result.Complete()) {
        state.Result = result;
        state.OkReceived = state.ErrorReceived = state.PromptReceived = false;
        return;
    }
    // Two results parsed in one round count as the waiting loop reads them: a success
    // stands even when a failure follows it.
    if (!state.Result.Succeeded()) state.Result = result;
    state.OkReceived |= result.kind == FinalResult::Kind::Ok;
    state.PromptReceived |= result.kind == FinalResult::Kind::Prompt;
    state.ErrorReceived |= result.Failed();
}

FinalResult ParseErrorResult(const QString& line) {
    FinalResult result;
    const QString text = line.trimmed();
    for (const auto& [prefix, kind] :
         {std::pair{QLatin1String("+CMS ERROR:"), FinalResult::Kind::CmsError},
          std::pair{QLatin1String("+CME ERROR:"), FinalResult::Kind::CmeError}}) {
        if (!text.startsWith(prefix)) continue;
        result.kind = kind;
        bool ok = false;
        const int n = text.mid(prefix.size()).trimmed().toInt(&ok);
        if (ok && n >= 0) result.number = n;
    }
    return result;
}

int AnswerField(const QString& info, const QString& prefix, int field) {
    const qsizetype at = info.indexOf(prefix + QLatin1Char(':'));
    if (at < 0) return -1;
    const qsizetype start = at + prefix.size() + 1;
    qsizetype end = info.indexOf(QLatin1Char('\r'), start);
    if (end < 0) end = info.size();
    const QStringList fields = info.mid(start, end - start).split(QLatin1Char(','));
    if (field >= fields.size()) return -1;
    bool ok = false;
    const int n = fields[field].trimmed().toInt(&ok);
    return ok ? n : -1;
}

void BeginModemCommand(ModemExchangeState& state) {
    SetFinalResult(state, {});
    state.InfoText.clear();
}

void CheckFinalResult(ModemExchangeState& s) {
    QString& rb = s.ResponseBuffer;
    const bool moreLines = s.ReceiveBuffer.contains(kCrLf);

    if (const qsizetype p = rb.indexOf(QLatin1String("\r\nOK\r\n")); p >= 0) {
        s.InfoText = rb.left(p);
        rb.remove(0, p + 6);
        SetFinalResult(s, {FinalResult::Kind::Ok});
        s.MoreToParse = true;
        return;
    }
    if (const qsizetype p = rb.indexOf(QLatin1String("\r\nERROR\r\n")); p >= 0) {
        rb.remove(0, p + 9);
        SetFinalResult(s, {FinalResult::Kind::Error});
        s.MoreToParse = true;
        return;
    }
    if (!s.SiemensModem) {
        if (const qsizetype p = rb.indexOf(QLatin1String("\r\n+CPIN: ")); p >= 0) {
            const qsizetype end = rb.indexOf(kCrLf, p + 8);
            if (end < 0) {
                s.MoreToParse = moreLines;
                return;
            }
            s.InfoText = rb.mid(p + 2, end - p - 2);
            s.SimStatus = s.InfoText;
            rb.remove(0, end + 2);
            SetFinalResult(s, {FinalResult::Kind::Ok});
            s.MoreToParse = true;
            return;
        }
    }
    qsizetype p = rb.indexOf(QLatin1String("\r\n+CMS ERROR: "));
    if (p < 0) p = rb.indexOf(QLatin1String("\r\n+CME ERROR:"));
    if (p >= 0) {
        const qsizetype end = EndOfLine(rb, p + 2);
        if (end < 0) {
            s.MoreToParse = moreLines;
            return;
        }
        const FinalResult error = ParseErrorResult(rb.mid(p + 2, end - p - 4));
        rb.remove(0, end);
        SetFinalResult(s, error);
        s.MoreToParse = true;
        return;
    }
    s.MoreToParse = moreLines;
}

void ExtractResponseLine(ModemExchangeState& s) {
    const qsizetype end = EndOfLine(s.ReceiveBuffer, 2);
    if (end < 0) {
        s.MoreToParse = false;
        return;
    }
    s.ResponseBuffer.append(s.ReceiveBuffer.left(end));
    s.ReceiveBuffer.remove(0, end);
    CheckFinalResult(s);
}

QList<ListedMessage> ParseMessageList(const QString& info) {
    QList<ListedMessage> messages;
    const QStringList lines = info.split(kCrLf, Qt::SkipEmptyParts);
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const QString& header = lines[i];
        if (!header.startsWith(QLatin1String("+CMGL:"))) continue;
        const QString& pdu = lines[i + 1];
        if (pdu.isEmpty() || pdu.size() % 2 != 0 ||
            !std::all_of(pdu.begin(), pdu.end(), [](QChar c) { return IsHexDigit(c); }))
            continue;
        ListedMessage message;
        message.index = AnswerField(header, QStringLiteral("+CMGL"), 0);
        message.stat = AnswerField(header, QStringLiteral("+CMGL"), 1);
        message.pdu = pdu;
        if (message.index >= 0 && message.stat >= 0) messages.append(message);
        ++i;
    }
    return messages;
}

StorageUse ParseStorageUse(const QString& info) {
    static const QRegularExpression line(
        QStringLiteral("\\+CPMS: \"([A-Z]{2,3})\",(\\d+),\\d+,\"[A-Z]{2,3}\",\\d+,\\d+,"
                       "\"([A-Z]{2,3})\",\\d+,\\d+"));
    const QRegularExpressionMatch match = line.match(info);
    StorageUse use;
    if (!match.hasMatch()) return use;
    use.read = match.captured(1);
    use.used = match.captured(2).toInt();
    use.received = match.captured(3);
    return use;
}

bool ExtractNewMessage(ModemExchangeState& s) {
    const qsizetype headerEnd = EndOfLine(s.ReceiveBuffer, 2);
    const qsizetype pduEnd = headerEnd < 0 ? -1 : EndOfLine(s.ReceiveBuffer, headerEnd);
    if (pduEnd < 0) {
        s.MoreToParse = false;
        return false;
    }
    s.NotificationText = s.ReceiveBuffer.mid(8, pduEnd - 2 - 8);
    s.ReceiveBuffer.remove(0, pduEnd);
    s.MoreToParse = true;
    s.AckPending = true;
    return true;
}

ReceiveResult ReceiveModemData(ModemExchangeState& s, const QString& chunk) {
    ReceiveResult result;
    s.ReceiveBuffer.append(chunk);
    s.MoreToParse = true;
    // True right after a whole line was taken: a prompt may follow it directly, where noise
    // on the line before it left no CR LF of its own in front.
    bool atLineStart = s.AtLineStart;
    bool lineStart = atLineStart;
    while (s.MoreToParse) {
        QString& buf = s.ReceiveBuffer;
        lineStart = atLineStart;
        atLineStart = false;
        if (buf.startsWith(QLatin1String("\r\n> ")) ||
            (lineStart && buf.startsWith(QLatin1String("> ")))) {
            SetFinalResult(s, {FinalResult::Kind::Prompt});
            const qsizetype promptSize = buf.startsWith(QLatin1Char('>')) ? 2 : 4;
            if (buf.size() <= promptSize) {
                buf.clear();
                s.MoreToParse = false;
            } else {
                buf.remove(0, promptSize);
            }
        } else if (buf.startsWith(QLatin1String("\r\n\r\n"))) {
            // An empty line carries nothing; dropping it keeps a notification that follows
            // it at the start of the buffer, where it is recognised.
            buf.remove(0, 2);
        } else if (buf.startsWith(QLatin1String("\r\n+CMT: "))) {
            if (ExtractNewMessage(s)) result.notifications.append(s.NotificationText);
        } else if (buf.startsWith(QLatin1String("\r\n+CDS: "))) {
            // A status report: header and PDU line, acknowledged like a new message.
            if (ExtractNewMessage(s)) result.statusReports.append(s.NotificationText);
        } else if (buf.startsWith(QLatin1String("\r\n+CMTI: "))) {
            // The modem stored a message instead of pushing it: it is read at the next step.
            const qsizetype end = EndOfLine(buf, 2);
            if (end < 0) {
                s.MoreToParse = false;
            } else {
                buf.remove(0, end);
                s.StoredWaiting = true;
            }
        } else if (s.CallLines && IsCallLine(buf)) {
            const qsizetype end = EndOfLine(buf, 2);
            if (end < 0) {
                s.MoreToParse = false;
            } else {
                s.CallEvents.append(buf.mid(2, end - 4));
                buf.remove(0, end);
            }
        } else if (buf.startsWith(QLatin1String("\r\nRING\r\n"))) {
            // Rings are not used: the line goes.
            buf.remove(0, 8);
        } else if (!buf.startsWith(QLatin1String("\r\n")) && !buf.contains(QLatin1String("\r\n"))) {
            s.MoreToParse = false;  // text without a line end yet
        } else {
            const qsizetype before = buf.size();
            ExtractResponseLine(s);
            atLineStart = buf.size() < before;
            if (atLineStart && buf.startsWith(QLatin1String("> "))) s.MoreToParse = true;
        }
    }
    // A prompt may still be on its way after the line that ended this read.
    s.AtLineStart = (atLineStart || lineStart) && QLatin1String("> ").startsWith(s.ReceiveBuffer);
    // A line that never ends, or lines that never meet a final result, cannot make the
    // buffers grow without bound.
    if (s.ReceiveBuffer.size() > kModemBufferLimit) {
        result.droppedCharacters += s.ReceiveBuffer.size();
        s.ReceiveBuffer.clear();
    }
    if (s.ResponseBuffer.size() > kModemBufferLimit) {
        result.droppedCharacters += s.ResponseBuffer.size();
        s.ResponseBuffer.clear();
    }
    return result;
}

}  // namespace kestrins
