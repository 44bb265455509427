// The text codec, the SMS-SUBMIT builders and the SMS-DELIVER decoder, with real PDUs,
// 7-bit edge cases and malformed input.
#include <gtest/gtest.h>

#include "gsm_alphabet.h"
#include "pdu.h"

using namespace kestrins;

namespace {

QString U(const char* utf8) {
    return QString::fromUtf8(utf8);
}

}  // namespace

TEST(SubmitPdu, WorkedExampleGivesTheKnownPduAndLength) {
    // +123, "abc", reference 1.
    const SubmitMessage m = BuildTextSubmit(QStringLiteral("+123"), PackSeptets("abc"), 1);
    ASSERT_TRUE(m.Ok()) << m.error.toStdString();
    ASSERT_EQ(m.parts.size(), 1u);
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
    EXPECT_EQ(m.parts[0].tpduLength, 13);
    EXPECT_EQ(m.parts[0].CmgsCommand(), QStringLiteral("AT+CMGS=13\r"));
    EXPECT_EQ(m.parts[0].PduCommand(), m.parts[0].pdu + QChar(0x1A));
    EXPECT_EQ(m.partTimeLimit, 60.0f);
}

TEST(SubmitPdu, DestinationsAndEmptyText) {
    // Odd digit count: filler F, national type 81, whole octets in the length.
    const SubmitMessage odd = BuildTextSubmit(QStringLiteral(" 12345 "), PackSeptets("abc"), 250);
    ASSERT_TRUE(odd.Ok());
    EXPECT_EQ(odd.parts[0].pdu, QStringLiteral("0011FA05812143F50000A70361F118"));
    EXPECT_EQ(odd.parts[0].tpduLength, 8 + 3 + 3);

    const SubmitMessage empty = BuildTextSubmit(QStringLiteral("+447700900123"), QString(), 1);
    ASSERT_TRUE(empty.Ok());
    EXPECT_TRUE(empty.parts[0].pdu.endsWith(QLatin1String("0000A700")));
    EXPECT_EQ(empty.parts[0].tpduLength, 8 + 6);

    for (const char* bad : {"", "+", "12a4", "0044 7700", "+44\r7700", "123456789012345678901"}) {
        const SubmitMessage m = BuildTextSubmit(QLatin1String(bad), PackSeptets("abc"), 1);
        EXPECT_FALSE(m.Ok()) << bad;
        EXPECT_TRUE(m.parts.empty()) << bad;
    }
    EXPECT_FALSE(BuildTextSubmit(QStringLiteral("123"), QStringLiteral("61F1G8"), 1).Ok());
    EXPECT_FALSE(BuildSubmit(7, QStringLiteral("123"), QStringLiteral("61"), 1).Ok());
}

TEST(SubmitPdu, ReferenceRollsOverAfter250) {
    EXPECT_EQ(NextMessageReference(0), 1);
    EXPECT_EQ(NextMessageReference(249), 250);
    EXPECT_EQ(NextMessageReference(250), 1);
}

TEST(Septets, KnownPackings) {
    EXPECT_EQ(PackSeptets("abc"), QStringLiteral("61F118"));
    EXPECT_EQ(PackSeptets("hellohello"), QStringLiteral("E8329BFD4697D9EC37"));
    // Seven characters leave seven spare bits: they hold a CR, not an '@'.
    EXPECT_EQ(PackSeptets("1234567"), QStringLiteral("31D98C56B3DD1A"));
    EXPECT_EQ(PackSeptets("@"), QStringLiteral("00"));
    EXPECT_EQ(PackSeptets(U("€")), QStringLiteral("9B32"));  // escape, 0x65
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
        EXPECT_EQ(UnpackSeptets(packed), expected) << c.text;
        EXPECT_EQ(SeptetCount(packed), c.septets) << c.text;
        EXPECT_EQ(packed, packed.toUpper()) << c.text;
    }
}

