// Error numbers, texts and the raising of errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tethra {

inline constexpr const char* kSourceWinsock = "Winsock";
inline constexpr const char* kSourceResolver = "modWinsock";
inline constexpr const char* kCrLf = "\r\n";

// The Windows Sockets code for an errno value. Values without a counterpart become 20000 + errno.
int WsaFromErrno(int err);
// The Windows Sockets code for a getaddrinfo/getnameinfo result (EAI_SYSTEM reads errno).
int WsaFromGai(int gaiErr, int savedErrno);

// The thread's last system error, in the Windows Sockets numbering.
int LastError();
void SetLastError(int code);
// Records errno as the last error and returns its code.
int LastErrorFromErrno();

// The system's text for a code (a plain code or 0x80070000 + code), normalised: one line per
// separator, no trailing line end, ending in '.', '?' or '!'. Code 0 means the last error.
std::string SystemErrorText(int64_t code, std::string_view separator = kCrLf);

// The standard run-time text of a library-level number (5, 13, 380, ...).
std::string StandardText(int32_t number);

// A library error with the Source "Winsock": the fixed text of the number, or `description`,
// or the standard text.
[[noreturn]] void RaiseSocketError(int32_t number, const std::string& description = {});
// A failed system call: number 0x80070000 + code (0: the last error), description composed of
// the sentence and the system's text.
[[noreturn]] void RaiseApiError(int code, const std::string& source,
                                const std::string& sentence = {});
[[noreturn]] void RaiseSystemError(int code, std::string source, const std::string& sentence,
                                   std::string_view separator = kCrLf);
// An error with its number and the standard text (380, 5, 13, option failures).
[[noreturn]] void RaiseStandard(int32_t number, const std::string& source = kSourceWinsock);

// The debug output channel: stderr, only when TETHRA_DEBUG is set.
void Debug(const std::string& line);

}  // namespace tethra
