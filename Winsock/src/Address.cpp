#include "Address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "Errors.h"
#include "Sys.h"

namespace tethra {
namespace {

std::string TrimSpaces(const std::string& s) {
    auto b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

bool ParseDottedQuad(const std::string& text, uint32_t& out) {
    auto parts = SplitText(text, '.');
    if (parts.size() != 4) return false;
    uint32_t host = 0;
    for (const auto& p : parts) {
        if (p.empty() || p.size() > 3) return false;
        unsigned v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + unsigned(c - '0');
        }
        if (v > 255) return false;
        host = (host << 8) | v;
    }
    out = htonl(host);
    return true;
}

}  // namespace

std::vector<std::string> SplitText(const std::string& text, char delimiter) {
    std::vector<std::string> fields;
    std::string rest = TrimSpaces(text);
    while (!rest.empty()) {
        auto pos = rest.find(delimiter);
        if (pos == std::string::npos) {
            fields.push_back(rest);
            rest.clear();
        } else {
            fields.push_back(rest.substr(0, pos));
            rest = rest.substr(pos + 1);
        }
    }
    return fields;
}

bool IsDottedQuad(const std::string& text) {
    uint32_t ignored;
    return ParseDottedQuad(text, ignored);
}

std::string IpToString(uint32_t address) {
    if (address == 0) return {};
    char buf[INET_ADDRSTRLEN];
    in_addr a{};
    a.s_addr = address;
    return inet_ntop(AF_INET, &a, buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string HostName() {
    char buf[257] = {};
    if (sys::Calls().gethostname(buf, 256) != 0)
        RaiseApiError(LastErrorFromErrno(), kSourceWinsock);
    return std::string(buf, strnlen(buf, 256));
}

uint32_t ResolveAddress(const std::string& host) {
    uint32_t a;
    if (ParseDottedQuad(host, a)) return a;
    return ResolveHostName(host);
}

uint32_t ResolveHostName(const std::string& name) {
    const std::string lookup = name.empty() ? HostName() : name;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = sys::Calls().getaddrinfo(lookup.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        int code = WsaFromGai(rc, errno);
        SetLastError(code);
        RaiseApiError(code, kSourceResolver);
    }
    uint32_t address = 0;
    for (auto* p = res; p; p = p->ai_next) {
        if (p->ai_family == AF_INET) {
            address = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
            break;
        }
    }
    sys::Calls().freeaddrinfo(res);
    return address;
}

std::string ReverseLookup(uint32_t address) {
    if (address == 0) return {};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    char host[NI_MAXHOST];
    int rc = sys::Calls().getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host,
                                      sizeof host, nullptr, 0, NI_NAMEREQD);
    if (rc != 0) {
        int code = WsaFromGai(rc, errno);
        SetLastError(code);
        RaiseApiError(code, kSourceResolver);
    }
    return host;
}

}  // namespace tethra
