// The text codec, the SMS-SUBMIT builders and the SMS-DELIVER decoder, with real PDUs,
// 7-bit edge cases and malformed input.
#include <gtest/gtest.h>

#include <QStringList>
#include <QTimeZone>

#include "gsm_alphabet.h"
#include "pdu.h"

using namespace kestrins;

namespace {

// Literals with non-ASCII letters have to pass through here, because QLatin1String would turn each
// UTF-8 byte into a character of its own: "€" would arrive as three characters instead of one.
QString U(const char* utf8) {
    return QString::fromUtf8(utf8);
}

}  // namespace

TEST(SubmitPdu, WorkedExampleGivesTheKnownPduAndLength) {
    // +123, "abc", reference 1.
    const SubmitMessage m = BuildTextSubmit(QStringLiteral("+123"), PackSeptets("abc"), 1);
    // The ASSERT forms end the test at once, which matters here because the lines below index
    // parts[0].
    ASSERT_TRUE(m.Ok()) << m.error.toStdString();
    ASSERT_EQ(m.parts.size(), 1u);
    // Field by field: empty service centre, first octet, reference 1, three digits, international
    // type 91, the digits 123 padded with F and swapped to 21F3, protocol, coding, validity, three
    // septets, and the packed text. For that text, a is 0x61, b is 0x62 and c is 0x63: the low bit
    // of b is 0, so the first octet stays 61; 0x31 with the low two bits of c on top gives F1; the
    // rest of c is 18.
    EXPECT_EQ(m.parts[0].pdu, QStringLiteral("00"
                                             "11"
                                             "01"
                                             "03"
                                             "91"
                                             "21F3"
                                             "00"
                                             "00"
                                             "A7"
                                             "03"
                                             "61F118"));
    // The PDU has 14 octets, but the leading service-centre octet is not part of the TPDU, so the
    // modem is told 13.
    EXPECT_EQ(m.parts[0].tpduLength, 13);
    EXPECT_EQ(m.parts[0].CmgsCommand(), QStringLiteral("AT+CMGS=13\r"));
    // 0x1A is Ctrl+Z, which ends PDU entry at the modem's prompt; the command line itself ends in
    // a carriage return instead.
    EXPECT_EQ(m.parts[0].PduCommand(), m.parts[0].pdu + QChar(0x1A));
    EXPECT_EQ(m.partTimeLimit, 60.0f);
}

TEST(SubmitPdu, DestinationsAndEmptyText) {
    // Odd digit count: filler F, national type 81, whole octets in the length.
    const SubmitMessage odd = BuildTextSubmit(QStringLiteral(" 12345 "), PackSeptets("abc"), 250);
    ASSERT_TRUE(odd.Ok());
    // Blanks around the number are dropped. Reference 250 is FA, and the length octet counts five
    // digits although they fill three octets: 12345F swaps to 21 43 F5.
    EXPECT_EQ(odd.parts[0].pdu, QStringLiteral("0011FA05812143F50000A70361F118"));
    // Eight octets are fixed: first octet, reference, address length, address type, protocol,
    // coding, validity and user-data length. Three octets of number and three of text are added to
    // them.
    EXPECT_EQ(odd.parts[0].tpduLength, 8 + 3 + 3);

    const SubmitMessage empty = BuildTextSubmit(QStringLiteral("+447700900123"), QString(), 1);
    ASSERT_TRUE(empty.Ok());
    // An empty text is a valid message: its user-data length is 00 and nothing follows it. Binary
    // content is treated differently and may not be empty.
    EXPECT_TRUE(empty.parts[0].pdu.endsWith(QLatin1String("0000A700")));
    EXPECT_EQ(empty.parts[0].tpduLength, 8 + 6);

    // Trimming covers the two ends only, so a blank or carriage return inside the number is
    // refused, as are a lone plus sign and a number of 21 digits. A refused message carries an
    // error and no parts, so a caller cannot send half of it.
    for (const char* bad : {"", "+", "12a4", "0044 7700", "+44\r7700", "123456789012345678901"}) {
        const SubmitMessage m = BuildTextSubmit(QLatin1String(bad), PackSeptets("abc"), 1);
        EXPECT_FALSE(m.Ok()) << bad;
        EXPECT_TRUE(m.parts.empty()) << bad;
    }
    // G is not a hex digit. Content is refused here rather than cut at the bad character, which is
    // what UnpackSeptets does when reading.
    EXPECT_FALSE(BuildTextSubmit(QStringLiteral("123"), QStringLiteral("61F1G8"), 1).Ok());
    // Number and content are both valid in this call, so it is the message type 7 that gets
    // refused.
    EXPECT_FALSE(BuildSubmit(7, QStringLiteral("123"), QStringLiteral("61"), 1).Ok());
}

TEST(SubmitPdu, ReferenceRollsOverAfter250) {
    EXPECT_EQ(NextMessageReference(0), 1);
    EXPECT_EQ(NextMessageReference(249), 250);
    // References run from 1 to 250 and then start again at 1; 0 is accepted as a starting value
    // but does not come back on the wrap.
    EXPECT_EQ(NextMessageReference(250), 1);
}

TEST(Septets, KnownPackings) {
    EXPECT_EQ(PackSeptets("abc"), QStringLiteral("61F118"));
    EXPECT_EQ(PackSeptets("hellohello"), QStringLiteral("E8329BFD4697D9EC37"));
    // Seven characters leave seven spare bits: they hold a CR, not an '@'.
    EXPECT_EQ(PackSeptets("1234567"), QStringLiteral("31D98C56B3DD1A"));
    // '@' has code 0, so a single one packs to the octet 00. That must stay distinct from an empty
    // text, which packs to no octets at all.
    EXPECT_EQ(PackSeptets("@"), QStringLiteral("00"));
    // The escape 0x1B takes the low bit of 0x65 as its top bit and becomes 9B; the remaining bits
    // of 0x65 give 32.
    EXPECT_EQ(PackSeptets(U("€")), QStringLiteral("9B32"));  // escape, 0x65
    // Packing trims the text, so outer blanks are lost on the way to storage. Tests that compare a
    // text with its round trip must start from a trimmed one.
    EXPECT_EQ(PackSeptets("  abc  "), PackSeptets("abc"));
    EXPECT_EQ(PackSeptets("   "), QString());
    EXPECT_EQ(PackSeptets(QString()), QString());
}

