#pragma once
// The pieces of the events API's server side that are shared by its paths and tested on
// their own: the request an event stands for, the key of a Bearer authorization, the small
// JSON answers, the warning for a plain port open to the network, and when a heartbeat is
// missed.

#include <QByteArray>
#include <QString>
#include <optional>

#include "api_endpoint.h"
#include "roster.h"

namespace kestrins {

// The alert request (as the alert port takes it) of `command` ("Alert", "Acknowledge",
// "Resolve") for `group` and `key`, with `message` and `severity` when given. What XML 1.0
// cannot carry (control characters but tab and line breaks, lone surrogates, U+FFFE, U+FFFF)
// becomes a blank, so that any JSON text makes a request.
QByteArray EventRequestXml(const char* command, const QString& group, const QString& key,
                           const QString& message = {}, const QString& severity = {});

// The key of an "Authorization: Bearer <key>" header (the scheme without regard to case);
// empty for none.
QString BearerKey(const QByteArray& authorization);

// {"status":<state>,"message":<message>} with `status` as the HTTP status.
ApiResponse JsonAnswer(int status, const QString& state, const QString& message);
// 503 "Database Busy": nothing was stored, the sender sends again.
ApiResponse DatabaseBusyResponse();

// The warning for an events API that takes keys over plain HTTP on an address that is not
// loopback (an empty address is every address); none when it is off, on loopback or has a
// certificate.
std::optional<QString> PlainApiWarning(const QString& address, const QString& port,
                                       const QString& certificate);

// When `heartbeat` is missed (seconds since 1970): its interval and a tenth (rounded up)
// after its last beat, or after `watchedFrom` (when this server began to watch) if that is
// later.
qint64 HeartbeatDeadline(const HeartbeatEntry& heartbeat, qint64 watchedFrom);
// Since when it is missed, for its alert: the time the beat was due.
qint64 HeartbeatDue(const HeartbeatEntry& heartbeat, qint64 watchedFrom);

}  // namespace kestrins
