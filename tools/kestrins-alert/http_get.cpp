#include "http_get.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace kestrins::client {

HttpAnswer HttpGet(const QUrl& url, int timeoutMs) {
    QNetworkAccessManager manager;
    // The endpoint is on the server's own network; a proxy of the environment is not meant
    // for it.
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("Accept", "application/json");

    QNetworkReply* reply = manager.get(request);
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&limit, &QTimer::timeout, [&] {
        timedOut = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    limit.start(timeoutMs);
    if (!reply->isFinished()) loop.exec();

    HttpAnswer answer;
    if (timedOut) {
        answer.error = QStringLiteral("no answer within %1 s").arg(timeoutMs / 1000.0);
    } else {
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (answer.status == 0) answer.error = reply->errorString();
        answer.body = reply->readAll();
    }
    delete reply;
    return answer;
}

}  // namespace kestrins::client
