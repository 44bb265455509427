// The text codec, the SMS-SUBMIT builders and the SMS-DELIVER / SMS-STATUS-REPORT /
// SMS-SUBMIT decoders.
#include "pdu.h"

#include <QDate>
#include <QTime>

namespace kestrins {

namespace {

int HexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    return -1;
}

QString Hex2(int value) {
    return PadLeftZeros(QString::number(value & 0xFF, 16).toUpper(), 2);
}

// Only blanks are trimmed: a CR or LF at either end belongs to the text.
QString TrimBlanks(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin] == QLatin1Char(' ')) ++begin;
    while (end > begin && text[end - 1] == QLatin1Char(' ')) --end;
    return text.mid(begin, end - begin);
}

// The octets of the leading run of hex pairs; stops at the first pair that is not hex.
QByteArray LeadingOctets(const QString& hex) {
    QByteArray octets;
    octets.reserve(hex.size() / 2);
    for (qsizetype i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = HexDigit(hex[i]);
        const int lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) break;
        octets.append(char(hi * 16 + lo));
    }
    return octets;
}

// The septets of a packed text, without the CR fill of the spare bits at the very end.
QVector<unsigned char> TextSeptets(const QString& hex) {
    const QByteArray octets = LeadingOctets(hex);
    QVector<unsigned char> septets = UnpackSeptetValues(octets);
    if (!octets.isEmpty() && octets.size() % 7 == 0 && !septets.isEmpty() &&
        septets.back() == kGsmCarriageReturn)
        septets.pop_back();
    return septets;
}

// UTF-16 code units from big-endian octet pairs; an odd last octet is dropped.
QString Utf16FromOctets(const QByteArray& octets) {
    QString text;
    text.reserve(octets.size() / 2);
    for (qsizetype i = 0; i + 1 < octets.size(); i += 2)
        text.append(QChar(char16_t(static_cast<unsigned char>(octets[i]) << 8 |
                                   static_cast<unsigned char>(octets[i + 1]))));
    return text;
}

// The UTF-16 code units of `text` as big-endian octet pairs.
QByteArray Utf16Octets(const QString& text) {
    QByteArray octets;
    octets.reserve(text.size() * 2);
    for (const QChar c : text) octets.append(char(c.unicode() >> 8)).append(char(c.unicode()));
    return octets;
}

// The lengths of the parts that `count` units are cut into, at most `maxPart` each.
// `joined(k)` tells that units k and k + 1 are one character (an escape and its code, the two
// halves of a surrogate pair): such a pair goes whole into the next part.
template <typename Joined>
std::vector<qsizetype> PartLengths(qsizetype count, qsizetype maxPart, Joined joined) {
    std::vector<qsizetype> lengths;
    for (qsizetype i = 0; i < count;) {
        qsizetype n = std::min(maxPart, count - i);
        if (i + n < count && joined(i + n - 1)) --n;
        lengths.push_back(n);
        i += n;
    }
    return lengths;
}

// How a 7-bit text of these septets is cut: one part up to 160, else parts of 153.
std::vector<qsizetype> SeptetPartLengths(const QVector<unsigned char>& septets) {
    if (septets.size() <= kMaxSingleSeptets) return {septets.size()};
    return PartLengths(septets.size(), kMaxPartSeptets,
                       [&](qsizetype k) { return septets[k] == kGsmEscape; });
}

// How a UCS2 text of these code units is cut: one part up to 70, else parts of 67.
std::vector<qsizetype> Ucs2PartLengths(const QString& units) {
    if (units.size() <= kMaxSingleUcs2Units) return {units.size()};
    return PartLengths(units.size(), kMaxPartUcs2Units, [&](qsizetype k) {
        return units[k].isHighSurrogate() && units[k + 1].isLowSurrogate();
    });
}

// Reads the fields of a PDU one by one, each checked against the end of the data.
class FieldReader {
  public:
    explicit FieldReader(const QByteArray& octets) : m_octets(octets) {}