TEST(Septets, TextsRoundTripWithTheirSeptetCount) {
    const struct {
        const char* text;
        int septets;
    } cases[] = {
        {"1234567", 7},           {"12345678", 8},
        {"123456789012345", 15},  {"1234567890123456", 16},
        {"1234567@", 8},  // '@' is septet 0: an eighth character of code 0 survives
        {"1234567@1234567@", 16}, {"@@@@@@@@@@@@@@@", 15},
        {"abcdefg\x01x", 9},      {"Price: $5 & 10% off_now", 23},
        {"{[|]}~^\\", 16},  // extension table: two septets each
        {"Total 5€", 9},          {"ÄÖÜäöüßàèéùìòÇØøÅåÆæÉÑñ¿¡§£¥¤", 29},
        {"ΔΦΓΛΩΠΨΣΘΞ", 10},       {"line one\nline two", 17},
    };
    for (const auto& c : cases) {
        const QString text = U(c.text);
        const QString packed = PackSeptets(text);
        // \x01 has no place in the alphabet and comes back as '?'.
        const QString expected = QString(text).replace(QChar(1), QLatin1Char('?'));
        // Only the hex goes into UnpackSeptets, with no length beside it. Seven and eight septets
        // both fill seven octets, so the last septet has to tell them apart: "1234567" ends in 1A,
        // a CR (0x0D) shifted up one bit, while "1234567@" ends in 00 and keeps its '@'.
        EXPECT_EQ(UnpackSeptets(packed), expected) << c.text;
        // The count is in septets, not characters: "Total 5€" has eight characters but needs nine
        // septets, because the euro sign takes an escape and a code.
        EXPECT_EQ(SeptetCount(packed), c.septets) << c.text;
        EXPECT_EQ(packed, packed.toUpper()) << c.text;
    }
}

TEST(Septets, CharactersOutsideTheAlphabetBecomeQuestionMarks) {
    // Each character without a code becomes one question mark, so the text keeps its length: the
    // two Japanese characters give two marks. The backquote is outside the alphabet as well,
    // although it is plain ASCII.
    EXPECT_EQ(UnpackSeptets(PackSeptets(U("naïve ç 日本 `"))), U("na?ve ? ?? ?"));
    // Characters of the extension table count as fitting, even though each costs two septets.
    EXPECT_TRUE(FitsGsmAlphabet(U("Æble €5 {x}")));
    EXPECT_FALSE(FitsGsmAlphabet(U("ç")));
}

TEST(Septets, UnpackingToleratesForeignText) {
    // A lone escape at the end, an escape before a code the extension table lacks, and a
    // text cut short by a character that is not hex.
    EXPECT_EQ(SeptetsToText({0x41, kGsmEscape}), QStringLiteral("A "));
    // With no entry for 0x41 in the extension table, the escape is dropped and the code is read
    // from the basic table. An escape with nothing after it becomes a blank instead.
    EXPECT_EQ(SeptetsToText({kGsmEscape, 0x41}), QStringLiteral("A"));
    // Decoding ends at the first character that is not hex and keeps what came before it;
    // lower-case digits are read like upper-case ones.
    EXPECT_EQ(UnpackSeptets(QStringLiteral("61F118ZZ")), QStringLiteral("abc"));
    EXPECT_EQ(UnpackSeptets(QStringLiteral("61f118")), QStringLiteral("abc"));
}

TEST(Septets, SemiOctetsAndPadding) {
    EXPECT_EQ(SwapSemiOctets(QStringLiteral("1234")), QStringLiteral("2143"));
    // An unpaired last digit stays where it is and no filler is added. An address needs its F in
    // place before the swap: 12345F becomes 2143F5, whereas 12345 becomes 21435.
    EXPECT_EQ(SwapSemiOctets(QStringLiteral(" 12345 ")), QStringLiteral("21435"));
    EXPECT_EQ(PadLeftZeros(QStringLiteral("A"), 2), QStringLiteral("0A"));
    // The width is a minimum: a longer value comes back whole, not cut to two digits.
    EXPECT_EQ(PadLeftZeros(QStringLiteral("ABC"), 2), QStringLiteral("ABC"));
}

TEST(ConcatenatedText, LongTextIsSplitIntoPartsThatRejoin) {
    QString text;
    // Each round adds nine characters but ten septets, because the euro sign counts twice. Forty
    // rounds make 400 septets, 399 once the last blank is trimmed, which cannot fit into two parts
    // of 153.
    for (int i = 0; i < 40; ++i) text += QStringLiteral("Part%1 € ").arg(i, 2, 10, QChar('0'));
    // PackSeptets would drop the final blank anyway, and the rejoined text could then not equal
    // this one.
    text = text.trimmed();
    const SubmitMessage m = BuildTextSubmit(QStringLiteral("+447700900123"), PackSeptets(text), 42);
    ASSERT_TRUE(m.Ok());
    ASSERT_GE(m.parts.size(), 3u);
    QString joined;
    for (size_t k = 0; k < m.parts.size(); ++k) {
        const SubmitPdu& part = m.parts[k];
        EXPECT_TRUE(part.pdu.startsWith(QLatin1String("0051")));  // header present
        // Two hex digits make an octet, and the service-centre octet at the front is left out of
        // the count.
        EXPECT_EQ(part.tpduLength, part.pdu.size() / 2 - 1);
        const SubmitDecodeResult d = DecodeSubmitPdu(part.pdu);
        ASSERT_TRUE(d.message) << d.error.toStdString();
        EXPECT_EQ(d.message->destination, QStringLiteral("+447700900123"));
        EXPECT_EQ(d.message->reference, 42);
        // The concatenation reference matches the message reference, and all parts carry the same
        // pair; only the part number tells them apart.
        EXPECT_EQ(d.message->concatReference, 42);
        EXPECT_EQ(d.message->concatCount, int(m.parts.size()));
        EXPECT_EQ(d.message->concatNumber, int(k) + 1);
        // The length counts septets, header included. The header's six octets are 48 bits, and one
        // fill bit brings them to 49, or seven septets, so a full part has 7 + 153 = 160.
        EXPECT_LE(d.message->userDataLength, 7 + kMaxPartSeptets);
        joined += d.message->text;
    }
    EXPECT_EQ(joined, text);
}