TEST(Septets, CharactersOutsideTheAlphabetBecomeQuestionMarks) {
    EXPECT_EQ(UnpackSeptets(PackSeptets(U("naïve ç 日本 `"))), U("na?ve ? ?? ?"));
    EXPECT_TRUE(FitsGsmAlphabet(U("Æble €5 {x}")));
    EXPECT_FALSE(FitsGsmAlphabet(U("ç")));
}

TEST(Septets, UnpackingToleratesForeignText) {
    // A lone escape at the end, an escape before a code the extension table lacks, and a
    // text cut short by a character that is not hex.
    EXPECT_EQ(SeptetsToText({0x41, kGsmEscape}), QStringLiteral("A "));
    EXPECT_EQ(SeptetsToText({kGsmEscape, 0x41}), QStringLiteral("A"));
    EXPECT_EQ(UnpackSeptets(QStringLiteral("61F118ZZ")), QStringLiteral("abc"));
    EXPECT_EQ(UnpackSeptets(QStringLiteral("61f118")), QStringLiteral("abc"));
}

TEST(Septets, SemiOctetsAndPadding) {
    EXPECT_EQ(SwapSemiOctets(QStringLiteral("1234")), QStringLiteral("2143"));
    EXPECT_EQ(SwapSemiOctets(QStringLiteral(" 12345 ")), QStringLiteral("21435"));
    EXPECT_EQ(PadLeftZeros(QStringLiteral("A"), 2), QStringLiteral("0A"));
    EXPECT_EQ(PadLeftZeros(QStringLiteral("ABC"), 2), QStringLiteral("ABC"));
}

TEST(ConcatenatedText, LongTextIsSplitIntoPartsThatRejoin) {
    QString text;
    for (int i = 0; i < 40; ++i) text += QStringLiteral("Part%1 € ").arg(i, 2, 10, QChar('0'));
    text = text.trimmed();
    const SubmitMessage m = BuildTextSubmit(QStringLiteral("+447700900123"), PackSeptets(text), 42);
    ASSERT_TRUE(m.Ok());
    ASSERT_GE(m.parts.size(), 3u);
    QString joined;
    for (size_t k = 0; k < m.parts.size(); ++k) {
        const SubmitPdu& part = m.parts[k];
        EXPECT_TRUE(part.pdu.startsWith(QLatin1String("0051")));  // header present
        EXPECT_EQ(part.tpduLength, part.pdu.size() / 2 - 1);
        const SubmitDecodeResult d = DecodeSubmitPdu(part.pdu);
        ASSERT_TRUE(d.message) << d.error.toStdString();
        EXPECT_EQ(d.message->destination, QStringLiteral("+447700900123"));
        EXPECT_EQ(d.message->reference, 42);
        EXPECT_EQ(d.message->concatReference, 42);
        EXPECT_EQ(d.message->concatCount, int(m.parts.size()));
        EXPECT_EQ(d.message->concatNumber, int(k) + 1);
        EXPECT_LE(d.message->userDataLength, 7 + kMaxPartSeptets);
        joined += d.message->text;
    }
    EXPECT_EQ(joined, text);
}