    // `n` octets of the field `name`, or nullopt with error() naming the field.
    std::optional<QByteArray> Take(qsizetype n, const char* name) {
        if (n < 0 || m_pos + n > m_octets.size()) {
            m_error = QStringLiteral("%1 runs past the end of the PDU (octet %2 of %3)")
                          .arg(QLatin1String(name))
                          .arg(m_pos + n)
                          .arg(m_octets.size());
            return std::nullopt;
        }
        const QByteArray field = m_octets.mid(m_pos, n);
        m_pos += n;
        return field;
    }
    std::optional<int> Octet(const char* name) {
        const auto field = Take(1, name);
        if (!field) return std::nullopt;
        return static_cast<unsigned char>(field->at(0));
    }
    qsizetype Remaining() const { return m_octets.size() - m_pos; }
    // A field that was read but whose value is wrong: the reading stops with `error`.
    std::nullopt_t Fail(QString error) {
        m_error = std::move(error);
        return std::nullopt;
    }
    const QString& error() const { return m_error; }

  private:
    const QByteArray& m_octets;
    qsizetype m_pos = 0;
    QString m_error;
};

// The octets of a whole PDU text, or an error that says what is wrong with its digits.
std::optional<QByteArray> PduOctets(const QString& pdu, QString& error) {
    if (pdu.isEmpty()) {
        error = QStringLiteral("empty PDU");
        return std::nullopt;
    }
    if (pdu.size() % 2 != 0) {
        error = QStringLiteral("PDU has an odd number of hex digits (%1)").arg(pdu.size());
        return std::nullopt;
    }
    for (qsizetype i = 0; i < pdu.size(); ++i) {
        if (HexDigit(pdu[i]) < 0) {
            error = QStringLiteral("PDU holds a character that is not a hex digit at position %1")
                        .arg(i + 1);
            return std::nullopt;
        }
    }
    return LeadingOctets(pdu);
}

// An address value of `digits` semi-octets in the given octets, with its type of address.
QString DecodeAddressValue(const QByteArray& field, int digits, int typeOfAddress) {
    if ((typeOfAddress & 0x70) == 0x50) {
        // Alphanumeric: GSM septets, `digits` counts the useful semi-octets.
        return SeptetsToText(UnpackSeptetValues(field, digits * 4 / 7));
    }
    const QString swapped = SwapSemiOctets(ToHex(field));
    QString value = swapped.left(digits);
    if (typeOfAddress == 0x91) value.prepend(QLatin1Char('+'));
    return value;
}

// The message types of the two low bits of the first octet that a decoder insists on.
struct PduType {
    int bits;
    const char* name;
};
constexpr PduType kSubmitType = {0x01, "SMS-SUBMIT"};
constexpr PduType kStatusReportType = {0x02, "SMS-STATUS-REPORT"};

// How every PDU begins: the service-centre field (its length, then the address; a bare PDU
// has none) and the first octet. The first octet, or nothing with the reader's error naming
// the field; with `type`, a first octet of another message type is an error too.
std::optional<int> ReadOpening(FieldReader& r, bool withServiceCentre,
                               std::optional<PduType> type = std::nullopt) {
    if (withServiceCentre) {
        const auto scaLength = r.Octet("service-centre length");
        if (!scaLength || !r.Take(*scaLength, "service-centre address")) return std::nullopt;
    }
    const auto first = r.Octet("first octet");
    if (!first || !type || (*first & 0x03) == type->bits) return first;
    return r.Fail(
        QStringLiteral("first octet %1 is not an %2").arg(Hex2(*first), QLatin1String(type->name)));
}

// The names of an address field's three parts, for the errors.
struct AddressNames {
    const char* length;
    const char* type;
    const char* value;
};
constexpr AddressNames kOriginatingAddress = {"originating-address length",
                                              "originating-address type", "originating address"};
constexpr AddressNames kRecipientAddress = {"recipient-address length", "recipient-address type",
                                            "recipient address"};
constexpr AddressNames kDestinationAddress = {"destination length", "destination type",
                                              "destination address"};

