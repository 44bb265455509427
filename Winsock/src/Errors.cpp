/*
 * Turns errno values and getaddrinfo results into Windows Sockets codes, keeps the last such code
 * per thread, and throws WinsockError with a number and a readable text. A system failure travels
 * from errno through the code table into the thread's last error, and back through the same table
 * to find the system's wording. Because one table serves both directions, the order of its entries
 * decides which text a shared code gets. Functions that raise system failures take code 0 to mean
 * the stored last error, so errno has to be recorded right after the failing call.
 */
#include "Errors.h"

#include <netdb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tethra/Winsock.h"

namespace tethra {
namespace {

// errno and Windows Sockets codes that mean the same thing.
constexpr std::pair<int, int> kErrnoToWsa[] = {
    {EINTR, 10004},        {EBADF, 10009},           {EACCES, 10013},
    {EPERM, 10013},        {EFAULT, 10014},          {EINVAL, 10022},
    {EMFILE, 10024},       {ENFILE, 10024},          {EWOULDBLOCK, 10035},
    {EINPROGRESS, 10036},  {EALREADY, 10037},        {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},    {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},   {ENETDOWN, 10050},
    {ENETUNREACH, 10051},  {ENETRESET, 10052},       {ECONNABORTED, 10053},
    {ECONNRESET, 10054},   {EPIPE, 10054},           {ENOBUFS, 10055},
    {EISCONN, 10056},      {ENOTCONN, 10057},        {ESHUTDOWN, 10058},
    {ETOOMANYREFS, 10059}, {ETIMEDOUT, 10060},       {ECONNREFUSED, 10061},
    {ELOOP, 10062},        {ENAMETOOLONG, 10063},    {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065}, {ENOTEMPTY, 10066},       {EUSERS, 10068},
    {EDQUOT, 10069},       {ESTALE, 10070},          {EREMOTE, 10071},
    {ENOMEM, 8},
};

// Shifts errno values that have no table entry clear of the Windows Sockets codes: errno 2 becomes
// 20002, and RawText subtracts the offset again.
constexpr int kPrivateErrnoBase = 20000;

thread_local int t_lastError = 0;

// The returned string copies the text, which may sit in the local buffer, before that buffer goes
// out of scope.
std::string ErrnoText(int err) {
    char buf[256];
    return strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
}

std::string RawText(int code) {
    // Resolver codes have no errno behind them, so their text comes from gai_strerror. WsaFromGai
    // folds several results into one code; the text is that of the result named here.
    switch (code) {
        case 11001:
            return gai_strerror(EAI_NONAME);
        case 11002:
            return gai_strerror(EAI_AGAIN);
        case 11003:
            return gai_strerror(EAI_FAIL);
        case 11004:
            return gai_strerror(EAI_NODATA);
        default:
            break;
    }
    // Undoes the shift made by WsaFromErrno. Offsets of 0 or from 4096 up fall through to the
    // unknown-error text.
    if (code > kPrivateErrnoBase && code < kPrivateErrnoBase + 4096)
        return ErrnoText(code - kPrivateErrnoBase);
    // The first match wins, so 10013 reads as EACCES although EPERM maps to it too, and 10054 as
    // ECONNRESET rather than EPIPE.
    for (auto [e, w] : kErrnoToWsa)
        if (w == code) return ErrnoText(e);
    if (code == 0) return "The operation completed successfully";
    return "Unknown error " + std::to_string(code);
}

std::string EndSentence(std::string s) {
    if (s.empty() || (s.back() != '.' && s.back() != '?' && s.back() != '!')) s += '.';
    return s;
}

// Strips spaces only, not tabs or line ends; a string of nothing but spaces becomes empty.
std::string Trim(const std::string& s) {
    auto b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

}  // namespace

int WsaFromErrno(int err) {
    for (auto [e, w] : kErrnoToWsa)
        if (e == err) return w;
    return kPrivateErrnoBase + err;
}

// savedErrno matters only for EAI_SYSTEM. It must be copied straight after the failing call, since
// later calls may change errno.
int WsaFromGai(int gaiErr, int savedErrno) {
    switch (gaiErr) {
        case 0:
            return 0;
        case EAI_NONAME:
            return 11001;
        case EAI_AGAIN:
            return 11002;
        case EAI_FAIL:
            return 11003;
        case EAI_NODATA:
        case EAI_ADDRFAMILY:
            return 11004;
        case EAI_MEMORY:
            return 8;
        case EAI_SYSTEM:
            return WsaFromErrno(savedErrno);
        default:
            return 11003;
    }
}

int LastError() {
    return t_lastError;
}
void SetLastError(int code) {
    t_lastError = code;
}
int LastErrorFromErrno() {
    return t_lastError = WsaFromErrno(errno);
}

std::string SystemErrorText(int64_t code, std::string_view separator) {
    // Kept so that asking for a text leaves the thread's last error as it was.
    const int remembered = t_lastError;
    if (code == 0) {
        code = remembered;
    } else {
        // Reduces 0x80070000 + code to the plain code: 0x80072746 has the low half 0x2746, which
        // is 10054. A low half with its top bit set comes out negative, and the code is then used
        // whole.
        auto low = static_cast<int16_t>(static_cast<uint64_t>(code) & 0xFFFF);
        if (low >= 0) code = low;
    }
    t_lastError = 0;
    std::string text = RawText(static_cast<int>(code));
    // With any other separator each CR LF shrinks to one character: the separator's first, or a
    // space when it is empty.
    if (separator != kCrLf) {
        const char repl = separator.empty() ? ' ' : separator.front();
        for (size_t p; (p = text.find("\r\n")) != std::string::npos;) text.replace(p, 2, 1, repl);
    }
    // The trailing line end has to go before EndSentence looks at the last character, or the full
    // stop would land on a line of its own.
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
        text.resize(text.size() - 2);
    text = EndSentence(std::move(text));
    t_lastError = remembered;
    return text;
}

std::string StandardText(int32_t number) {
    switch (number) {
        case 5:
            return "Invalid procedure call or argument";
        case 7:
            return "Out of memory";
        case 13:
            return "Type mismatch";
        case 380:
            return "Invalid property value";
        case 383:
            return "Set not supported (read-only property)";
        case 394:
            return "Get not supported (write-only property)";
        case 438:
            return "Object doesn't support this property or method";
        case 449:
            return "Argument not optional";
        default:
            return "Application-defined or object-defined error";
    }
}

// For the numbers listed, the fixed text replaces whatever description was passed. Other numbers,
// such as system failures caught and raised again, keep their description.
void RaiseSocketError(int32_t number, const std::string& description) {
    std::string text;
    switch (number) {
        case 1004:
            text = "The operation was canceled.";
            break;
        case 40006:
            text = "Wrong protocol or connection state for the requested transaction or request.";
            break;
        case 40014:
            text =
                "The argument passed to a function was not in the correct format or in the "
                "specified range.";
            break;
        case 40018:
            text = "Unsupported variant type.";
            break;
        case 40020:
            text = "Invalid operation at current state.";
            break;
        case 40021:
            text = "Argument is out of range.";
            break;
        case 40026:
            text = "Wrong protocol for the requested transaction or request.";
            break;
        case 40050:
            text =
                "The installed version of Winsock is unsupported. Install Sockets version 2.0 "
                "or above.";
            break;
        default:
            text = description.empty() ? StandardText(number) : description;
    }
    throw WinsockError(number, kSourceWinsock, text);
}

void RaiseApiError(int code, const std::string& source, const std::string& sentence) {
    if (code == 0) code = t_lastError;
    RaiseSystemError(code, source, sentence, kCrLf);
}

void RaiseSystemError(int code, std::string source, const std::string& sentence,
                      std::string_view separator) {
    // Resolved here rather than left to SystemErrorText, because the error number below is built
    // from the code too.
    if (code == 0) code = t_lastError;
    if (source.empty()) source = std::string(kLibraryName);
    std::string description;
    if (sentence.empty()) {
        description = SystemErrorText(code, separator);
    } else {
        description = EndSentence(Trim(sentence));
        description += separator;
        description += SystemErrorText(code, separator);
    }
    // Added as unsigned and then cast, so the number comes out negative: 10061 gives 0x8007274D,
    // which is -2147014835.
    const auto number = static_cast<int32_t>(kSystemErrorBase + static_cast<uint32_t>(code));
    throw WinsockError(number, std::move(source), std::move(description));
}

void RaiseStandard(int32_t number, const std::string& source) {
    throw WinsockError(number, source, StandardText(number));
}

void Debug(const std::string& line) {
    // The environment is read once, on the first call; setting the variable later changes nothing
    // in the running process.
    static const bool enabled = std::getenv("TETHRA_DEBUG") != nullptr;
    if (enabled) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace tethra
