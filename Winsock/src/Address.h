// Module-level address helpers: no object state. Addresses are IPv4 in network byte order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tethra {

// The trimmed text cut at each delimiter; an empty leading field stays, the empty field behind a
// final delimiter is dropped; an empty text gives no fields.
std::vector<std::string> SplitText(const std::string& text, char delimiter);
// Four fields of decimal digits, each 0 to 255.
bool IsDottedQuad(const std::string& text);
// The dotted text, or the empty text for 0.
std::string IpToString(uint32_t address);
// The parsed address of a dotted quad, else ResolveHostName.
uint32_t ResolveAddress(const std::string& host);
// The first IPv4 address of a name (the empty name is this machine); 0 when the name has only
// addresses of another family; a failed look-up raises with the source "modWinsock".
uint32_t ResolveHostName(const std::string& name);
// The official name of an address; the empty text for 0; a failed look-up raises.
std::string ReverseLookup(uint32_t address);
// This machine's name.
std::string HostName();

}  // namespace tethra
