/*
 * Converts text between UTF-8 and little-endian UTF-16 one code point at a time, putting U+FFFD
 * where input can't be decoded instead of failing. One direction reads with NextCodePoint and
 * writes with PutUnit; the other joins surrogate pairs itself and writes with PutUtf8. No state is
 * kept between calls, so a character split across two calls isn't joined.
 */
#include "Text.h"

namespace tethra {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void PutUnit(std::vector<uint8_t>& out, uint16_t u) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
}

void PutUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one code point at text[i], advancing i; malformed input gives U+FFFD for one byte.
char32_t NextCodePoint(const std::string& text, size_t& i) {
    auto b0 = static_cast<unsigned char>(text[i]);
    int len = b0 < 0x80           ? 1
              : (b0 >> 5) == 0x6  ? 2
              : (b0 >> 4) == 0xE  ? 3
              : (b0 >> 3) == 0x1E ? 4
                                  : 0;
    // A stray continuation byte, or a sequence cut off by the end of the text, costs one byte, and
    // decoding resumes at the next.
    if (len == 0 || i + len > text.size()) {
        ++i;
        return kReplacement;
    }
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        c = (c << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    i += len;
    // Overlong forms, surrogates and values past U+10FFFF use up the whole sequence for one
    // U+FFFD: C0 80 decodes to 0, below the two-byte minimum of 0x80.
    if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
    return c;
}

}  // namespace

std::vector<uint8_t> Utf8ToUtf16LE(const std::string& text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() * 2);
    for (size_t i = 0; i < text.size();) {
        char32_t c = NextCodePoint(text, i);
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600 here; its top ten bits give 0xD83D and its low ten 0xDE00.
            c -= 0x10000;
            PutUnit(out, static_cast<uint16_t>(0xD800 + (c >> 10)));
            PutUnit(out, static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            PutUnit(out, static_cast<uint16_t>(c));
        }
    }
    return out;
}

std::string Utf16LEToUtf8(const uint8_t* bytes, size_t count) {
    std::string out;
    out.reserve(count);
    auto unit = [&](size_t k) -> uint16_t {
        uint16_t lo = bytes[2 * k];
        uint16_t hi = 2 * k + 1 < count ? bytes[2 * k + 1] : 0;
        return static_cast<uint16_t>(lo | (hi << 8));
    };
    // Rounds up so that an odd last byte still counts: 5 bytes make 3 units.
    const size_t units = (count + 1) / 2;
    for (size_t k = 0; k < units; ++k) {
        uint16_t u = unit(k);
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            uint16_t v = unit(k + 1);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                PutUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (v - 0xDC00));
                // Skips the low half just used. An unpaired high surrogate doesn't get here, so
                // the unit after it is still decoded by itself.
                ++k;
                continue;
            }
        }
        PutUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
    }
    return out;
}

}  // namespace tethra
