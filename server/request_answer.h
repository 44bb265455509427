#pragma once
// Answering one alert request: the bytes of one arrival in, the response bytes out. Pure
// apart from the narrow store it is given; no sockets, no clock (the caller passes "now"),
// no event log (the caller logs the error text).

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "alert_store.h"

namespace kestrins {

// What the answer depends on besides the request.
struct RequestContext {
    int modemState = 2;
    QDateTime now;
    // The most SMS parts an alert's text may take, with the longest response code in front.
    int maxParts = 10;
};

struct RequestAnswer {
    QByteArray wire;  // the response as it goes back to the client
    QString error;    // the error description sent, empty for code 0
    bool alertCreated = false;
    qint64 alertCode = 0;     // of the alert created
    qint64 responseCode = 0;  // of its first level
    QString mobile;           // the level-1 member paged
    QString group;
    QString key;
    bool absorbed = false;  // a keyed alert that still waited took the request
    bool resolved = false;  // a Resolve ended alert alertCode
    int notified = 0;       // messages queued to tell people of the resolve
};

// "Status" answers the status text of the modem state; "Alert" substitutes %d and %t,
// refuses an empty or blank text and one longer than maxParts SMS, looks up the group's
// level-1 member and has `store` create the alert.
RequestAnswer AnswerRequest(const QByteArray& bytes, const RequestContext& context,
                            AlertIntakeStore& store);

// The longest text an alert may carry as SMS parts, counted with the longest response code.
bool FitsInParts(const QString& alertText, int maxParts);

}  // namespace kestrins