TEST(ConcatenatedText, BoundaryBetweenOneAndTwoParts) {
    const QString exactly160(160, QLatin1Char('x'));
    // 160 septets are exactly 140 octets, the most one message holds when there is no header.
    EXPECT_EQ(BuildTextSubmit("123", PackSeptets(exactly160), 1).parts.size(), 1u);
    const SubmitMessage two = BuildTextSubmit("123", PackSeptets(exactly160 + "y"), 1);
    ASSERT_EQ(two.parts.size(), 2u);
    // One septet too many makes room necessary for a header in both parts, so the first drops to
    // 153 characters and the second takes the remaining eight.
    EXPECT_EQ(DecodeSubmitPdu(two.parts[0].pdu).message->text.size(), kMaxPartSeptets);
    // An escape pair at the cut goes whole into the next part.
    const QString euroAtCut = QString(152, QLatin1Char('x')) + U("€") + QString(20, 'z');
    const SubmitMessage cut = BuildTextSubmit("123", PackSeptets(euroAtCut), 1);
    ASSERT_EQ(cut.parts.size(), 2u);
    // Septet 153 would be the escape and its code would open the next part, where it would read as
    // a plain letter. The cut moves back by one, and this part stays one septet short of full.
    EXPECT_EQ(DecodeSubmitPdu(cut.parts[0].pdu).message->text, QString(152, 'x'));
    EXPECT_EQ(DecodeSubmitPdu(cut.parts[1].pdu).message->text, U("€") + QString(20, 'z'));
}

TEST(BinarySubmit, CutIntoPartsOf140Octets) {
    const struct {
        int octets;
        std::vector<int> parts;
    } cases[] = {{1, {1}}, {140, {140}}, {141, {140, 1}}, {300, {140, 140, 20}}};
    for (const auto& c : cases) {
        // Every part starts with its own (here empty) user-data header.
        QString data;
        // The octet at the start of each 140-octet block is 00, which the decoder reads as a
        // header of length zero, so the whole part comes back as user data. Octet 256 is 00 too,
        // but it lies inside a part and means nothing special there.
        for (int i = 0; i < c.octets; ++i)
            data += PadLeftZeros(QString::number(i % 140 == 0 ? 0 : i % 256, 16), 2);
        const SubmitMessage m = BuildSubmit(kBinary1581, QStringLiteral("+4477"), data, 9);
        ASSERT_TRUE(m.Ok());
        // Binary parts get half the time limit of text parts, which are given 60 seconds.
        EXPECT_EQ(m.partTimeLimit, 30.0f);
        ASSERT_EQ(m.parts.size(), c.parts.size()) << c.octets;
        QString rejoined;
        for (size_t k = 0; k < m.parts.size(); ++k) {
            const SubmitDecodeResult decoded = DecodeSubmitPdu(m.parts[k].pdu);
            ASSERT_TRUE(decoded.message) << decoded.error.toStdString();
            const SubmitDecoded& d = *decoded.message;
            // The header bit is set even for a message of a single octet, because binary content
            // brings its own header; the builder adds none, as the unchanged lengths below show.
            EXPECT_TRUE(m.parts[k].pdu.startsWith(QLatin1String("0051")));
            EXPECT_EQ(d.dataCoding, 0xF5);
            EXPECT_EQ(d.reference, 9);
            EXPECT_EQ(d.userDataLength, c.parts[k]);
            // The eight fixed octets, two for the four digits of the number, and the data itself.
            EXPECT_EQ(m.parts[k].tpduLength, 8 + 2 + c.parts[k]);
            rejoined += d.userData;
        }
        // QString::number writes lower-case hex while the decoder returns upper case, so the
        // expected value is converted before comparing.
        EXPECT_EQ(rejoined, data.toUpper());
    }
    // Empty content is an error here, unlike an empty text; the next call fails because three hex
    // digits are not whole octets.
    EXPECT_FALSE(BuildBinarySubmit("123", QString(), 1).Ok());
    EXPECT_FALSE(BuildBinarySubmit("123", QStringLiteral("ABC"), 1).Ok());
}

TEST(DeliverPdu, RealPduFromAnOddLengthInternationalNumber) {
    // The service centre takes eight octets with its length. Then 0B announces eleven digits,
    // which fill six octets, and the F among them must not end up in the sender. The length 0C
    // means twelve septets, packed into eleven octets.
    const DeliverResult r = DecodeDeliverPdu(QStringLiteral(
        "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07"));
    ASSERT_TRUE(r.message) << r.error.toStdString();
    EXPECT_EQ(r.message->sender, QStringLiteral("+31641600986"));
    EXPECT_EQ(r.message->msgtype, kTextMessage);
    EXPECT_EQ(r.message->msgreqtype, 0);
    EXPECT_EQ(UnpackSeptets(r.message->userData), QStringLiteral("How are you?"));
    // A message without a concatenation header counts as one complete part, so number and count
    // are equal.
    EXPECT_EQ(r.message->partNumber, r.message->partCount);
}

TEST(DeliverPdu, SendersAndRequestTypes) {
    const struct {
        const char* sender;
        const char* text;
        const char* storedSender;
        int reqtype;
    } cases[] = {
        {"+447700900123", "1234", "+447700900123", 0},
        {"447700900123", "1234", "447700900123", 0},  // type 81: no "+"
        {"Kestrin", "hello", "Kestrin", 0},           // alphanumeric sender
        {"O'Neil Ltd", "x", "O'Neil Ltd", 0},
        {"+1555", "#GP status", "+1555", 1},
        {"+1555", "#NU", "+1555", 2},
        {"+1555", "#RU 12", "+1555", 3},
        {"+1555", " #GP", "+1555", 0},
        {"+1555", "#gp", "+1555", 0},
    };
    for (const auto& c : cases) {
        const DeliverResult r =
            DecodeDeliverPdu(BuildTextDeliverPdu(QLatin1String(c.sender), QLatin1String(c.text)));
        ASSERT_TRUE(r.message) << c.sender << ": " << r.error.toStdString();
        EXPECT_EQ(r.message->sender, QLatin1String(c.storedSender));
        // The blank in front of " #GP" survives: received septets are kept as they came, without
        // the trimming that PackSeptets does.
        EXPECT_EQ(UnpackSeptets(r.message->userData), QLatin1String(c.text));
        // The keyword must open the text and be in upper case; what follows it does not matter, so
        // "#RU 12" still gives 3.
        EXPECT_EQ(r.message->msgreqtype, c.reqtype) << c.text;
    }
}

