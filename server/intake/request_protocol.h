#pragma once
// The alert request protocol as data in, data out: reading a request document and building
// the one-line responses. No sockets, no database, no clock: the caller passes "now".
//
// A request is an XML document with the root element Request and the children Command
// ("Alert", "Status", "Resolve" or "Acknowledge"), for an alert Group, Message and optionally
// Key and Severity, for a resolve or an acknowledgement Group and Key, and Token from a client
// whose entry has one. Responses look like
//   <Response>  <Code>0</Code>  <Description>OK</Description></Response>
// with the description escaped so that a group code or an engine message cannot break the
// envelope.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <optional>

#include "fitted_text.h"  // kMaxKeyLength

namespace kestrins {

// Input on one connection past this without a whole request is answered "Request Too Large"
// and the connection closed; a request this large is never parsed.
inline constexpr qsizetype kMaxRequestBytes = 64 * 1024;

inline constexpr const char* kInvalidRequestFormat = "Invalid Request Format";
inline constexpr const char* kRequestTooLarge = "Request Too Large";
inline constexpr const char* kInvalidToken = "Invalid Token";
inline constexpr const char* kGroupNotAllowed = "Group Not Allowed";
inline constexpr const char* kTooManyAlerts = "Too Many Alerts";

// Where the first whole request in `buffer` ends: just past the ">" of its first "</Request>"
// end tag (white space may come before the ">"), or -1 while the end has not arrived.
qsizetype RequestEnd(const QByteArray& buffer);
// True when `bytes` hold nothing but white space, as clients send between requests.
bool IsBlank(const QByteArray& bytes);

struct AlertRequest {
    enum class Kind {
        Invalid,  // not XML, no Request root, no Command, or an Alert without Group/Message
        Alert,
        Status,
        Resolve,      // ends the waiting alert of Group and Key
        Acknowledge,  // acknowledges the waiting level of the alert of Group and Key
        Unknown,      // a well-formed request with some other command
    };
    Kind kind = Kind::Invalid;
    QString command;
    QString group;
    QString message;
    // The client's name for the problem (optional for an Alert, needed for a Resolve); an
    // empty Key element counts as none.
    QString key;
    // The client's token, for an entry of the client list that has one; empty for none.
    QString token;
    // How urgent an alert is: critical, error, warning or info (SeverityPriority); empty for
    // none, which is warning.
    QString severity;
    // True when the bytes were not UTF-8 and were read one byte per character; the answer
    // then goes back the same way.
    bool singleByte = false;
};

// The queue priority of an alert's pages (lower goes first): critical 1, error 3, warning and
// none kDefaultPriority, info 7, without regard to case; nullopt for another word. Every other
// message is queued at kDefaultPriority.
inline constexpr int kDefaultPriority = 5;
std::optional<int> SeverityPriority(const QString& severity);

// Reads one arrival. Only the first child element of each name counts; element texts are
// their text content with surrounding white space removed. A document that carries a DTD
// is refused: no entity declaration or external resource is ever read.
AlertRequest ParseAlertRequest(const QByteArray& bytes);

// "&", "<" and ">" as entities; with `lineBreaksAsReferences` CR and LF as the character
// references "&#13;" and "&#10;" too (an XML reader gets the same text back, and the answer
// stays one line); everything else unchanged.
QString EscapeXmlText(const QString& text, bool lineBreaksAsReferences = false);

QString SuccessResponse();
QString StatusResponse(const QString& statusText);
// Line breaks in the text (a group name the client sent, an engine's message) are written as
// character references: the answer stays one line, and an XML reader gets the text back.
QString ErrorResponse(const QString& errorText);

// The status text for a modem state: 2 "Initializing Modem...", 4 "Waiting For Alert...",
// anything else empty.
QString StatusText(int modemState);

// Every "%d" becomes the date as dd/mm/yyyy, then every "%t" the time as hh:mm:ss (24 h).
// Case matters: "%D" and "%T" stay as they are.
QString ApplyPlaceholders(const QString& message, const QDateTime& now);

// The text of an alert level's SMS: "Code:" + response code + ".." + alert text.
QString LevelMessageText(qint64 responseCode, const QString& alertText);

// The response code at the front of a level's text ("Code:123..."), if it has one.
std::optional<qint64> ResponseCodeOfLevelText(const QString& text);

// The bytes that go on the wire for a response to a request read with `singleByte`.
QByteArray EncodeResponse(const QString& response, bool singleByte);

}  // namespace kestrins
