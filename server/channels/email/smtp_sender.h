#pragma once
// One message to an SMTP relay through libcurl: the protocol, STARTTLS and the login are
// libcurl's. A transfer blocks its thread for as long as it takes (the time-outs bound it), so
// it runs on the e-mail channel's worker thread, never on the server's main thread.
#include <QByteArray>
#include <QString>
#include <atomic>

#include "email_message.h"
#include "inifile.h"

namespace kestrins {

struct SmtpRelay {
    QString url;  // smtp://host[:port] or smtps://host[:port], without credentials
    QString user;
    QString password;  // never logged
    SmtpStartTls startTls = SmtpStartTls::Required;
    long connectSeconds = 15;
    long transferSeconds = 60;  // the whole transfer, connection included
};

// libcurl's own start, once per process; the first sender makes it, or start-up before any
// thread sends.
void PrepareSmtp();

// Sends `message` (as ComposeEmail writes it) from `from` to `to`. A set `stop` ends the
// transfer within a second or so (the result is then `stopped`).
SmtpResult SendMail(const SmtpRelay& relay, const QString& from, const QString& to,
                    const QByteArray& message, const std::atomic<bool>* stop = nullptr);

}  // namespace kestrins
