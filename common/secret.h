#pragma once
// The secrets this system makes and checks: the status endpoint's token and client entries'
// tokens. Drawn from the system's cryptographic source; compared in a time that does not
// tell where two of them differ.

#include <QByteArray>

namespace kestrins {

// `bytes` random bytes as lower-case hexadecimal digits (twice as many).
QByteArray RandomHexToken(int bytes = 16);

// Whether `given` equals `expected`, in a time that depends only on the length of `expected`.
bool SameSecret(const QByteArray& given, const QByteArray& expected);

}  // namespace kestrins
