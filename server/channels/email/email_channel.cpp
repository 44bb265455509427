/*
 * Turns one queued message into one mail transfer: Send checks the address, Describe gathers the
 * content, ComposeEmail writes the mail, SendMail delivers it and ClassifySmtpResult gives the
 * outcome. No connection is held between messages, so Facts has no link state to report.
 */
#include "email_channel.h"

#include "alert_store.h"
#include "clock.h"
#include "pdu.h"
#include "textutil.h"

namespace kestrins {

AlertEmail EmailChannel::Describe(const QueuedMessage& message) {
    AlertEmail alert;
    alert.code = message.responseCode;
    if (message.responseCode > 0) {
        // A code whose level is not found falls through to the stored text; level then stays 0,
        // which makes EmailSubject and EmailBody leave out the code and the acknowledgement lines.
        if (const std::optional<PagedLevel> paged =
                m_host->Store().FindPagedLevel(message.responseCode)) {
            alert.group = paged->group;
            alert.level = paged->level;
            alert.text = paged->text;
            alert.raised = paged->raised;
            alert.key = paged->key;
            return alert;
        }
    }
    alert.text = DecodeStoredText(message.type, message.content);
    return alert;
}

SendOutcome EmailChannel::Send(const QueuedMessage& message) {
    const QString to = message.number.trimmed();
    if (!IsMailAddress(to)) {
        SendOutcome refused;
        refused.kind = SendOutcome::Kind::FailedForGood;
        refused.reason = QStringLiteral("not an e-mail address");
        refused.attempts = 1;
        return refused;
    }
    const AlertEmail alert = Describe(message);
    // One reading of the clock serves both the Date header and the Message-ID.
    const QDateTime now = Clock::Now();
    const EmailEnvelope envelope{m_setup.from, to, now,
                                 MakeMessageId(message.code, now, m_setup.from)};
    const SmtpResult result = SendMail(m_setup.relay, m_setup.from, to,
                                       ComposeEmail(alert, envelope), &m_host->StopRequested());
    return ClassifySmtpResult(result);
}

ModemFacts EmailChannel::Facts() const {
    ModemFacts facts;
    facts.port = m_setup.relay.url;
    facts.open = true;
    facts.ready = true;
    return facts;
}

}  // namespace kestrins
