/*
 * Sends one mail in one blocking libcurl transfer. SendMail sets up a new handle and a Transfer,
 * and curl_easy_perform then calls back into ReadMessage for the mail's bytes, Watch for the
 * relay's replies and Progress for the stop flag. Once it returns, the collected replies and
 * libcurl's error texts are turned into an SmtpResult, which leaves the decision about retrying to
 * the caller.
 */
#include "smtp_sender.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace kestrins {

namespace {

// State the callbacks share during one transfer. They run inside curl_easy_perform on the calling
// thread, so only the stop flag, which another thread may set, is atomic. The message and the flag
// are borrowed from SendMail's caller.
struct Transfer {
    const QByteArray* message = nullptr;
    qsizetype sent = 0;
    const std::atomic<bool>* stop = nullptr;
    QByteArray replies;  // what the relay wrote, for its last reply line
};

// Hands over the next piece of the mail. A 2500-byte mail read through a 1000-byte buffer goes as
// 1000, 1000 and 500 bytes; after that the result is 0, which means end of data to libcurl.
size_t ReadMessage(char* buffer, size_t size, size_t count, void* data) {
    auto* transfer = static_cast<Transfer*>(data);
    const qsizetype left = transfer->message->size() - transfer->sent;
    const auto n = std::min<qsizetype>(left, qsizetype(size * count));
    std::memcpy(buffer, transfer->message->constData() + transfer->sent, size_t(n));
    transfer->sent += n;
    return size_t(n);
}

// Only the relay's replies are kept: what this side writes (the login among it) never is.
int Watch(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    if (type != CURLINFO_HEADER_IN) return 0;
    auto* transfer = static_cast<Transfer*>(user);
    // The last few replies are enough to find the last one.
    if (transfer->replies.size() > 8192) transfer->replies = transfer->replies.right(2048);
    // The data has no terminating zero, so its size must be passed along.
    transfer->replies.append(data, qsizetype(size));
    return 0;
}

// A result other than 0 makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which SendMail reports
// as stopped. Without a stop flag the transfer runs until it finishes or times out.
int Progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* transfer = static_cast<Transfer*>(data);
    return transfer->stop && transfer->stop->load() ? 1 : 0;
}

// The last reply line with code `reply` ("550 5.1.1 no such user"): after a refusal libcurl
// says QUIT, and the relay's goodbye is not the reason.
QString LastReplyLine(const QByteArray& replies, long reply) {
    const QByteArray code = QByteArray::number(qlonglong(reply));
    const QList<QByteArray> lines = replies.split('\n');
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        const QByteArray text = line->trimmed();
        // The character after the code must end it, so a longer number that merely begins with the
        // same digits is passed over. A "-" there marks a reply of several lines; searching from
        // the end finds its last line first.
        if (text.startsWith(code) && (text.size() == 3 || text[3] == ' ' || text[3] == '-'))
            return QString::fromUtf8(text.left(512));
    }
    return {};
}

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct EasyFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

}  // namespace

void PrepareSmtp() {
    static std::once_flag once;
    // Callers that arrive during the first call wait here until it has finished.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

SmtpResult SendMail(const SmtpRelay& relay, const QString& from, const QString& to,
                    const QByteArray& message, const std::atomic<bool>* stop) {
    PrepareSmtp();
    SmtpResult result;
    const std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
    if (!curl) {
        result.curlCode = CURLE_FAILED_INIT;
        result.error = QStringLiteral("libcurl could not start a transfer");
        return result;
    }
    Transfer transfer;
    transfer.message = &message;
    transfer.stop = stop;
    const QByteArray url = relay.url.trimmed().toUtf8();
    const QByteArray mailFrom = '<' + from.toUtf8() + '>';
    const QByteArray user = relay.user.toUtf8();
    const QByteArray password = relay.password.toUtf8();
    // libcurl keeps a pointer to this list, not a copy, so the list has to exist for the whole
    // transfer.
    const std::unique_ptr<curl_slist, SlistFree> recipients(
        curl_slist_append(nullptr, ('<' + to.toUtf8() + '>').constData()));
    char error[CURL_ERROR_SIZE] = {};

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    // Any other scheme in the configured URL makes the transfer fail.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Keeps libcurl from using signals for its time-outs, which would affect the other threads of
    // the process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, mailFrom.constData());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadMessage);
    curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(message.size()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, relay.connectSeconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, relay.transferSeconds);
    const bool implicitTls = url.toLower().startsWith("smtps:");
    // With CURLUSESSL_ALL the transfer fails if the relay offers no STARTTLS; TRY goes on
    // unencrypted and NONE does not ask. An smtps URL is encrypted from the start, so the Try and
    // Off settings are ignored for it.
    long useSsl = CURLUSESSL_ALL;
    if (!implicitTls && relay.startTls == SmtpStartTls::Try) useSsl = CURLUSESSL_TRY;
    if (!implicitTls && relay.startTls == SmtpStartTls::Off) useSsl = CURLUSESSL_NONE;
    curl_easy_setopt(c, CURLOPT_USE_SSL, useSsl);
    // Without a user name no login is set up, even when a password is configured.
    if (!user.isEmpty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(c, CURLOPT_PASSWORD, password.constData());
    }
    // The relay's replies reach Watch, and nothing reaches standard error.
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, Watch);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &transfer);
    // libcurl calls the debug function only in verbose mode, and Progress only while NOPROGRESS is
    // 0.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode code = curl_easy_perform(c);
    result.curlCode = int(code);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.reply);
    result.replyLine = LastReplyLine(transfer.replies, result.reply);
    // Progress is the one callback here that can abort, so this code means the stop flag was set.
    result.stopped = code == CURLE_ABORTED_BY_CALLBACK;
    if (code != CURLE_OK) {
        const QString words = QString::fromUtf8(curl_easy_strerror(code));
        const QString detail = QString::fromUtf8(error).trimmed();
        // The general words are joined with the detail only when it adds something, as in "Timeout
        // was reached: Connection timed out after 15001 milliseconds".
        result.error =
            detail.isEmpty() || detail == words ? words : words + QStringLiteral(": ") + detail;
    }
    return result;
}

}  // namespace kestrins