TEST(DeliverPdu, FillBitsOfSevenCharacterRepliesAreNotAnAt) {
    // Many phones leave the spare bits 0: the stored text must still read back as sent.
    const QString zeroFill = QStringLiteral("31D98C56B3DD00");
    // The length 7 says that the last seven bits are padding. That length is not kept with the
    // user data, so the decoder has to make the octets themselves show it; stored unchanged, they
    // would unpack to "1234567@".
    const DeliverResult seven = DecodeDeliverPdu(BuildDeliverPdu("+1", 0, zeroFill, 7));
    ASSERT_TRUE(seven.message);
    EXPECT_EQ(UnpackSeptets(seven.message->userData), QStringLiteral("1234567"));
    // The same octets with a length of 8 end in a real '@'.
    const DeliverResult eight = DecodeDeliverPdu(BuildDeliverPdu("+1", 0, zeroFill, 8));
    ASSERT_TRUE(eight.message);
    EXPECT_EQ(UnpackSeptets(eight.message->userData), QStringLiteral("1234567@"));
}

TEST(DeliverPdu, CodingSchemesAndPortsGiveTheMessageType) {
    // User data with the 11-octet header: ports (destination first), then reference, count
    // and number.
    const auto binary = [](const char* port, const char* countAndNumber) {
        // 0B announces eleven header octets: element 05 with four octets for the two ports, then
        // element 00 with three octets for reference 7F, count and number. Four octets of payload
        // follow. The count comes first, so "0301" is part 1 of 3.
        return QStringLiteral("0B0504") + QLatin1String(port) + QStringLiteral("000000037F") +
               QLatin1String(countAndNumber) + QStringLiteral("CAFEBABE");
    };
    const struct {
        int dcs;
        QString ud;
        // With 8-bit coding the destination port decides the type: 0xF5 and 0x04 lead to the same
        // result for port 1581, and port 0000 gives a text message. Coding 0x08 becomes UCS2 text
        // without needing a port.
        int type;
        const char* part;
        const char* count;
    } cases[] = {
        {0xF5, binary("1581", "0301"), kBinary1581, "01", "03"},
        {0x04, binary("1581", "0303"), kBinary1581, "03", "03"},
        {0xF5, binary("1582", "0101"), kBinary1582, "01", "01"},
        {0xF5, binary("158A", "0201"), kBinary158A, "01", "02"},
        {0xF5, binary("0000", "0101"), kTextMessage, "01", "01"},
        // A port header without a concatenation element: a message of one part.
        {0xF5, QStringLiteral("060504158100001122334455"), kBinary1581, "01", "01"},
        {0xF5, QStringLiteral("0605041581"), kNotStored, "01", "01"},  // five octets
        {0x08, QStringLiteral("00480069"), kUcs2Text, "01", "01"},
        {0x0C, QStringLiteral("00"), kNotStored, "01", "01"},
    };
    for (const auto& c : cases) {
        // These codings count user data in octets, hence half the number of hex digits. The header
        // flag stays off for 0x08 and 0x0C, whose data starts directly with content and would
        // otherwise have its first octet taken as a header length.
        const DeliverResult r = DecodeDeliverPdu(BuildDeliverPdu(
            "+447700900123", c.dcs, c.ud, int(c.ud.size() / 2), c.dcs != 0x08 && c.dcs != 0x0C));
        ASSERT_TRUE(r.message) << c.ud.toStdString() << ": " << r.error.toStdString();
        EXPECT_EQ(r.message->msgtype, c.type) << c.ud.toStdString();
        EXPECT_EQ(r.message->partNumber, QLatin1String(c.part)) << c.ud.toStdString();
        EXPECT_EQ(r.message->partCount, QLatin1String(c.count)) << c.ud.toStdString();
        // Stored binary data keeps its header, so the comparison is with the complete user data.
        // For a message that is not stored, the content is left open.
        if (c.type != kNotStored) {
            EXPECT_EQ(r.message->userData, c.ud);
        }
    }
}

TEST(DeliverPdu, MalformedPdusGiveAnErrorNamingTheField) {
    const QString good = BuildTextDeliverPdu(QStringLiteral("+447700900123"), "hello");
    const struct {
        QString pdu;
        // The text to look for in the error. Its wording separates neighbouring fields:
        // "originating-address length" is for a length octet that is absent, "originating address"
        // for digits that run out, as with FF announcing 255 of them.
        const char* field;
    } cases[] = {
        {QString(), "empty"},
        {good.left(good.size() - 1), "odd number"},
        {QString(good).replace(20, 1, QLatin1Char('G')), "not a hex digit"},
        {QString(good).replace(20, 1, QLatin1Char(' ')), "not a hex digit"},
        {QStringLiteral("FF0011"), "service-centre address"},
        {QStringLiteral("0004"), "originating-address length"},
        {QStringLiteral("0004FF91"), "originating address"},
        {QStringLiteral("00040391214300"), "data coding scheme"},
        {QStringLiteral("000403912143000052213141"), "time stamp"},
        {QStringLiteral("0004039121430000522131410000400AE832"), "user data"},
        {QStringLiteral("000403912143000452213141000040FF") + QString(510, '0'),
         "user-data length"},
    };
    // Length checks come in two kinds. A length of 0A needs nine octets for ten septets and finds
    // two, so the user data is reported. In the last row all 255 octets announced by FF are
    // present, yet the length itself is refused as too large for a message.
    for (const auto& c : cases) {
        const DeliverResult r = DecodeDeliverPdu(c.pdu);
        EXPECT_FALSE(r.message) << c.field;
        EXPECT_TRUE(r.error.contains(QLatin1String(c.field))) << r.error.toStdString();
    }
}