// An address field: its length in digits (at most `maxDigits`), its type of address and its
// semi-octets, decoded; or nothing with the reader's error naming the part.
std::optional<QString> ReadAddress(FieldReader& r, const AddressNames& names, int maxDigits = 255) {
    const auto digits = r.Octet(names.length);
    if (!digits) return std::nullopt;
    if (*digits > maxDigits)
        return r.Fail(QStringLiteral("%1 %2 is more than %3 digits")
                          .arg(QLatin1String(names.length))
                          .arg(*digits)
                          .arg(maxDigits));
    const auto toa = r.Octet(names.type);
    const auto value = toa ? r.Take((*digits + 1) / 2, names.value) : std::nullopt;
    if (!value) return std::nullopt;
    return DecodeAddressValue(*value, *digits, *toa);
}

// The address field of `number` as sent in SMS-SUBMIT and SMS-DELIVER: a number as digit
// count, type 91/81 and semi-octets, anything else as an alphanumeric name.
QString AddressField(const QString& number) {
    if (auto numeric = EncodeAddress(number)) return *numeric;
    const QByteArray packed = PackSeptetValues(TextToSeptets(number.trimmed().left(11)));
    const int semiOctets = (int(TextToSeptets(number.trimmed().left(11)).size()) * 7 + 3) / 4;
    return Hex2(semiOctets) + QStringLiteral("D0") + ToHex(packed);
}

// The concatenation element of a user-data header, if the header holds one.
void ReadConcatenation(const QByteArray& header, SubmitDecoded& out) {
    qsizetype i = 0;
    while (i + 1 < header.size()) {
        const int id = static_cast<unsigned char>(header[i]);
        const int len = static_cast<unsigned char>(header[i + 1]);
        if (i + 2 + len > header.size()) break;
        const auto at = [&](int k) { return static_cast<unsigned char>(header[i + 2 + k]); };
        if (id == 0x00 && len == 3) {
            out.concatReference = at(0);
            out.concatCount = at(1);
            out.concatNumber = at(2);
        } else if (id == 0x08 && len == 4) {
            out.concatReference = at(0) * 256 + at(1);
            out.concatCount = at(2);
            out.concatNumber = at(3);
        }
        i += 2 + len;
    }
}

}  // namespace

// ---- Text codec -------------------------------------------------------------------------

QByteArray PackSeptetValues(const QVector<unsigned char>& septets, int fillBits) {
    const qsizetype bits = fillBits + 7 * septets.size();
    QByteArray octets((bits + 7) / 8, '\0');
    for (qsizetype i = 0; i < septets.size(); ++i) {
        const qsizetype bit = fillBits + 7 * i;
        const unsigned value = (septets[i] & 0x7Fu) << (bit % 8);
        octets[bit / 8] = char(static_cast<unsigned char>(octets[bit / 8]) | (value & 0xFF));
        if (value > 0xFF)
            octets[bit / 8 + 1] =
                char(static_cast<unsigned char>(octets[bit / 8 + 1]) | (value >> 8));
    }
    return octets;
}

QVector<unsigned char> UnpackSeptetValues(const QByteArray& octets, int count, int fillBits) {
    const qsizetype available = (octets.size() * 8 - fillBits) / 7;
    const qsizetype n = count < 0 ? available : std::min<qsizetype>(count, available);
    QVector<unsigned char> septets;
    septets.reserve(n);
    for (qsizetype i = 0; i < n; ++i) {
        const qsizetype bit = fillBits + 7 * i;
        unsigned value = static_cast<unsigned char>(octets[bit / 8]) >> (bit % 8);
        if (bit % 8 > 1 && bit / 8 + 1 < octets.size())
            value |= unsigned(static_cast<unsigned char>(octets[bit / 8 + 1])) << (8 - bit % 8);
        septets.push_back(static_cast<unsigned char>(value & 0x7F));
    }
    return septets;
}

QString ToHex(const QByteArray& octets) {
    return QString::fromLatin1(octets.toHex().toUpper());
}

std::optional<QByteArray> FromHex(const QString& hex) {
    QString error;
    if (hex.isEmpty()) return QByteArray();
    return PduOctets(hex, error);
}

QString PackSeptets(const QString& text) {
    const QString trimmed = TrimBlanks(text);
    if (trimmed.isEmpty()) return QString();
    QVector<unsigned char> septets = TextToSeptets(trimmed);
    if (septets.size() % 8 == 7) septets.push_back(kGsmCarriageReturn);
    return ToHex(PackSeptetValues(septets));
}

QString UnpackSeptets(const QString& hex) {
    return SeptetsToText(TextSeptets(hex));
}

