#pragma once
// curl as the HTTP client of a test: the program that operators and cron jobs use, run to its
// end in a process of its own, so that what it sends (headers, Expect: 100-continue, TLS) is
// what the server meets in the field.

#include <QStringList>

#include "child_process.h"
#include "loopback_client.h"

namespace kestrins::test {

struct CurlRun {
    int exitCode = -1;  // curl's own: 0 when an answer came, 60 for a certificate not trusted
    HttpAnswer answer;  // the final answer (after any 100 Continue)
    QString err;        // what curl said on standard error
};

// curl with `args` (the URL among them), sending `body` from its standard input when there is
// one; it gives up after 20 seconds.
inline CurlRun Curl(const QStringList& args, const QByteArray& body = {}) {
    QStringList all{QStringLiteral("--silent"), QStringLiteral("--show-error"),
                    QStringLiteral("--include"), QStringLiteral("--max-time"),
                    QStringLiteral("20")};
    if (!body.isEmpty()) all << QStringLiteral("--data-binary") << QStringLiteral("@-");
    const ProgramRun run = RunProgram(QStringLiteral("curl"), all + args,
                                      QProcessEnvironment::systemEnvironment(), 30000, body);
    CurlRun result;
    result.exitCode = run.exitCode;
    result.err = run.err;
    QByteArray rest = run.out.toUtf8();
    while (rest.startsWith("HTTP/")) {
        const qsizetype end = rest.indexOf("\r\n\r\n");
        if (end < 0) break;
        const QByteArray head = rest.left(end);
        rest = rest.mid(end + 4);
        const int status = head.left(head.indexOf('\r')).split(' ').value(1).toInt();
        if (status >= 100 && status < 200) continue;  // 100 Continue: the answer follows
        result.answer.status = status;
        result.answer.headers = head;
        result.answer.body = rest;
        break;
    }
    return result;
}

// A JSON POST of `body` to `url` with `headers` ("Name: value" each) and curl's `options`.
inline CurlRun CurlPost(const QString& url, const QByteArray& body, const QStringList& headers = {},
                        const QStringList& options = {}) {
    QStringList args = options;
    args << QStringLiteral("--header") << QStringLiteral("Content-Type: application/json");
    for (const QString& header : headers) args << QStringLiteral("--header") << header;
    // curl sends nothing for an empty body unless it is told to POST.
    if (body.isEmpty()) args << QStringLiteral("--request") << QStringLiteral("POST");
    return Curl(args << url, body);
}

}  // namespace kestrins::test
