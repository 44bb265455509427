#pragma once
// A channel is one way of reaching a person: the GSM modem first (channels/gsm/), which sends
// SMS and places calls. Escalation
// and the reply pass decide who is paged and when, and queue a row in tboutqueue that names
// its channel; a channel decides how the row reaches the phone. Each channel instance runs on
// a thread of its own (ChannelWorker) and is only ever called on that thread; what it must
// share with other threads it shares through its host.
//
// Adding a channel is a folder with a Channel implementation and one registration in the
// service's start-up (service/service.cpp): nothing in escalation or the reply pass changes.

#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>

#include "alert_store.h"
#include "pdu.h"
#include "status_report.h"

namespace kestrins {

class AlertStore;
struct QueuedMessage;

// The channel names tboutqueue.msgchannel holds. A row written before the column existed
// reads as SMS.
inline const QString kSmsChannel = QStringLiteral("sms");
// A voice call to the number (msgno), for the level of rsp_code.
inline const QString kCallChannel = QStringLiteral("call");

// What one attempt to send a queued message came to.
struct SendOutcome {
    enum class Kind {
        Sent,           // out: `references` holds what the network gave each part (-1: none)
        FailedForGood,  // will not go better by trying again (a refused number, a bad text)
        FailedForNow,   // may pass: tried again later, until the message is a day old
        Interrupted,    // the channel went away before or during the send: the message waits
                        // untouched until it can send again
        Attempted,      // a one-time attempt (a call) ended: `attempt` says how
    };
    Kind kind = Kind::Interrupted;
    QList<int> references;
    QString reason;    // why it failed ("+CMS ERROR 28", "time-out", ...)
    int attempts = 0;  // how many times the channel tried before it gave the outcome
    AttemptRecord attempt;
};

// What a channel may ask of the worker that runs it. Called on the worker's thread.
class ChannelHost {
  public:
    virtual ~ChannelHost() = default;
    // The worker's own connection to the database (a channel stores what it receives there).
    virtual AlertStore& Store() = 0;
    // A received reply has been committed to tbinqueue: the reply pass should look now.
    virtual void RepliesStored() = 0;
    // The network reported on a message sent earlier through this channel.
    virtual void DeliveryReported(const StatusReport& report) = 0;
    // The channel became able to send (again): queued messages may go now.
    virtual void BecameReady() = 0;
    // Set from another thread when the server stops: a wait in progress should end soon.
    virtual const std::atomic<bool>& StopRequested() const = 0;
    // The steady time (ticks since its epoch) at which the channel's current wait began, 0
    // while it waits for nothing; the service watchdog reads it from the main thread.
    virtual std::atomic<qint64>& WaitClock() = 0;
};

class Channel {
  public:
    virtual ~Channel() = default;
    // Which tboutqueue rows it sends (kSmsChannel, ...).
    virtual QString Kind() const = 0;
    // Further kinds of row it sends, in order, each taken only when none of the kinds before
    // it is due (a modem places a call only when no SMS waits for it).
    virtual QStringList FurtherKinds() const { return {}; }
    // Which instance, for the log: the modem's device, the relay's address.
    virtual QString Name() const = 0;

    // The worker's thread started: open what the channel needs. A device that is away is
    // not an error: Supervise keeps trying.
    virtual void Begin(ChannelHost& host) = 0;
    // The server stops: close everything; called on the worker's thread.
    virtual void End() = 0;
    // Once a second: supervision (initialise, probe). True when the channel works.
    virtual bool Supervise() = 0;
    // Whether a message could be sent right now.
    virtual bool CanSendNow() const = 0;
    // Sends one queued message. Blocks the worker's thread for as long as the send takes.
    virtual SendOutcome Send(const QueuedMessage& message) = 0;
    // Housekeeping between sends and on idle ticks (acknowledgements owed, periodic checks).
    virtual void IdleStep() = 0;

    // What /health shows of it.
    virtual ModemFacts Facts() const = 0;
};

}  // namespace kestrins