StoredText EncodeStoredText(const QString& text) {
    const QString trimmed = TrimBlanks(text);
    if (FitsGsmAlphabet(trimmed)) return {kTextMessage, PackSeptets(trimmed)};
    return {kUcs2Text, ToHex(Utf16Octets(trimmed))};
}

QString DecodeStoredText(int msgtype, const QString& content) {
    if (msgtype == kTextMessage) return UnpackSeptets(content);
    if (msgtype == kUcs2Text) return Utf16FromOctets(LeadingOctets(content));
    return QString();
}

int StoredTextPartCount(const QString& text) {
    const StoredText stored = EncodeStoredText(text);
    if (stored.msgtype == kUcs2Text)
        return int(Ucs2PartLengths(DecodeStoredText(kUcs2Text, stored.content)).size());
    return int(SeptetPartLengths(TextSeptets(stored.content)).size());
}

int TextPartCount(int septets) {
    if (septets <= kMaxSingleSeptets) return 1;
    return (septets + kMaxPartSeptets - 1) / kMaxPartSeptets;
}

int SeptetCount(const QString& packedHex) {
    return int(TextSeptets(packedHex).size());
}

QString SwapSemiOctets(const QString& text) {
    QString s = text.trimmed();
    for (qsizetype i = 0; i + 1 < s.size(); i += 2) {
        const QChar c = s[i];
        s[i] = s[i + 1];
        s[i + 1] = c;
    }
    return s;
}

QString PadLeftZeros(const QString& text, int width) {
    if (text.size() >= width) return text;
    return QString(width - text.size(), QLatin1Char('0')) + text;
}

// ---- Sending ----------------------------------------------------------------------------

int NextMessageReference(int reference) {
    const int next = reference + 1;
    return next > kMaxMessageReference ? 1 : next;
}

QString SubmitPdu::CmgsCommand() const {
    return QStringLiteral("AT+CMGS=%1\r").arg(tpduLength);
}

QString SubmitPdu::PduCommand() const {
    return pdu + QChar(0x1A);
}

std::optional<QString> EncodeAddress(const QString& number) {
    QString digits = number.trimmed();
    QString type = QStringLiteral("81");
    if (digits.startsWith(QLatin1Char('+'))) {
        digits.remove(0, 1);
        type = QStringLiteral("91");
    }
    if (digits.isEmpty() || digits.size() > 20) return std::nullopt;
    for (const QChar c : digits)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    const qsizetype count = digits.size();
    if (count % 2) digits.append(QLatin1Char('F'));
    return Hex2(int(count)) + type + SwapSemiOctets(digits);
}