TEST(DeliverPdu, EveryTruncationIsAnErrorNeverARead) {
    // Each prefix of a valid PDU (whole octets) either decodes or names what is missing.
    for (const QString& pdu :
         {BuildTextDeliverPdu(QStringLiteral("Kestrin"), "Every prefix"),
          BuildDeliverPdu("+447700900123", 0xF5, "0B05041581000000037F0301CAFE", 14, true)}) {
        // Steps of two digits keep the octets whole, so an odd digit count cannot be what makes a
        // prefix fail. The full PDU is excluded here and checked after the loop.
        for (qsizetype n = 0; n < pdu.size(); n += 2) {
            const DeliverResult r = DecodeDeliverPdu(pdu.left(n));
            // Even a prefix that lacks just the last octet must fail, because the user-data length
            // still announces it.
            EXPECT_FALSE(r.message) << n;
            EXPECT_FALSE(r.error.isEmpty()) << n;
        }
        // The complete PDU decodes, which shows that the failures above come from the cutting and
        // not from the PDU.
        EXPECT_TRUE(DecodeDeliverPdu(pdu).message);
    }
}

// ---- Any alphabet: stored texts and UCS2 ------------------------------------------------

namespace {

// `n` characters of a Cyrillic duty text.
QString Cyrillic(int n) {
    const QString words = U("Дежурный инженер: котёл 3, давление низкое. ");
    QString text;
    while (text.size() < n) text += words;
    // The length is in UTF-16 units. Every character of this text is a single unit, so the cut
    // cannot split a surrogate pair.
    text.truncate(n);
    // A blank at the end would be trimmed when the text is stored.
    if (text.endsWith(QLatin1Char(' '))) text.back() = QLatin1Char('.');
    return text;
}

// The texts of the parts of a message, in order, each decoded on its own.
QStringList PartTexts(const SubmitMessage& m) {
    QStringList texts;
    for (const SubmitPdu& part : m.parts) {
        const SubmitDecodeResult d = DecodeSubmitPdu(part.pdu);
        // The ASSERT macros need a function returning void, so a failure is recorded with EXPECT
        // and the next line guards the access. A part that fails to decode leaves the list shorter
        // than the message.
        EXPECT_TRUE(d.message) << d.error.toStdString();
        if (d.message) texts << d.message->text;
    }
    return texts;
}

}  // namespace

TEST(StoredText, TheCodingFollowsTheAlphabetAndTheTextReadsBack) {
    const struct {
        const char* text;
        int msgtype;
        const char* content;  // "" to check the round trip only
        const char* readBack;
    } cases[] = {
        {"Øystein", kTextMessage, "8BFC9C5E4EBB1B", "Øystein"},
        {"Дежурный", kUcs2Text, "04140435043604430440043D044B0439", "Дежурный"},
        {"  Дежурный  ", kUcs2Text, "04140435043604430440043D044B0439", "Дежурный"},
        {"OK 👍", kUcs2Text, "004F004B0020D83DDC4D", "OK 👍"},
        {"Ärger {5€}", kTextMessage, "", "Ärger {5€}"},  // extension table: still 7-bit
        {"naïve", kUcs2Text, "006E006100EF00760065", "naïve"},
        {"façade", kUcs2Text, "", "façade"},  // ç is not in the alphabet, Ç is
        {"tab\there", kUcs2Text, "", "tab\there"},
        {"", kTextMessage, "", ""},
        {"   ", kTextMessage, "", ""},
    };
    for (const auto& c : cases) {
        // One character outside the 7-bit alphabet moves the whole text to UCS2, with four hex
        // digits per UTF-16 unit. An emoji takes two units: the thumb in "OK 👍" is stored as D83D
        // DC4D.
        const StoredText stored = EncodeStoredText(U(c.text));
        EXPECT_EQ(stored.msgtype, c.msgtype) << c.text;
        if (*c.content) {
            EXPECT_EQ(stored.content, QLatin1String(c.content)) << c.text;
        }
        EXPECT_EQ(stored.content, stored.content.toUpper()) << c.text;
        // Type and content have to travel together: the hex alone does not say whether it holds
        // packed septets or UTF-16 units.
        EXPECT_EQ(DecodeStoredText(stored.msgtype, stored.content), U(c.readBack)) << c.text;
        // FitsGsmAlphabet and EncodeStoredText must agree on each text, since a caller may ask the
        // one to predict the coding picked by the other.
        EXPECT_EQ(FitsGsmAlphabet(U(c.text)), c.msgtype == kTextMessage) << c.text;
    }
    // A 7-bit text is stored exactly as before, so rows stored earlier read as they did.
    EXPECT_EQ(EncodeStoredText(U("Code:1..Boiler")).content, PackSeptets(U("Code:1..Boiler")));
}

TEST(StoredText, ReadingIsTolerantAndOtherTypesHaveNoText) {
    EXPECT_EQ(DecodeStoredText(kUcs2Text, QStringLiteral("0414043d")), U("Дн"));
    // Four digits are needed for a unit, so the single octet left at the end is dropped.
    EXPECT_EQ(DecodeStoredText(kUcs2Text, QStringLiteral("041404")), U("Д"));  // odd octet
    // Reading stops at the first bad digit and does not resume behind it, although 043D would be a
    // valid unit.
    EXPECT_EQ(DecodeStoredText(kUcs2Text, QStringLiteral("0414ZZ043D")), U("Д"));
    EXPECT_EQ(DecodeStoredText(kTextMessage, QStringLiteral("61F118")), QStringLiteral("abc"));
    // For a binary type the result is empty even where the octets would make a character: 0031
    // read as UCS2 would be "1".
    EXPECT_EQ(DecodeStoredText(kBinary1581, QStringLiteral("0031")), QString());
    EXPECT_EQ(DecodeStoredText(kNotStored, QStringLiteral("0031")), QString());
}

