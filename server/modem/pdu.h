#pragma once
// SMS in PDU mode: the text codec the whole system stores message texts in, the SMS-SUBMIT
// builders the dispatcher sends, and the SMS-DELIVER decoder for received messages. Pure
// functions: data in, data out; no I/O, clock or globals.
//
// Stored texts. tboutqueue.msgcontent and tbinqueue.msgcontent hold a text message as
// PackSeptets() gives it: the text translated into the GSM 7-bit default alphabet (see
// gsm_alphabet.h), packed into octets and written as upper-case hex. UnpackSeptets() is its
// inverse and is what the journals and the reply processing read.
//
// Sending (the dispatcher, once per selected row of tboutqueue):
//
//     MessageReference = NextMessageReference(MessageReference);
//     const SubmitMessage m = BuildSubmit(msgtype, msgno, msgcontent, MessageReference);
//     if (!m.Ok()) -> result "E" without any modem command (m.error says why)
//     for (const SubmitPdu& part : m.parts)        // in order; stop at a part that fails
//         up to three attempts of
//             SendModemCommand(part.CmgsCommand(), 8)          // "AT+CMGS=<n>\r"
//             && SendModemCommand(part.PduCommand(), limit)     // PDU + Ctrl-Z
//     with limit = m.partTimeLimit (60 s for a text, 30 s for a binary part).
//
// A text of up to 160 septets is one PDU whose user data is the stored packed text as it
// stands. A longer text is sent as a concatenated message: parts of at most 153 septets,
// each with a user-data header that carries an 8-bit reference (the message reference),
// the part count and the part number. A binary message (types 2, 3, 4) is cut into parts of
// at most 140 octets that already carry their own headers.

#include <QByteArray>
#include <QString>
#include <QVector>
#include <optional>
#include <vector>

namespace kestrins {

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

// ---- Sending: SMS-SUBMIT ----------------------------------------------------------------

inline constexpr int kMaxSingleSeptets = 160;  // one 7-bit SMS
inline constexpr int kMaxPartSeptets = 153;    // one part of a concatenated 7-bit SMS
inline constexpr int kMaxBinaryPartOctets = 140;
inline constexpr int kMaxMessageReference = 250;

// The number of SMS a text of `septets` septets takes: one up to 160, else parts of 153.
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

// A text message (type 1) to `number` ("+" and digits, or digits) from its stored packed
// text. Up to 160 septets: one PDU, first octet 11, the packed text unchanged as user data.
// More: concatenated parts, first octet 51. Every part carries `reference`.
SubmitMessage BuildTextSubmit(const QString& number, const QString& packedText, int reference);

// A binary message (types 2, 3, 4): hex user data with its headers, cut into parts of at most
// 140 octets, each one PDU with first octet 51 and coding F5.
SubmitMessage BuildBinarySubmit(const QString& number, const QString& hexData, int reference);

// BuildTextSubmit for type 1, BuildBinarySubmit for 2 to 4, an error for any other type.
SubmitMessage BuildSubmit(int msgtype, const QString& number, const QString& content,
                          int reference);

// The destination address field: digit count, type of address and swapped digits, e.g.
// "0391" + "21F3" for +123. nullopt when the number is not "+"/digits (1 to 20 digits).
std::optional<QString> EncodeAddress(const QString& number);

// ---- Receiving: SMS-DELIVER -------------------------------------------------------------

// Message types of the msgtype columns.
enum MessageType {
    kNotStored = 0,
    kTextMessage = 1,
    kBinary1581 = 2,
    kBinary1582 = 3,
    kBinary158A = 4,
    kUcs2Text = 5,
};

struct DeliverMessage {
    QString sender;  // "+" and digits, digits, or an alphanumeric name
    int firstOctet = 0;
    int dataCoding = 0;
    int userDataLength = 0;  // TP-UDL: septets for 7-bit data, octets otherwise
    QString userData;        // the user data as received, in hex (7-bit text still packed)
    int msgtype = kNotStored;
    int msgreqtype = 0;         // 1 "#GP", 2 "#NU", 3 "#RU" at the start of a text, else 0
    QString partNumber = "01";  // of a multi-part binary message, as two hex digits
    QString partCount = "01";
};

struct DeliverResult {
    std::optional<DeliverMessage> message;
    QString error;  // names the field that is malformed; empty when message is set
};

// The PDU of a +CMT notification text: everything after its first CR LF.
QString PduOfNotification(const QString& notificationText);

// Takes an SMS-DELIVER PDU (hex, with its service-centre field) apart. Every field is
// checked against the end of the data before it is read: a PDU that is too short, has an
// odd length or a non-hex digit gives an error naming the field, never a read past the end.
DeliverResult DecodeDeliverPdu(const QString& pdu);

// An SMS-DELIVER PDU, as a modem hands it over in a +CMT notification: from `sender`, with
// the given coding, user data (hex) and user-data length. Used by the modem simulator and
// by tests.
QString BuildDeliverPdu(const QString& sender, int dataCoding, const QString& userDataHex,
                        int userDataLength, bool hasHeader = false);
// A 7-bit text SMS-DELIVER PDU of `text` (up to 160 septets).
QString BuildTextDeliverPdu(const QString& sender, const QString& text);

// ---- The other direction, for the modem simulator and tests -----------------------------

struct SubmitDecoded {
    QString destination;
    int reference = 0;
    int dataCoding = 0;
    int userDataLength = 0;
    QString userData;  // hex, header included
    QString text;      // 7-bit or UCS2 text without the header; empty for 8-bit data
    bool binary = false;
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