namespace {

constexpr int kSubmitFirstOctet = 0x11;     // SMS-SUBMIT, relative validity period
constexpr int kSubmitWithHeader = 0x51;     // the same with a user-data header
constexpr int kStatusReportRequest = 0x20;  // TP-SRR
constexpr int kCoding7Bit = 0x00;
constexpr int kCodingUcs2 = 0x08;
constexpr int kCodingBinary = 0xF5;

// One SMS-SUBMIT: service centre "00", first octet, reference, address, PID 00, coding,
// validity A7 (24 hours), user-data length and user data.
SubmitPdu MakeSubmit(int firstOctet, bool statusReport, int reference, const QString& address,
                     int coding, int userDataLength, const QString& userDataHex) {
    SubmitPdu p;
    p.pdu = QStringLiteral("00") + Hex2(firstOctet | (statusReport ? kStatusReportRequest : 0)) +
            Hex2(reference) + address + QStringLiteral("00") + Hex2(coding) + QStringLiteral("A7") +
            Hex2(userDataLength) + userDataHex;
    // The length counts everything after the service-centre field.
    p.tpduLength = int(p.pdu.size() / 2 - 1);
    return p;
}

bool IsHexText(const QString& text) {
    if (text.size() % 2) return false;
    for (const QChar c : text)
        if (HexDigit(c) < 0) return false;
    return true;
}

// The destination address and the stored content (trimmed, in upper case) of a message, or
// nullopt with the message's error set: an invalid number, or content that `valid` refuses.
struct Prepared {
    QString address;
    QString content;
};
std::optional<Prepared> Prepare(SubmitMessage& m, const QString& number, const QString& stored,
                                bool (*valid)(const QString&), const char* contentError) {
    const auto address = EncodeAddress(number);
    if (!address) {
        m.error = QStringLiteral("Invalid destination number: ") + number.trimmed();
        return std::nullopt;
    }
    const QString content = stored.trimmed().toUpper();
    if (!valid(content)) {
        m.error = QLatin1String(contentError);
        return std::nullopt;
    }
    return Prepared{*address, content};
}

// The user-data header of part `number` of `count`: one 8-bit concatenation element,
// 05 00 03 reference count number.
QByteArray ConcatenationHeader(int reference, int count, int number) {
    QByteArray header;
    header.append(char(0x05)).append(char(0x00)).append(char(0x03));
    header.append(char(reference & 0xFF)).append(char(count)).append(char(number));
    return header;
}

// The PDUs of a text cut into parts of `lengths` units. One part: one PDU whose user data is
// the stored content as it stands, `units` long. More: a concatenated message; `part(header,
// start, length)` appends the units [start, start + length) to the header's octets and gives
// the user-data length and the octets.
template <typename Part>
void AddTextParts(SubmitMessage& m, const Prepared& p, int reference, bool statusReport, int coding,
                  const std::vector<qsizetype>& lengths, int units, Part part) {
    if (lengths.size() == 1) {
        m.parts.push_back(MakeSubmit(kSubmitFirstOctet, statusReport, reference, p.address, coding,
                                     units, p.content));
        return;
    }
    if (lengths.size() > 255) {
        m.error = QStringLiteral("The text is too long for a concatenated message");
        return;
    }
    const int count = int(lengths.size());
    qsizetype start = 0;
    for (int k = 0; k < count; ++k) {
        const auto [udl, ud] =
            part(ConcatenationHeader(reference, count, k + 1), start, lengths[size_t(k)]);
        start += lengths[size_t(k)];
        m.parts.push_back(MakeSubmit(kSubmitWithHeader, statusReport, reference, p.address, coding,
                                     udl, ToHex(ud)));
    }
}

bool IsUtf16Hex(const QString& text) {
    return IsHexText(text) && text.size() % 4 == 0;
}

bool IsBinaryHex(const QString& text) {
    return !text.isEmpty() && IsHexText(text);
}

}  // namespace

SubmitMessage BuildTextSubmit(const QString& number, const QString& packedText, int reference,
                              bool statusReport) {
    SubmitMessage m;
    m.partTimeLimit = 60;
    const auto p = Prepare(m, number, packedText, IsHexText, "The stored text is not packed hex");
    if (!p) return m;
    const QVector<unsigned char> septets = TextSeptets(p->content);
    AddTextParts(m, *p, reference, statusReport, kCoding7Bit, SeptetPartLengths(septets),
                 int(septets.size()), [&](QByteArray ud, qsizetype start, qsizetype length) {
                     // The six octets of the header, then one fill bit so that the text
                     // starts on a septet boundary (septet 7).
                     QVector<unsigned char> body = septets.mid(start, length);
                     const int udl = 7 + int(body.size());
                     if (udl % 8 == 7) body.push_back(kGsmCarriageReturn);
                     ud.append(PackSeptetValues(body, 1));
                     return std::pair{udl, ud};
                 });
    return m;
}

SubmitMessage BuildUcs2Submit(const QString& number, const QString& ucs2Hex, int reference,
                              bool statusReport) {
    SubmitMessage m;
    m.partTimeLimit = 60;
    const auto p = Prepare(m, number, ucs2Hex, IsUtf16Hex, "The stored text is not UTF-16 hex");
    if (!p) return m;
    const QString units = DecodeStoredText(kUcs2Text, p->content);
    AddTextParts(m, *p, reference, statusReport, kCodingUcs2, Ucs2PartLengths(units),
                 int(p->content.size() / 2), [&](QByteArray ud, qsizetype start, qsizetype length) {
                     ud.append(Utf16Octets(units.mid(start, length)));
                     return std::pair{int(ud.size()), ud};
                 });
    return m;
}