TEST(Ucs2Submit, SingleMessagesHaveTheKnownPdu) {
    const struct {
        const char* text;
        const char* number;
        int reference;
        bool report;
        const char* pdu;
    } cases[] = {
        {"Дежурный", "+79161234567", 5, false,
         "0011050B919761214365F70008A71004140435043604430440043D044B0439"},
        {"Дежурный", "+79161234567", 5, true,
         "0031050B919761214365F70008A71004140435043604430440043D044B0439"},
        {"OK 👍", "0612345678", 250, false, "0011FA0A8160214365870008A70A004F004B0020D83DDC4D"},
        {"Øystein", "+4712345678", 1, false, "0011010A9174214365870000A7078BFC9C5E4EBB1B"},
    };
    for (const auto& c : cases) {
        const StoredText stored = EncodeStoredText(U(c.text));
        const SubmitMessage m = BuildSubmit(stored.msgtype, QLatin1String(c.number), stored.content,
                                            c.reference, c.report);
        ASSERT_TRUE(m.Ok()) << c.text << ": " << m.error.toStdString();
        ASSERT_EQ(m.parts.size(), 1u) << c.text;
        // The user-data length changes its unit with the coding: under 08 the eight letters of the
        // first row count as 10 hex, or 16 octets, while the 7-bit row counts seven septets as 07.
        EXPECT_EQ(m.parts[0].pdu, QLatin1String(c.pdu)) << c.text;
        EXPECT_EQ(m.parts[0].tpduLength, m.parts[0].pdu.size() / 2 - 1) << c.text;
        EXPECT_EQ(m.partTimeLimit, 60.0f);
        const SubmitDecodeResult d = DecodeSubmitPdu(m.parts[0].pdu);
        ASSERT_TRUE(d.message) << d.error.toStdString();
        EXPECT_EQ(d.message->text, U(c.text));
        EXPECT_EQ(d.message->statusReport, c.report);
        // A message that fits into one part has no concatenation header, which the decoder reports
        // as a count of 0.
        EXPECT_EQ(d.message->concatCount, 0);
    }
}

TEST(Ucs2Submit, LongTextsAreCutIntoPartsOf67Units) {
    const struct {
        QString text;
        // Sizes are in UTF-16 units. A single message holds 70 of them, which is 140 octets; the
        // six header octets of a split message leave 134, or 67 units. So 71 units become 67 and
        // 4.
        std::vector<int> units;  // per part
    } cases[] = {
        {Cyrillic(70), {70}},
        {Cyrillic(71), {67, 4}},
        {Cyrillic(100), {67, 33}},
        {Cyrillic(134), {67, 67}},
        {Cyrillic(135), {67, 67, 1}},
        // A surrogate pair at the single-message limit and at a part boundary: the pair goes
        // whole into the next part.
        {Cyrillic(68) + U("🔥"), {70}},
        {Cyrillic(69) + U("🔥"), {67, 4}},
        {Cyrillic(66) + U("🔥") + Cyrillic(10), {66, 12}},
        {Cyrillic(65) + U("🔥") + Cyrillic(10), {67, 10}},
        {U("🔥").repeated(40), {66, 14}},
    };
    for (const auto& c : cases) {
        const StoredText stored = EncodeStoredText(c.text);
        ASSERT_EQ(stored.msgtype, kUcs2Text);
        const SubmitMessage m =
            BuildSubmit(kUcs2Text, QStringLiteral("+447700900123"), stored.content, 77);
        ASSERT_TRUE(m.Ok()) << m.error.toStdString();
        ASSERT_EQ(m.parts.size(), c.units.size()) << c.text.toStdString();
        // The count worked out from the text must match the parts really built, including where a
        // surrogate pair moves a cut.
        EXPECT_EQ(StoredTextPartCount(c.text), int(c.units.size())) << c.text.toStdString();
        const QStringList texts = PartTexts(m);
        for (size_t k = 0; k < m.parts.size(); ++k) {
            const SubmitDecoded d = *DecodeSubmitPdu(m.parts[k].pdu).message;
            EXPECT_EQ(d.dataCoding, 0x08);
            // Forty flames are 80 units. The first part could take 67, but that would end in half
            // a pair, so it stops after 33 flames, or 66 units, and 14 remain.
            EXPECT_EQ(texts[qsizetype(k)].size(), c.units[k]) << c.text.toStdString() << k;
            // A high surrogate at the end would mean that its partner had gone into the next part,
            // leaving both parts with a broken character.
            EXPECT_FALSE(texts[qsizetype(k)].back().isHighSurrogate());
            // A lone part has no header, so the header checks below do not apply to it.
            if (m.parts.size() == 1) continue;
            // Header 05 00 03 reference count number, then the units: at most 140 octets.
            EXPECT_TRUE(m.parts[k].pdu.startsWith(QLatin1String("0051")));
            EXPECT_EQ(d.userDataLength, 6 + 2 * c.units[k]);
            // 4D is the reference 77 in hex. Count and number are formatted in decimal, which
            // equals the hex form as long as they stay below ten; the longest text here has three
            // parts.
            EXPECT_TRUE(d.userData.startsWith(QStringLiteral("0500034D%1%2")
                                                  .arg(m.parts.size(), 2, 10, QChar('0'))
                                                  .arg(k + 1, 2, 10, QChar('0'))));
            EXPECT_EQ(d.concatNumber, int(k) + 1);
        }
        EXPECT_EQ(texts.join(QString()), c.text);
    }
}

TEST(Ucs2Submit, ContentThatIsNotUtf16HexIsRefused) {
    // Sending is strict where DecodeStoredText is lenient: incomplete units, a digit G and text
    // passed in place of its hex all give an error, so no shortened message goes out.
    for (const char* bad : {"041", "04140", "0414043G", "Дежурный"}) {
        const SubmitMessage m = BuildSubmit(kUcs2Text, QStringLiteral("123"), U(bad), 1);
        EXPECT_FALSE(m.Ok()) << bad;
        EXPECT_TRUE(m.parts.empty()) << bad;
    }
    EXPECT_FALSE(BuildSubmit(kUcs2Text, QStringLiteral("12a"), QStringLiteral("0041"), 1).Ok());
    // Blanks around the hex are trimmed before the check and do not count as bad digits.
    EXPECT_TRUE(BuildSubmit(kUcs2Text, QStringLiteral("123"), QStringLiteral(" 0414 "), 1).Ok());
}

