#pragma once
// The AT exchange as a pure parser over one record: characters from the modem go in, final
// results, the "> " prompt, +CMT notifications and skipped unsolicited lines come out as
// flags and texts of ModemExchangeState. The serial line and the waiting loop live in the
// server (serial_line.cpp); everything here is tested with raw modem transcripts.

#include <QString>
#include <QStringList>

namespace kestrins {

// How a command ended, as one value: nothing yet, OK, the "> " prompt, a bare ERROR, or a
// +CMS ERROR / +CME ERROR with the number the modem gave.
struct FinalResult {
    enum class Kind { Incomplete, Ok, Prompt, Error, CmsError, CmeError };
    Kind kind = Kind::Incomplete;
    // The +CMS ERROR or +CME ERROR value; -1 when the modem gave text instead of a number,
    // and for every other kind.
    int number = -1;

    bool Complete() const { return kind != Kind::Incomplete; }
    bool Succeeded() const { return kind == Kind::Ok || kind == Kind::Prompt; }
    bool Failed() const { return Complete() && !Succeeded(); }
    // "OK", "prompt", "ERROR", "+CMS ERROR 28", "+CME ERROR" (no number), or "no result".
    QString Text() const;
    bool operator==(const FinalResult&) const = default;
};

struct ModemExchangeState {
    QString ReceiveBuffer;     // characters received and not yet parsed
    QString ResponseBuffer;    // complete lines not yet consumed by a final result
    QString InfoText;          // what preceded the last OK (or the accepted +CPIN line)
    QString NotificationText;  // parameters, CR LF and PDU of the last +CMT
    // The last command's result; the three flags below are derived from it (SetFinalResult)
    // and kept because the exchange is written in terms of them.
    FinalResult Result;
    bool OkReceived = false;
    bool ErrorReceived = false;
    bool PromptReceived = false;
    bool MoreToParse = false;
    bool AckPending = false;     // a +CMT or +CDS was taken; AT+CNMA is owed
    bool StoredWaiting = false;  // a +CMTI said the modem stored a message: it is to be read
    bool SiemensModem = false;   // +CPIN lines are not final results while set
    bool AtLineStart = false;    // the parse stopped right after a whole line
    QString SimStatus;           // the last "+CPIN: ..." line, kept past the OK that follows it
    // While a voice call is under way, its progress lines (BUSY, NO CARRIER, NO ANSWER,
    // NO DIALTONE, CONNECT...) are taken into CallEvents instead of being read as a command's
    // answer; at other times they are ordinary lines.
    bool CallLines = false;
    QStringList CallEvents;
};

// Neither buffer may grow past this: text that has waited this long for a line end is
// stale and is dropped.
inline constexpr qsizetype kModemBufferLimit = 64 * 1024;

struct ReceiveResult {
    // NotificationText of every +CMT taken from this chunk, in order; each is to be decoded.
    QStringList notifications;
    // The same for every +CDS (a status report) taken from this chunk.
    QStringList statusReports;
    // Characters dropped because a buffer passed kModemBufferLimit (0 when none were).
    qsizetype droppedCharacters = 0;
};

// What writing a command does to the record: the result and InfoText are cleared; the
// buffers keep what they hold, so a late answer still completes the next command.
void BeginModemCommand(ModemExchangeState& state);

// Records how the current command ended and sets the flag that follows from it. A success
// is not replaced by a failure parsed after it; an incomplete result clears everything.
void SetFinalResult(ModemExchangeState& state, FinalResult result);

// Reads "+CMS ERROR: 28" or "+CME ERROR: 10" (the line without its CR LF). A line that is
// neither gives Kind::Incomplete.
FinalResult ParseErrorResult(const QString& line);

// The number in field `field` (counted from 0) of the comma list after "<prefix>:" in a
// command's answer ("+CREG: 0,1", "+CSQ: 20,99", "+CMGS: 12"); -1 when there is none.
int AnswerField(const QString& info, const QString& prefix, int field);

// Appends `chunk` to the receive buffer and parses every complete line and notification.
ReceiveResult ReceiveModemData(ModemExchangeState& state, const QString& chunk);

// One step of the parse loop: moves the first complete line to the response buffer and
// looks for a final result there.
void ExtractResponseLine(ModemExchangeState& state);
// Looks for OK, ERROR, +CPIN (unless SiemensModem), +CMS ERROR or +CME ERROR in the
// response buffer.
void CheckFinalResult(ModemExchangeState& state);
// One message of an AT+CMGL answer in PDU mode: its place in the store, its <stat> (0
// received unread, 1 received read, 2 stored unsent, 3 stored sent) and its PDU.
struct ListedMessage {
    int index = -1;
    int stat = -1;
    QString pdu;
    bool operator==(const ListedMessage&) const = default;
};
// The messages of an AT+CMGL answer (its InfoText); a header without its PDU line, or with a
// line that is no PDU, is left out.
QList<ListedMessage> ParseMessageList(const QString& info);

// What AT+CPMS? says: the storage messages are read and deleted in (<mem1>) with the number
// it holds, and the one new messages are stored in (<mem3>).
struct StorageUse {
    QString read;
    int used = -1;
    QString received;
};
// Empty names when the answer is not a +CPMS line with three storages; a name is two or
// three capital letters.
StorageUse ParseStorageUse(const QString& info);

// Takes a +CMT header and its PDU line from the receive buffer. True when both were there
// (NotificationText then holds them and AckPending is set); false when more must arrive.
bool ExtractNewMessage(ModemExchangeState& state);

}  // namespace kestrins