TEST(ConcatenatedText, BoundaryBetweenOneAndTwoParts) {
    const QString exactly160(160, QLatin1Char('x'));
    EXPECT_EQ(BuildTextSubmit("123", PackSeptets(exactly160), 1).parts.size(), 1u);
    const SubmitMessage two = BuildTextSubmit("123", PackSeptets(exactly160 + "y"), 1);
    ASSERT_EQ(two.parts.size(), 2u);
    EXPECT_EQ(DecodeSubmitPdu(two.parts[0].pdu).message->text.size(), kMaxPartSeptets);
    // An escape pair at the cut goes whole into the next part.
    const QString euroAtCut = QString(152, QLatin1Char('x')) + U("€") + QString(20, 'z');
    const SubmitMessage cut = BuildTextSubmit("123", PackSeptets(euroAtCut), 1);
    ASSERT_EQ(cut.parts.size(), 2u);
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
        for (int i = 0; i < c.octets; ++i)
            data += PadLeftZeros(QString::number(i % 140 == 0 ? 0 : i % 256, 16), 2);
        const SubmitMessage m = BuildSubmit(kBinary1581, QStringLiteral("+4477"), data, 9);
        ASSERT_TRUE(m.Ok());
        EXPECT_EQ(m.partTimeLimit, 30.0f);
        ASSERT_EQ(m.parts.size(), c.parts.size()) << c.octets;
        QString rejoined;
        for (size_t k = 0; k < m.parts.size(); ++k) {
            const SubmitDecodeResult decoded = DecodeSubmitPdu(m.parts[k].pdu);
            ASSERT_TRUE(decoded.message) << decoded.error.toStdString();
            const SubmitDecoded& d = *decoded.message;
            EXPECT_TRUE(m.parts[k].pdu.startsWith(QLatin1String("0051")));
            EXPECT_EQ(d.dataCoding, 0xF5);
            EXPECT_EQ(d.reference, 9);
            EXPECT_EQ(d.userDataLength, c.parts[k]);
            EXPECT_EQ(m.parts[k].tpduLength, 8 + 2 + c.parts[k]);
            rejoined += d.userData;
        }
        EXPECT_EQ(rejoined, data.toUpper());
    }
    EXPECT_FALSE(BuildBinarySubmit("123", QString(), 1).Ok());
    EXPECT_FALSE(BuildBinarySubmit("123", QStringLiteral("ABC"), 1).Ok());
}

TEST(DeliverPdu, RealPduFromAnOddLengthInternationalNumber) {
    const DeliverResult r = DecodeDeliverPdu(QStringLiteral(
        "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07"));
    ASSERT_TRUE(r.message) << r.error.toStdString();
    EXPECT_EQ(r.message->sender, QStringLiteral("+31641600986"));
    EXPECT_EQ(r.message->msgtype, kTextMessage);
    EXPECT_EQ(r.message->msgreqtype, 0);
    EXPECT_EQ(UnpackSeptets(r.message->userData), QStringLiteral("How are you?"));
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
        EXPECT_EQ(UnpackSeptets(r.message->userData), QLatin1String(c.text));
        EXPECT_EQ(r.message->msgreqtype, c.reqtype) << c.text;
    }
}

TEST(DeliverPdu, FillBitsOfSevenCharacterRepliesAreNotAnAt) {
    // Many phones leave the spare bits 0: the stored text must still read back as sent.
    const QString zeroFill = QStringLiteral("31D98C56B3DD00");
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
        return QStringLiteral("0B0504") + QLatin1String(port) + QStringLiteral("000000037F") +
               QLatin1String(countAndNumber) + QStringLiteral("CAFEBABE");
    };
    const struct {
        int dcs;
        QString ud;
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
        const DeliverResult r = DecodeDeliverPdu(BuildDeliverPdu(
            "+447700900123", c.dcs, c.ud, int(c.ud.size() / 2), c.dcs != 0x08 && c.dcs != 0x0C));
        ASSERT_TRUE(r.message) << c.ud.toStdString() << ": " << r.error.toStdString();
        EXPECT_EQ(r.message->msgtype, c.type) << c.ud.toStdString();
        EXPECT_EQ(r.message->partNumber, QLatin1String(c.part)) << c.ud.toStdString();
        EXPECT_EQ(r.message->partCount, QLatin1String(c.count)) << c.ud.toStdString();
        if (c.type != kNotStored) {
            EXPECT_EQ(r.message->userData, c.ud);
        }
    }
}

TEST(DeliverPdu, MalformedPdusGiveAnErrorNamingTheField) {
    const QString good = BuildTextDeliverPdu(QStringLiteral("+447700900123"), "hello");
    const struct {
        QString pdu;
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
        for (qsizetype n = 0; n < pdu.size(); n += 2) {
            const DeliverResult r = DecodeDeliverPdu(pdu.left(n));
            EXPECT_FALSE(r.message) << n;
            EXPECT_FALSE(r.error.isEmpty()) << n;
        }
        EXPECT_TRUE(DecodeDeliverPdu(pdu).message);
    }
}