TEST(StoredText, PartCountsMatchWhatIsSent) {
    const QString euro = U("€");
    const struct {
        QString text;
        // An empty text still counts as one part. The letter at the end of the last row makes 201
        // units, exactly three times 67, where 200 characters in 7-bit coding would need only two
        // parts.
        int parts;
    } cases[] = {
        {QString(), 1},
        {QString(160, 'x'), 1},
        {QString(161, 'x'), 2},
        {QString(306, 'x'), 2},
        // An escape pair at the cut moves whole: 306 septets that need three parts.
        {QString(152, 'x') + euro + QString(152, 'x'), 3},
        {Cyrillic(70), 1},
        {Cyrillic(100), 2},
        {QString(200, 'x') + U("ж"), 3},  // one Cyrillic letter makes the whole text UCS2
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StoredTextPartCount(c.text), c.parts) << c.text.size();
        const StoredText stored = EncodeStoredText(c.text);
        // Building the message checks the prediction against the real split, so a change to the
        // cutting rule has to be made for both.
        EXPECT_EQ(
            BuildSubmit(stored.msgtype, QStringLiteral("123"), stored.content, 1).parts.size(),
            size_t(c.parts))
            << c.text.size();
    }
}

// ---- Status reports asked for and received ----------------------------------------------

TEST(SubmitPdu, StatusReportRequestSetsBit20OfTheFirstOctet) {
    const QString longText = PackSeptets(QString(200, 'x'));
    const struct {
        int msgtype;
        QString content;
        const char* plain;
        const char* withReport;
    } cases[] = {
        {kTextMessage, PackSeptets("abc"), "11", "31"},
        {kTextMessage, longText, "51", "71"},
        {kUcs2Text, EncodeStoredText(U("Дн")).content, "11", "31"},
        {kUcs2Text, EncodeStoredText(Cyrillic(100)).content, "51", "71"},
        {kBinary1582, QStringLiteral("0605041582000048656C6C6F"), "51", "71"},
    };
    for (const auto& c : cases) {
        for (const bool report : {false, true}) {
            const SubmitMessage m =
                BuildSubmit(c.msgtype, QStringLiteral("+123"), c.content, 1, report);
            ASSERT_TRUE(m.Ok()) << m.error.toStdString();
            // Long contents give several parts, and each of them must carry the request, not just
            // the first or the last.
            for (const SubmitPdu& part : m.parts) {
                // Skipping two digits passes over the empty service centre. The request adds 0x20
                // to the first octet and leaves the header bit 0x40 alone: 11 becomes 31 and 51
                // becomes 71.
                EXPECT_EQ(part.pdu.mid(2, 2), QLatin1String(report ? c.withReport : c.plain));
                EXPECT_EQ(DecodeSubmitPdu(part.pdu).message->statusReport, report);
            }
        }
    }
    // The worked example with a report asked for: only the first octet differs.
    EXPECT_EQ(BuildTextSubmit(QStringLiteral("+123"), PackSeptets("abc"), 1, true).parts[0].pdu,
              QStringLiteral("0031010391"
                             "21F3"
                             "0000A7"
                             "03"
                             "61F118"));
}

TEST(StatusReport, RealAndBuiltReportsDecode) {
    // A report as a modem hands it over in +CDS: service centre, first octet 06, reference,
    // recipient, the two time stamps (zone +2 h) and the status.
    const QString tpdu = QStringLiteral("06000B910221815716F2709021510121807090215101718000");
    const struct {
        QString pdu;
        int reference;
        const char* recipient;
        // Times read as the digits in the report say, without converting the zone: 13:14:00 stays
        // 13:14:00 at -3:30. An empty string stands for a stamp that is not a valid date.
        const char* scts;
        const char* dt;
        int status;
        DeliveryOutcome outcome;
    } cases[] = {
        {QStringLiteral("0791447758100650") + tpdu, 0, "+20121875612", "2007-09-12 15:10:12",
         "2007-09-12 15:10:17", 0x00, DeliveryOutcome::Delivered},
        {QStringLiteral("00") + tpdu, 0, "+20121875612", "2007-09-12 15:10:12",
         "2007-09-12 15:10:17", 0x00, DeliveryOutcome::Delivered},
        // Some modems leave the service-centre field out.
        {tpdu, 0, "+20121875612", "2007-09-12 15:10:12", "2007-09-12 15:10:17", 0x00,
         DeliveryOutcome::Delivered},
        // A national number, zone -3:30, a parameter indicator after the status, lower case.
        {QStringLiteral("0006ff0a8160214365874211203141004942112031410049210 0").remove(' '), 255,
         "0612345678", "2024-11-02 13:14:00", "2024-11-02 13:14:00", 0x21,
         DeliveryOutcome::StillTrying},
        // Time stamps that are no dates (a digit F, month 13) keep the report, not the time.
        {QStringLiteral("000607038121F3FF112031410000423120314100006 0").remove(' '), 7, "123", "",
         "", 0x60, DeliveryOutcome::Failed},
        {BuildStatusReportPdu(42, QStringLiteral("+447700900123"), 0x41,
                              QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9), QTimeZone(3600))),
         42, "+447700900123", "2024-03-05 14:07:09", "2024-03-05 14:07:09", 0x41,
         DeliveryOutcome::Failed},
    };
    for (const auto& c : cases) {
        // With the service-centre field left out, the PDU opens with 06, which could also be taken
        // for the length of a six-octet address. The decoder has to settle which reading holds
        // before it can find any other field.
        const StatusReportResult r = DecodeStatusReportPdu(c.pdu);
        ASSERT_TRUE(r.report) << c.pdu.toStdString() << ": " << r.error.toStdString();
        EXPECT_TRUE(r.error.isEmpty());
        EXPECT_EQ(r.report->messageReference, c.reference) << c.pdu.toStdString();
        EXPECT_EQ(r.report->recipient, QLatin1String(c.recipient)) << c.pdu.toStdString();
        EXPECT_EQ(r.report->serviceCentreTime, QLatin1String(c.scts)) << c.pdu.toStdString();
        EXPECT_EQ(r.report->dischargeTime, QLatin1String(c.dt)) << c.pdu.toStdString();
        EXPECT_EQ(r.report->status, c.status) << c.pdu.toStdString();
        EXPECT_EQ(OutcomeOfStatus(r.report->status), c.outcome) << c.pdu.toStdString();
    }
}