SubmitMessage BuildBinarySubmit(const QString& number, const QString& hexData, int reference,
                                bool statusReport) {
    SubmitMessage m;
    m.partTimeLimit = 30;
    const auto p = Prepare(m, number, hexData, IsBinaryHex, "The stored binary data is not hex");
    if (!p) return m;
    constexpr int kPartDigits = kMaxBinaryPartOctets * 2;
    for (qsizetype i = 0; i < p->content.size(); i += kPartDigits) {
        const QString part = p->content.mid(i, kPartDigits);
        m.parts.push_back(MakeSubmit(kSubmitWithHeader, statusReport, reference, p->address,
                                     kCodingBinary, int(part.size() / 2), part));
    }
    return m;
}

SubmitMessage BuildSubmit(int msgtype, const QString& number, const QString& content, int reference,
                          bool statusReport) {
    if (msgtype == kTextMessage) return BuildTextSubmit(number, content, reference, statusReport);
    if (msgtype == kUcs2Text) return BuildUcs2Submit(number, content, reference, statusReport);
    if (msgtype >= kBinary1581 && msgtype <= kBinary158A)
        return BuildBinarySubmit(number, content, reference, statusReport);
    SubmitMessage m;
    m.error = QStringLiteral("Message type %1 cannot be sent").arg(msgtype);
    return m;
}

// ---- Receiving --------------------------------------------------------------------------

QString PduOfNotification(const QString& notificationText) {
    const qsizetype at = notificationText.indexOf(QLatin1String("\r\n"));
    return at < 0 ? QString() : notificationText.mid(at + 2);
}

DeliverResult DecodeDeliverPdu(const QString& pduText) {
    DeliverResult result;
    const auto octets = PduOctets(pduText.trimmed(), result.error);
    if (!octets) return result;
    FieldReader r(*octets);
    const auto fail = [&] {
        result.error = r.error();
        return result;
    };

    const auto first = ReadOpening(r, true);
    const auto sender = first ? ReadAddress(r, kOriginatingAddress) : std::nullopt;
    if (!sender || !r.Octet("protocol identifier")) return fail();
    const auto dcs = r.Octet("data coding scheme");
    if (!dcs || !r.Take(7, "service-centre time stamp")) return fail();
    const auto udl = r.Octet("user-data length");
    if (!udl) return fail();

    DeliverMessage m;
    m.sender = *sender;
    m.firstOctet = *first;
    m.dataCoding = *dcs;
    m.userDataLength = *udl;

    const int alphabet = *dcs & 0x0C;
    if (alphabet == 0x0C) {  // reserved coding: not stored
        result.message = m;
        return result;
    }
    const int udOctets = alphabet == 0x00 ? (*udl * 7 + 7) / 8 : *udl;
    if (udOctets > 140) {
        result.error = QStringLiteral("user-data length %1 is more than one SMS holds").arg(*udl);
        return result;
    }
    auto ud = r.Take(udOctets, "user data");
    if (!ud) return fail();

    if (alphabet == 0x00) {
        // Seven spare bits at the end: make them the CR fill, whatever the sender put there,
        // so that the stored text does not read back with a trailing '@'.
        if (!(*first & 0x40) && *udl % 8 == 7 && !ud->isEmpty())
            (*ud)[ud->size() - 1] =
                char((static_cast<unsigned char>(ud->back()) & 0x01) | (kGsmCarriageReturn << 1));
        m.userData = ToHex(*ud);
        m.msgtype = kTextMessage;
        const QString text = UnpackSeptets(m.userData);
        if (text.startsWith(QLatin1String("#GP")))
            m.msgreqtype = 1;
        else if (text.startsWith(QLatin1String("#NU")))
            m.msgreqtype = 2;
        else if (text.startsWith(QLatin1String("#RU")))
            m.msgreqtype = 3;
    } else if (alphabet == 0x08) {
        // Stored as the text alone: the header of a part of a concatenated reply is left out.
        const qsizetype header =
            (*first & 0x40) && !ud->isEmpty() ? 1 + static_cast<unsigned char>(ud->at(0)) : 0;
        m.userData = ToHex(ud->mid(std::min(header, ud->size())));
        m.msgtype = kUcs2Text;
    } else {
        m.userData = ToHex(*ud);
        if (m.userData.size() <= 10) {
            m.msgtype = kNotStored;  // too small to hold a port header and data
        } else {
            const QString port = m.userData.mid(6, 4);
            m.msgtype = port == QLatin1String("1581")   ? kBinary1581
                        : port == QLatin1String("1582") ? kBinary1582
                        : port == QLatin1String("158A") ? kBinary158A
                                                        : kTextMessage;
            // Part count and number sit in the 11-octet header: ports, then the 8-bit
            // concatenation element. Data without that header is a message of one part.
            if (m.userData.size() >= 24 && m.userData.startsWith(QLatin1String("0B")) &&
                m.userData.mid(14, 4) == QLatin1String("0003")) {
                m.partCount = m.userData.mid(20, 2);
                m.partNumber = m.userData.mid(22, 2);
            }
        }
    }
    result.message = m;
    return result;
}

