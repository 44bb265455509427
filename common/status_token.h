#pragma once
// The status endpoint's token: a secret in status.token in the home directory that /alerts and
// /queue ask for (Authorization: Bearer <token>). The server makes it at -initdb and at
// start-up when it is missing; kestrins-alert reads it from the same home to send it.

#include <QByteArray>
#include <QString>

#include "secret.h"

namespace kestrins {

// The token file's name in the home directory.
inline constexpr const char* kStatusTokenFile = "status.token";

// A token read or made, or why there is none.
struct StatusToken {
    QByteArray token;  // empty when there is none
    QString error;     // why, when there is none
    bool created = false;
};

// The token of `path`. A token is 16 to 256 visible ASCII characters; blanks and line ends
// around it do not count.
StatusToken ReadStatusToken(const QString& path);

// The token of `path`; a missing or empty file gets a new one (32 hexadecimal digits drawn
// from the system's cryptographic source), written with mode 0640. An existing token is kept
// as it is.
StatusToken EnsureStatusToken(const QString& path);

// HomePath(kStatusTokenFile).
QString StatusTokenPath();

}  // namespace kestrins