TEST(StatusReport, BuiltReportHasTheKnownLayout) {
    // Zone +1 h is four quarters ("40"); -3:30 is fourteen, with the sign bit ("49").
    EXPECT_EQ(BuildStatusReportPdu(42, QStringLiteral("+447700900123"), 0x46,
                                   QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9), QTimeZone(3600))),
              QStringLiteral("00"
                             "06"
                             "2A"
                             "0C91447700091032"
                             "42305041709040"
                             "42305041709040"
                             "46"));
    // Fourteen quarters swap to "41", and the sign adds 8 to the tens digit, 1, which gives "49".
    // The same stamp is written twice, as service-centre time and as discharge time.
    EXPECT_TRUE(
        BuildStatusReportPdu(1, QStringLiteral("123"), 0,
                             QDateTime(QDate(2030, 12, 31), QTime(23, 59, 58), QTimeZone(-12600)))
            .endsWith(QLatin1String("038121F3"
                                    "03211332958549"
                                    "03211332958549"
                                    "00")));
    // PduOfNotification has to separate the PDU from the "+CDS:" line in front of it, as those
    // characters are not hex and the decoder would refuse them.
    const StatusReportResult r = DecodeStatusReportPdu(PduOfNotification(
        QStringLiteral("+CDS: 25\r\n") +
        BuildStatusReportPdu(9, QStringLiteral("0612345678"), 0x20,
                             QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5), QTimeZone(0)))));
    ASSERT_TRUE(r.report) << r.error.toStdString();
    EXPECT_EQ(r.report->messageReference, 9);
    EXPECT_EQ(r.report->recipient, QStringLiteral("0612345678"));
    EXPECT_EQ(r.report->dischargeTime, QStringLiteral("2025-01-02 03:04:05"));
}

TEST(StatusReport, StatusValuesGiveTheOutcome) {
    const struct {
        // Both ends are included and each range starts right after the one before it, so the table
        // covers all 256 values of the status octet without a gap.
        int from, to;
        DeliveryOutcome outcome;
    } ranges[] = {
        {0x00, 0x02, DeliveryOutcome::Delivered},    // received, forwarded, replaced
        {0x03, 0x1F, DeliveryOutcome::Failed},       // reserved and centre-specific: not known
        {0x20, 0x3F, DeliveryOutcome::StillTrying},  // temporary, the centre keeps trying
        {0x40, 0x7F, DeliveryOutcome::Failed},       // permanent, or no further tries
        {0x80, 0xFF, DeliveryOutcome::Failed},       // reserved
    };
    for (const auto& range : ranges)
        for (int status = range.from; status <= range.to; ++status)
            EXPECT_EQ(OutcomeOfStatus(status), range.outcome) << status;
}

TEST(StatusReport, MalformedReportsGiveAnErrorNamingTheField) {
    const QString good = QStringLiteral("0006000B910221815716F2709021510121807090215101718000");
    // The rows below are largely cut or altered copies of this PDU, so it must decode by itself
    // for their errors to mean anything.
    ASSERT_TRUE(DecodeStatusReportPdu(good).report);
    const struct {
        QString pdu;
        // Eleven octets come before the first time stamp. Cutting at 30 digits therefore leaves
        // four of its seven octets, cutting at 44 does the same to the discharge time, and
        // dropping the last two digits removes the status. The length 15 is hex for 21 digits and
        // is refused before the address is read.
        const char* field;
    } cases[] = {
        {QString(), "empty"},
        {good.left(good.size() - 1), "odd number"},
        {QString(good).replace(10, 1, QLatin1Char('X')), "not a hex digit"},
        {QStringLiteral("FF00"), "service-centre address"},
        {QStringLiteral("00"), "first octet"},
        {BuildTextDeliverPdu(QStringLiteral("+1555"), "4711"), "not an SMS-STATUS-REPORT"},
        {QStringLiteral("0006"), "message reference"},
        {QStringLiteral("000600"), "recipient-address length"},
        {QStringLiteral("0006001591"), "recipient-address length 21"},
        {QStringLiteral("0006000B"), "recipient-address type"},
        {QStringLiteral("0006000B910221"), "recipient address"},
        {good.left(30), "service-centre time stamp"},
        {good.left(44), "discharge time"},
        {good.left(good.size() - 2), "status"},
    };
    for (const auto& c : cases) {
        const StatusReportResult r = DecodeStatusReportPdu(c.pdu);
        EXPECT_FALSE(r.report) << c.field;
        EXPECT_TRUE(r.error.contains(QLatin1String(c.field)))
            << c.field << ": " << r.error.toStdString();
    }
    // Every shorter prefix of a report is an error too, with or without a service centre.
    for (const QString& pdu : {good, good.mid(2)})
        for (qsizetype n = 0; n < pdu.size(); n += 2)
            EXPECT_FALSE(DecodeStatusReportPdu(pdu.left(n)).report) << n;
}

// ---- Received UCS2 replies --------------------------------------------------------------

TEST(DeliverPdu, Ucs2RepliesAreStoredAsTheirTextAlone) {
    const struct {
        QString ud;
        // Tells the decoder that the data opens with a header. In the third row that is 05 00 03,
        // reference 07, count 02 and number 01, followed by one unit of text.
        bool header;
        const char* text;
    } cases[] = {
        {QStringLiteral("0034003700310031"), false, "4711"},
        {QStringLiteral("041F0440043804340443"), false, "Приду"},
        {QStringLiteral("0500030702010031"), true, "1"},  // part 1 of 2 of a longer reply
        {QStringLiteral("D83DDC4D"), false, "👍"},
    };
    for (const auto& c : cases) {
        const DeliverResult r = DecodeDeliverPdu(BuildDeliverPdu(
            QStringLiteral("+447700900123"), 0x08, c.ud, int(c.ud.size() / 2), c.header));
        ASSERT_TRUE(r.message) << r.error.toStdString();
        EXPECT_EQ(r.message->msgtype, kUcs2Text);
        // Here the header must be gone from the stored data, unlike in binary messages, which keep
        // theirs. Left in, its six octets would read as three stray characters before the text.
        EXPECT_EQ(DecodeStoredText(r.message->msgtype, r.message->userData), U(c.text));
    }
}
