// The GSM 7-bit default alphabet (TS 23.038, 6.2.1) and its extension table (6.2.1.1).
#include "gsm_alphabet.h"

#include <array>

namespace kestrins {

namespace {

// Unicode of each septet of the default table; 0x1B is the escape and has no character.
constexpr std::array<char16_t, 128> kDefaultTable = {
    u'@',      u'\u00A3', u'$',      u'\u00A5', u'\u00E8', u'\u00E9', u'\u00F9', u'\u00EC',
    u'\u00F2', u'\u00C7', u'\n',     u'\u00D8', u'\u00F8', u'\r',     u'\u00C5', u'\u00E5',
    u'\u0394', u'_',      u'\u03A6', u'\u0393', u'\u039B', u'\u03A9', u'\u03A0', u'\u03A8',
    u'\u03A3', u'\u0398', u'\u039E', u'\x1B',   u'\u00C6', u'\u00E6', u'\u00DF', u'\u00C9',
    u' ',      u'!',      u'"',      u'#',      u'\u00A4', u'%',      u'&',      u'\'',
    u'(',      u')',      u'*',      u'+',      u',',      u'-',      u'.',      u'/',
    u'0',      u'1',      u'2',      u'3',      u'4',      u'5',      u'6',      u'7',
    u'8',      u'9',      u':',      u';',      u'<',      u'=',      u'>',      u'?',
    u'\u00A1', u'A',      u'B',      u'C',      u'D',      u'E',      u'F',      u'G',
    u'H',      u'I',      u'J',      u'K',      u'L',      u'M',      u'N',      u'O',
    u'P',      u'Q',      u'R',      u'S',      u'T',      u'U',      u'V',      u'W',
    u'X',      u'Y',      u'Z',      u'\u00C4', u'\u00D6', u'\u00D1', u'\u00DC', u'\u00A7',
    u'\u00BF', u'a',      u'b',      u'c',      u'd',      u'e',      u'f',      u'g',
    u'h',      u'i',      u'j',      u'k',      u'l',      u'm',      u'n',      u'o',
    u'p',      u'q',      u'r',      u's',      u't',      u'u',      u'v',      u'w',
    u'x',      u'y',      u'z',      u'\u00E4', u'\u00F6', u'\u00F1', u'\u00FC', u'\u00E0',
};

struct ExtensionEntry {
    unsigned char septet;
    char16_t character;
};

// The characters of the extension table, each sent as the escape and this septet.
constexpr std::array<ExtensionEntry, 10> kExtensionTable = {{
    {0x0A, u'\f'},
    {0x14, u'^'},
    {0x28, u'{'},
    {0x29, u'}'},
    {0x2F, u'\\'},
    {0x3C, u'['},
    {0x3D, u'~'},
    {0x3E, u']'},
    {0x40, u'|'},
    {0x65, u'\u20AC'},
}};

// Septet of `c` in the default table, or -1.
int DefaultSeptet(char16_t c) {
    if (c == kGsmEscape) return -1;
    for (int i = 0; i < 128; ++i)
        if (kDefaultTable[i] == c) return i;
    return -1;
}

int ExtensionSeptet(char16_t c) {
    for (const auto& e : kExtensionTable)
        if (e.character == c) return e.septet;
    return -1;
}

}  // namespace

QVector<unsigned char> TextToSeptets(const QString& text) {
    QVector<unsigned char> septets;
    septets.reserve(text.size());
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (const int s = DefaultSeptet(c); s >= 0) {
            septets.push_back(static_cast<unsigned char>(s));
        } else if (const int e = ExtensionSeptet(c); e >= 0) {
            septets.push_back(kGsmEscape);
            septets.push_back(static_cast<unsigned char>(e));
        } else {
            septets.push_back(kGsmQuestionMark);
        }
    }
    return septets;
}

QString SeptetsToText(const QVector<unsigned char>& septets) {
    QString text;
    text.reserve(septets.size());
    for (qsizetype i = 0; i < septets.size(); ++i) {
        const unsigned char s = septets[i] & 0x7F;
        if (s != kGsmEscape) {
            text.append(QChar(kDefaultTable[s]));
            continue;
        }
        if (i + 1 >= septets.size()) {
            text.append(QLatin1Char(' '));
            break;
        }
        const unsigned char next = septets[++i] & 0x7F;
        char16_t c = 0;
        for (const auto& e : kExtensionTable)
            if (e.septet == next) c = e.character;
        // An unknown extension code shows as its default-table character; a double escape
        // (reserved for a further table) as a blank.
        if (c == 0) c = next == kGsmEscape ? u' ' : kDefaultTable[next];
        text.append(QChar(c));
    }
    return text;
}

bool FitsGsmAlphabet(const QString& text) {
    for (const QChar ch : text)
        if (DefaultSeptet(ch.unicode()) < 0 && ExtensionSeptet(ch.unicode()) < 0) return false;
    return true;
}

}  // namespace kestrins