// Bit 3 of the zone octet is the sign.
QString TimeStampField(const QDateTime& when) {
    const QDate d = when.date();
    const QTime t = when.time();
    QString digits;
    for (const int value : {d.year() % 100, d.month(), d.day(), t.hour(), t.minute(), t.second()})
        digits += PadLeftZeros(QString::number(value), 2);
    const int quarters = when.offsetFromUtc() / 900;
    const int magnitude = std::min(std::abs(quarters), 79);  // two digits, the sign apart
    const int zone = (magnitude % 10) << 4 | magnitude / 10 | (quarters < 0 ? 0x08 : 0);
    return SwapSemiOctets(digits) + Hex2(zone);
}

QString BuildDeliverPdu(const QString& sender, int dataCoding, const QString& userDataHex,
                        int userDataLength, bool hasHeader, const QDateTime& when) {
    // A service centre as a network would give it, the first octet of an SMS-DELIVER
    // (more-messages-to-send clear), the sender, PID 00, the coding and the time stamp.
    const QString stamp = when.isValid() ? TimeStampField(when) : QStringLiteral("52213141000040");
    return QStringLiteral("07914477581006F5") + Hex2(hasHeader ? 0x44 : 0x04) +
           AddressField(sender) + QStringLiteral("00") + Hex2(dataCoding) + stamp +
           Hex2(userDataLength) + userDataHex.toUpper();
}

QString BuildTextDeliverPdu(const QString& sender, const QString& text, const QDateTime& when) {
    QVector<unsigned char> septets = TextToSeptets(text);
    const int udl = int(septets.size());
    if (udl % 8 == 7) septets.push_back(kGsmCarriageReturn);
    return BuildDeliverPdu(sender, 0x00, ToHex(PackSeptetValues(septets)), udl, false, when);
}

// ---- Delivery reports -------------------------------------------------------------------

namespace {

constexpr int kStatusReportFirstOctet = 0x06;  // SMS-STATUS-REPORT, no more messages waiting
constexpr int kMaxAddressDigits = 20;

// "yyyy-MM-dd HH:mm:ss" of a seven-octet time stamp (year, month, day, hour, minute, second,
// zone; each two swapped decimal digits), the zone dropped. "" when a digit is not decimal
// or the values are no date and time.
QString TimeStampText(const QByteArray& field) {
    int values[6];
    for (int i = 0; i < 6; ++i) {
        const int octet = static_cast<unsigned char>(field[i]);
        const int tens = octet & 0x0F;
        const int units = octet >> 4;
        if (tens > 9 || units > 9) return QString();
        values[i] = tens * 10 + units;
    }
    const QDate date(2000 + values[0], values[1], values[2]);
    const QTime time(values[3], values[4], values[5]);
    if (!date.isValid() || !time.isValid()) return QString();
    return date.toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char(' ') +
           time.toString(QStringLiteral("HH:mm:ss"));
}

// A status report read from `octets`, with or without the service-centre field in front.
StatusReportResult ReadStatusReport(const QByteArray& octets, bool withServiceCentre) {
    StatusReportResult result;
    FieldReader r(octets);
    const auto fail = [&] {
        result.error = r.error();
        return result;
    };

    const auto first = ReadOpening(r, withServiceCentre, kStatusReportType);
    const auto reference = first ? r.Octet("message reference") : std::nullopt;
    const auto recipient =
        reference ? ReadAddress(r, kRecipientAddress, kMaxAddressDigits) : std::nullopt;
    if (!recipient) return fail();
    const auto scts = r.Take(7, "service-centre time stamp");
    const auto discharge = scts ? r.Take(7, "discharge time") : std::nullopt;
    const auto status = discharge ? r.Octet("status") : std::nullopt;
    if (!status) return fail();

    StatusReport report;
    report.messageReference = *reference;
    report.recipient = *recipient;
    report.serviceCentreTime = TimeStampText(*scts);
    report.dischargeTime = TimeStampText(*discharge);
    report.status = *status;
    result.report = report;
    return result;
}

}  // namespace

