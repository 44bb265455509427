#pragma once
// SMS in PDU mode: the text codec the whole system stores message texts in, the SMS-SUBMIT
// builders the dispatcher sends, and the decoders for received messages (SMS-DELIVER) and
// delivery reports (SMS-STATUS-REPORT). Pure functions: data in, data out; no I/O, clock or
// globals.
//
// Stored texts. tboutqueue.msgcontent and tbinqueue.msgcontent hold a text in one of two
// codings, named by the row's msgtype:
//   - type 1 (kTextMessage): the text translated into the GSM 7-bit default alphabet (see
//     gsm_alphabet.h), packed into octets and written as upper-case hex (PackSeptets;
//     UnpackSeptets is its inverse);
//   - type 5 (kUcs2Text): the text's UTF-16 code units, big-endian, as upper-case hex, for a
//     text with a character that the GSM alphabet does not hold.
// EncodeStoredText chooses the coding for a new text; DecodeStoredText reads either back and
// is what the journals and the reply processing read.
//
// Sending (the dispatcher, once per selected row of tboutqueue):
//
//     MessageReference = NextMessageReference(MessageReference);
//     const SubmitMessage m =
//         BuildSubmit(msgtype, msgno, msgcontent, MessageReference, deliveryReports);
//     if (!m.Ok()) -> result "E" without any modem command (m.error says why)
//     for (const SubmitPdu& part : m.parts)        // in order; stop at a part that fails
//         up to three attempts of
//             SendModemCommand(part.CmgsCommand(), 8)          // "AT+CMGS=<n>\r"
//             && SendModemCommand(part.PduCommand(), limit)     // PDU + Ctrl-Z
//     with limit = m.partTimeLimit (60 s for a text, 30 s for a binary part).
//
// A 7-bit text of up to 160 septets is one PDU whose user data is the stored packed text as
// it stands. A longer text is sent as a concatenated message: parts of at most 153 septets,
// each with a user-data header that carries an 8-bit reference (the message reference),
// the part count and the part number. A UCS2 text goes the same way with coding 08: up to 70
// UTF-16 units in one PDU, else parts of at most 67. Neither an escape pair of the 7-bit
// alphabet nor a surrogate pair (a character beyond U+FFFF, such as an emoji) is ever cut
// between two parts. A binary message (types 2, 3, 4) is cut into parts of at most 140
// octets that already carry their own headers.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVector>
#include <optional>
#include <vector>

// FitsGsmAlphabet, TextToSeptets and SeptetsToText.
#include "gsm_alphabet.h"

namespace kestrins {

// Message types of the msgtype columns.
enum MessageType {
    kNotStored = 0,
    kTextMessage = 1,
    kBinary1581 = 2,
    kBinary1582 = 3,
    kBinary158A = 4,
    kUcs2Text = 5,
};

// ---- Text codec -------------------------------------------------------------------------

// The text without its leading and trailing blanks, in the GSM alphabet, packed into septets
// and written as upper-case hex. An empty or all-blank text gives an empty result. When the
// septets leave seven spare bits in the last octet, those bits hold a CR, as TS 23.038
// recommends, so that they cannot be read back as an '@'.
QString PackSeptets(const QString& text);

// The text of packed hex. Every septet becomes a character, including '@' (septet 0) at any
// position; only a CR in the seven spare bits at the very end (octet count a multiple of 7)
// is taken as fill and dropped. Decoding stops at the first pair that is not hex.
QString UnpackSeptets(const QString& hex);

// The number of septets in packed hex, counted as UnpackSeptets counts them: the user-data
// length of a 7-bit PDU that carries this text.
int SeptetCount(const QString& packedHex);

// Characters 1 and 2, 3 and 4, ... exchanged; an odd last character stays where it is.
// The text is trimmed of blanks first.
QString SwapSemiOctets(const QString& text);

// `text` with "0" in front up to `width` characters; a longer text is returned unchanged.
QString PadLeftZeros(const QString& text, int width);

// Septet values packed into octets from bit `fillBits` of the first octet on (the bits
// before it are 0), and the reverse. UnpackSeptetValues reads `count` septets, or as many
// as the octets hold when count is negative.
QByteArray PackSeptetValues(const QVector<unsigned char>& septets, int fillBits = 0);
QVector<unsigned char> UnpackSeptetValues(const QByteArray& octets, int count = -1,
                                          int fillBits = 0);

// Upper-case hex of octets, and the octets of hex (nullopt for an odd length or a character
// that is not a hex digit).
QString ToHex(const QByteArray& octets);
std::optional<QByteArray> FromHex(const QString& hex);

// ---- Stored texts -----------------------------------------------------------------------

// How a text is stored in tboutqueue: type 1 (kTextMessage) with packed septets when it fits
// the GSM alphabet (FitsGsmAlphabet), else type 5 (kUcs2Text) with its UTF-16 big-endian code
// units as upper-case hex. Either way the text is first trimmed of leading and trailing
// blanks; an empty or all-blank text is type 1 with empty content.
struct StoredText {
    int msgtype = kTextMessage;
    QString content;
};
StoredText EncodeStoredText(const QString& text);

// The text of a stored row: type 1 unpacked from septets, type 5 from UTF-16BE hex (reading
// stops at the first pair that is not hex; an odd last octet is dropped); other types "".
QString DecodeStoredText(int msgtype, const QString& content);

// The number of SMS a text takes as EncodeStoredText would store it and BuildSubmit would
// send it: 1 for up to 160 septets / 70 UTF-16 units, else parts of at most 153 septets / 67
// units, an escape pair or a surrogate pair never split.
int StoredTextPartCount(const QString& text);

// ---- Sending: SMS-SUBMIT ----------------------------------------------------------------

inline constexpr int kMaxSingleSeptets = 160;   // one 7-bit SMS
inline constexpr int kMaxPartSeptets = 153;     // one part of a concatenated 7-bit SMS
inline constexpr int kMaxSingleUcs2Units = 70;  // one UCS2 SMS: 140 octets
inline constexpr int kMaxPartUcs2Units = 67;    // one part of a concatenated UCS2 SMS
inline constexpr int kMaxBinaryPartOctets = 140;
inline constexpr int kMaxMessageReference = 250;

// The number of SMS a text of `septets` septets takes: one up to 160, else parts of 153 (an
// estimate from the count alone; StoredTextPartCount knows where escape pairs fall).
int TextPartCount(int septets);

// The reference after `reference`: 1 more, and 1 again after 250.
int NextMessageReference(int reference);

struct SubmitPdu {
    QString pdu;         // hex, from the service-centre field "00" on; no Ctrl-Z
    int tpduLength = 0;  // octets after the service-centre field: the AT+CMGS length

