// Text modes: how a String becomes bytes on the wire and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tethra {

// UTF-8 text as UTF-16 code units, two bytes each, low byte first. Malformed UTF-8 becomes
// U+FFFD.
std::vector<uint8_t> Utf8ToUtf16LE(const std::string& text);
// UTF-16 LE bytes as UTF-8 text. A lone surrogate becomes U+FFFD; an odd last byte is taken as a
// code unit with a zero high byte.
std::string Utf16LEToUtf8(const uint8_t* bytes, size_t count);

}  // namespace tethra
