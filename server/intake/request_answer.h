#pragma once
// Answering one alert request: the bytes of one arrival in, the response bytes out. Pure
// apart from the narrow store it is given; no sockets, no clock (the caller passes "now"),
// no event log (the caller logs the error text).

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>

#include "alert_store.h"
#include "fitted_text.h"

namespace kestrins {

// What the answer depends on besides the request.
struct RequestContext {
    int modemState = 2;
    QDateTime now;
    // The most SMS parts an alert's text may take, with the longest response code in front.
    int maxParts = 10;
    // The client entry the request came by; none for this machine or an entry of the old
    // list, which may do anything without a token.
    std::optional<ClientEntry> client = std::nullopt;
    // Asked once for each alert about to be created: false when the entry has raised all the
    // alerts it may this minute. None: no limit.
    std::function<bool()> withinRate;
    // Who an Acknowledge is recorded as (the entry's or integration's name, the peer) and the
    // path it came by.
    QString actor;
    QString via = QStringLiteral("request");
    // %d and %t in an alert's text become the date and time; off for the events API, whose
    // texts are monitoring's own.
    bool placeholders = true;
};

struct RequestAnswer {
    QByteArray wire;  // the response as it goes back to the client
    QString error;    // the error description sent, empty for code 0
    bool alertCreated = false;
    qint64 alertCode = 0;      // of the alert created
    qint64 responseCode = 0;   // of its first level
    QString mobile;            // the numbers the first level paged, ", " between
    std::vector<qint64> gaps;  // levels before it with nobody on call, passed at once
    // Nobody on call at any level and no number of level 1's own: stored, ended Unanswered.
    bool unanswered = false;
    std::optional<MaintenanceEntry> hold;  // held by the group's maintenance window
    QString group;
    QString key;
    QString client;             // the entry's name or address; empty for this machine
    bool absorbed = false;      // a keyed alert that still waited took the request
    bool resolved = false;      // a Resolve ended alert alertCode
    bool acknowledged = false;  // an Acknowledge took alert alertCode's waiting level
    qint64 level = 0;           // the level acknowledged, or the first level paged
    bool busy = false;          // not stored: the database was held elsewhere too long
    bool tooMany = false;       // refused: the entry raised all the alerts it may this minute
    int notified = 0;           // messages queued to tell people of the resolve or acknowledgement
    bool singleByte = false;    // the request was read one byte per character
    // The error is the client's (a malformed request, an unknown group or command), not the
    // server's: told once a minute per address.
    bool clientFault = false;

    // True when the answer stands for rows written (an alert created, a repeat counted, an
    // alert resolved): it holds only once they are committed.
    bool Wrote() const { return alertCreated || absorbed || resolved || acknowledged; }
};

// True for the requests that write to the store (Alert, Resolve, Acknowledge); the others are
// answered
// from what the server knows (Status) or from the request alone.
bool RequestWrites(const QByteArray& bytes);

// The answer for a request whose rows could not be committed, with the engine's message
// (the answer of an insert the store refused, or of a resolve that failed).
RequestAnswer StoreFailedAnswer(const QByteArray& bytes, const QString& engineError);
// The answer for a request that was not stored because another program held the database
// for too long: -1 "Database Busy".
RequestAnswer DatabaseBusyAnswer(const QByteArray& bytes);

// A request from an entry with a token must carry it ("Invalid Token"), and an Alert, Resolve
// or Acknowledge must name a group the entry may page ("Group Not Allowed"). "Status" answers
// the status text of the modem state; "Alert" substitutes %d and %t, refuses an empty or blank
// text and one longer than maxParts SMS, and a Severity it does not know, asks `store` who
// the group's first level with somebody on call is (or which maintenance window holds the
// alert) and has it create the alert, keyed for the entry, at the severity's priority.
// "Acknowledge" acknowledges the waiting level of the entry's alert of Group and Key, recorded as
// context.actor through context.via.
RequestAnswer AnswerRequest(const QByteArray& bytes, const RequestContext& context,
                            AlertIntakeStore& store);

}  // namespace kestrins
