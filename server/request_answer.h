#pragma once
// Answering one alert request: the bytes of one arrival in, the response bytes out. Pure
// apart from the narrow store it is given; no sockets, no clock (the caller passes "now"),
// no event log (the caller logs the error text).

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "alert_store.h"

namespace kestrins {

struct RequestAnswer {
    QByteArray wire;  // the response as it goes back to the client
    QString error;    // the error description sent, empty for code 0
    bool alertCreated = false;
};

// "Status" answers the status text of `modemState`; "Alert" substitutes %d and %t with `now`,
// looks up the group's level-1 member and has `store` create the alert.
RequestAnswer AnswerRequest(const QByteArray& bytes, int modemState, const QDateTime& now,
                            AlertIntakeStore& store);

}  // namespace kestrins