StatusReportResult DecodeStatusReportPdu(const QString& hex) {
    StatusReportResult result;
    const auto octets = PduOctets(hex.trimmed(), result.error);
    if (!octets) return result;
    result = ReadStatusReport(*octets, true);
    if (!result.report) {
        // Some modems leave the service-centre field out of a +CDS notification; the error
        // of the standard reading stands when this one fails too.
        StatusReportResult bare = ReadStatusReport(*octets, false);
        if (bare.report) return bare;
    }
    return result;
}

DeliveryOutcome OutcomeOfStatus(int status) {
    if (status >= 0x00 && status <= 0x02) return DeliveryOutcome::Delivered;
    if (status >= 0x20 && status <= 0x3F) return DeliveryOutcome::StillTrying;
    return DeliveryOutcome::Failed;
}

QString BuildStatusReportPdu(int messageReference, const QString& recipient, int status,
                             const QDateTime& when) {
    const QString time = TimeStampField(when);
    return QStringLiteral("00") + Hex2(kStatusReportFirstOctet) + Hex2(messageReference) +
           AddressField(recipient) + time + time + Hex2(status);
}

SubmitDecodeResult DecodeSubmitPdu(const QString& pduText) {
    SubmitDecodeResult result;
    const auto octets = PduOctets(pduText.trimmed(), result.error);
    if (!octets) return result;
    FieldReader r(*octets);
    const auto fail = [&] {
        result.error = r.error();
        return result;
    };

    const auto first = ReadOpening(r, true, kSubmitType);
    const auto reference = first ? r.Octet("message reference") : std::nullopt;
    const auto destination = reference ? ReadAddress(r, kDestinationAddress) : std::nullopt;
    if (!destination || !r.Octet("protocol identifier")) return fail();
    const auto dcs = r.Octet("data coding scheme");
    if (!dcs) return fail();
    const int vpFormat = (*first >> 3) & 0x03;
    if (vpFormat != 0 && !r.Take(vpFormat == 2 ? 1 : 7, "validity period")) return fail();
    const auto udl = r.Octet("user-data length");
    if (!udl) return fail();

    SubmitDecoded m;
    m.destination = *destination;
    m.reference = *reference;
    m.statusReport = (*first & kStatusReportRequest) != 0;
    m.dataCoding = *dcs;
    m.userDataLength = *udl;
    const int alphabet = *dcs & 0x0C;
    const int udOctets = alphabet == 0x00 ? (*udl * 7 + 7) / 8 : *udl;
    const auto ud = r.Take(udOctets, "user data");
    if (!ud) return fail();
    m.userData = ToHex(*ud);

    int headerOctets = 0;
    if (*first & 0x40) {
        headerOctets = ud->isEmpty() ? 0 : 1 + static_cast<unsigned char>(ud->at(0));
        if (headerOctets > ud->size()) {
            result.error = QStringLiteral("user-data header runs past the end of the PDU");
            return result;
        }
        ReadConcatenation(ud->mid(1, headerOctets - 1), m);
    }
    if (alphabet == 0x00) {
        const int headerSeptets = (headerOctets * 8 + 6) / 7;
        QVector<unsigned char> septets = UnpackSeptetValues(*ud, *udl);
        m.text = SeptetsToText(septets.mid(std::min<qsizetype>(headerSeptets, septets.size())));
    } else if (alphabet == 0x08) {
        m.text = Utf16FromOctets(ud->mid(headerOctets));
    } else {
        m.binary = true;
    }
    result.message = m;
    return result;
}

}  // namespace kestrins