    QString CmgsCommand() const;  // "AT+CMGS=" + length + CR
    QString PduCommand() const;   // the PDU followed by Ctrl-Z
};

struct SubmitMessage {
    std::vector<SubmitPdu> parts;  // sent in this order
    float partTimeLimit = 60;      // seconds to wait for the answer to each PDU
    QString error;                 // why the message cannot be encoded; empty when it can
    bool Ok() const { return error.isEmpty(); }
};

// Every builder takes `statusReport`: when set, the first octet asks the network for a status
// report on each PDU (TP-SRR, bit 20), so 11 becomes 31 and 51 becomes 71.

// A text message (type 1) to `number` ("+" and digits, or digits) from its stored packed
// text. Up to 160 septets: one PDU, first octet 11, the packed text unchanged as user data.
// More: concatenated parts, first octet 51. Every part carries `reference`.
SubmitMessage BuildTextSubmit(const QString& number, const QString& packedText, int reference,
                              bool statusReport = false);

// A UCS2 text message (type 5) from its stored UTF-16BE hex, coding 08. Up to 70 units: one
// PDU, first octet 11, the stored hex unchanged as user data. More: concatenated parts of at
// most 67 units, first octet 51, with the same header as a 7-bit text; a surrogate pair is
// never cut.
SubmitMessage BuildUcs2Submit(const QString& number, const QString& ucs2Hex, int reference,
                              bool statusReport = false);

// A binary message (types 2, 3, 4): hex user data with its headers, cut into parts of at most
// 140 octets, each one PDU with first octet 51 and coding F5.
SubmitMessage BuildBinarySubmit(const QString& number, const QString& hexData, int reference,
                                bool statusReport = false);

// BuildTextSubmit for type 1, BuildUcs2Submit for 5, BuildBinarySubmit for 2 to 4, an error
// for any other type.
SubmitMessage BuildSubmit(int msgtype, const QString& number, const QString& content, int reference,
                          bool statusReport = false);

// The destination address field: digit count, type of address and swapped digits, e.g.
// "0391" + "21F3" for +123. nullopt when the number is not "+"/digits (1 to 20 digits).
std::optional<QString> EncodeAddress(const QString& number);

// ---- Receiving: SMS-DELIVER -------------------------------------------------------------

struct DeliverMessage {
    QString sender;  // "+" and digits, digits, or an alphanumeric name
    int firstOctet = 0;
    int dataCoding = 0;
    int userDataLength = 0;  // TP-UDL: septets for 7-bit data, octets otherwise
    // The user data as received, in hex: 7-bit text still packed; UCS2 text (type 5) as its
    // UTF-16BE units without a user-data header, the form DecodeStoredText reads.
    QString userData;
    int msgtype = kNotStored;
    int msgreqtype = 0;         // 1 "#GP", 2 "#NU", 3 "#RU" at the start of a text, else 0
    QString partNumber = "01";  // of a multi-part binary message, as two hex digits
    QString partCount = "01";
};

struct DeliverResult {
    std::optional<DeliverMessage> message;
    QString error;  // names the field that is malformed; empty when message is set
};

// The PDU of a +CMT or +CDS notification text: everything after its first CR LF.
QString PduOfNotification(const QString& notificationText);

// Takes an SMS-DELIVER PDU (hex, with its service-centre field) apart. Every field is
// checked against the end of the data before it is read: a PDU that is too short, has an
// odd length or a non-hex digit gives an error naming the field, never a read past the end.
DeliverResult DecodeDeliverPdu(const QString& pdu);

// An SMS-DELIVER PDU, as a modem hands it over in a +CMT notification: from `sender`, with
// the given coding, user data (hex) and user-data length. Used by the modem simulator and
// by tests. The service-centre time stamp is `when`, or a fixed one when `when` is invalid.
QString BuildDeliverPdu(const QString& sender, int dataCoding, const QString& userDataHex,
                        int userDataLength, bool hasHeader = false,
                        const QDateTime& when = QDateTime());
// A 7-bit text SMS-DELIVER PDU of `text` (up to 160 septets), stamped as BuildDeliverPdu.
QString BuildTextDeliverPdu(const QString& sender, const QString& text,
                            const QDateTime& when = QDateTime());
// The seven-octet time-stamp field of `when` (hex): its local date and time, and its offset
// from UTC in quarters of an hour.
QString TimeStampField(const QDateTime& when);

// ---- Receiving: SMS-STATUS-REPORT -------------------------------------------------------

struct StatusReport {
    int messageReference = 0;   // TP-MR of the SMS-SUBMIT it reports on
    QString recipient;          // "+" and digits, or digits (or a name, as for a sender)
    QString serviceCentreTime;  // "yyyy-MM-dd HH:mm:ss", the SC's local time, zone dropped;
                                // "" when the field does not hold a valid date and time
    QString dischargeTime;      // the same way
    int status = 0;             // TP-ST
};

struct StatusReportResult {
    std::optional<StatusReport> report;
    QString error;  // names the field that is malformed; empty when report is set
};

// Takes an SMS-STATUS-REPORT PDU (hex, as a +CDS notification carries it) apart, every field
// checked against the end of the data before it is read. The PDU starts with the
// service-centre field, as an SMS-DELIVER does; a PDU that some modems hand over without it
// is read too. Parameters after the status (TP-PI and what it announces) are ignored.
StatusReportResult DecodeStatusReportPdu(const QString& hex);

enum class DeliveryOutcome { Delivered, StillTrying, Failed };

// What a status value says about the message:
//   - Delivered: 00 received by the recipient, 01 forwarded to it (the service centre cannot
//     confirm delivery), 02 replaced by the service centre;
//   - StillTrying: 20 to 3F, a temporary error while the service centre keeps trying;
//   - Failed: 40 to 7F (a permanent error, or a temporary one with no further attempts), and
//     every other value: the reserved and centre-specific values of the completed range
//     (03 to 1F), which do not say that the message arrived, and values with bit 80 set.
DeliveryOutcome OutcomeOfStatus(int status);

// An SMS-STATUS-REPORT PDU with an empty service-centre field ("00"), first octet 06, both
// time stamps `when` (with its offset from UTC as the zone). For the modem simulator and
// tests.
QString BuildStatusReportPdu(int messageReference, const QString& recipient, int status,
                             const QDateTime& when);

// ---- The other direction, for the modem simulator and tests -----------------------------

struct SubmitDecoded {
    QString destination;
    int reference = 0;
    int dataCoding = 0;
    int userDataLength = 0;
    QString userData;  // hex, header included
    QString text;      // 7-bit or UCS2 text without the header; empty for 8-bit data
    bool binary = false;
    bool statusReport = false;  // the first octet asks for a status report (TP-SRR)
    // A concatenation header (8- or 16-bit reference); count 0 when there is none.
    int concatReference = 0;
    int concatCount = 0;
    int concatNumber = 0;
};

struct SubmitDecodeResult {
    std::optional<SubmitDecoded> message;
    QString error;
};

// Takes an SMS-SUBMIT PDU (hex, with its service-centre field) apart, length-checked.
SubmitDecodeResult DecodeSubmitPdu(const QString& pdu);

}  // namespace kestrins
