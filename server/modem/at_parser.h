#pragma once
// The AT exchange as a pure parser over one record: characters from the modem go in, final
// results, the "> " prompt, +CMT notifications and skipped unsolicited lines come out as
// flags and texts of ModemExchangeState. The serial line and the waiting loop live in the
// server (serial_line.cpp); everything here is tested with raw modem transcripts.

#include <QString>
#include <QStringList>

namespace kestrins {

struct ModemExchangeState {
    QString ReceiveBuffer;     // characters received and not yet parsed
    QString ResponseBuffer;    // complete lines not yet consumed by a final result
    QString InfoText;          // what preceded the last OK (or the accepted +CPIN line)
    QString NotificationText;  // parameters, CR LF and PDU of the last +CMT
    bool OkReceived = false;
    bool ErrorReceived = false;
    bool PromptReceived = false;
    bool MoreToParse = false;
    bool AckPending = false;    // a +CMT was taken; AT+CNMA is owed
    bool SiemensModem = false;  // +CPIN lines are not final results while set
};

// Neither buffer may grow past this: text that has waited this long for a line end is
// stale and is dropped.
inline constexpr qsizetype kModemBufferLimit = 64 * 1024;

struct ReceiveResult {
    // NotificationText of every +CMT taken from this chunk, in order; each is to be decoded.
    QStringList notifications;
    // Characters dropped because a buffer passed kModemBufferLimit (0 when none were).
    qsizetype droppedCharacters = 0;
};

// What writing a command does to the record: the result flags and InfoText are cleared; the
// buffers keep what they hold, so a late answer still completes the next command.
void BeginModemCommand(ModemExchangeState& state);

// Appends `chunk` to the receive buffer and parses every complete line and notification.
ReceiveResult ReceiveModemData(ModemExchangeState& state, const QString& chunk);

// One step of the parse loop: moves the first complete line to the response buffer and
// looks for a final result there.
void ExtractResponseLine(ModemExchangeState& state);
// Looks for OK, ERROR, +CPIN (unless SiemensModem), +CMS ERROR or +CME ERROR in the
// response buffer.
void CheckFinalResult(ModemExchangeState& state);
// Takes a +CMT header and its PDU line from the receive buffer. True when both were there
// (NotificationText then holds them and AckPending is set); false when more must arrive.
bool ExtractNewMessage(ModemExchangeState& state);

}  // namespace kestrins
