// kestrins-alert: sends one request to the alert server and prints its answer.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTcpSocket>
#include <cstdio>

#include "alert_client.h"

using namespace kestrins::client;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitNoAnswer = 2;
constexpr int kExitUsage = 64;

const char* const kDescription =
    "Raises an alert on the alert server, or asks for its status.\n"
    "\n"
    "  kestrins-alert [options] alert GROUP MESSAGE...\n"
    "  kestrins-alert [options] status\n"
    "\n"
    "The words of MESSAGE are joined with blanks; a MESSAGE of \"-\" is read from standard\n"
    "input. In the message, %d becomes the server's date and %t its time.\n"
    "\n"
    "The server's answer is printed on standard output. Exit status: 0 when the server\n"
    "accepted the request, 1 when it refused it (the reason is printed), 2 when no answer\n"
    "came (no connection, no answer within the time-out, or an answer that is not a\n"
    "response), 64 for a wrong command line.";

void Fail(const QString& text) {
    std::fprintf(stderr, "kestrins-alert: %s\n", qPrintable(text));
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrins-alert"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTRINS_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(kDescription));
    const QCommandLineOption hostOption(
        {QStringLiteral("H"), QStringLiteral("host")},
        QStringLiteral("The alert server's host name or address (default 127.0.0.1)."),
        QStringLiteral("host"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption portOption(
        {QStringLiteral("p"), QStringLiteral("port")},
        QStringLiteral("The server's AlertServerPort (default 8071)."), QStringLiteral("port"),
        QStringLiteral("8071"));
    const QCommandLineOption timeoutOption(
        {QStringLiteral("t"), QStringLiteral("timeout")},
        QStringLiteral("Seconds to wait for the connection and for the answer (default 10)."),
        QStringLiteral("seconds"), QStringLiteral("10"));
    parser.addOption(hostOption);
    parser.addOption(portOption);
    parser.addOption(timeoutOption);
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("alert or status"));
    parser.addPositionalArgument(QStringLiteral("arguments"),
                                 QStringLiteral("for alert: GROUP MESSAGE..."),
                                 QStringLiteral("[GROUP MESSAGE...]"));
    parser.process(app);

    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!ok || port == 0 || port > 65535) {
        Fail(QStringLiteral("invalid port: ") + parser.value(portOption));
        return kExitUsage;
    }
    const double seconds = parser.value(timeoutOption).toDouble(&ok);
    if (!ok || seconds <= 0) {
        Fail(QStringLiteral("invalid time-out: ") + parser.value(timeoutOption));
        return kExitUsage;
    }

    const QStringList args = parser.positionalArguments();
    const QString command = args.value(0).toLower();
    QByteArray request;
    if (command == QLatin1String("status") && args.size() == 1) {
        request = StatusRequestXml();
    } else if (command == QLatin1String("alert") && args.size() >= 3) {
        QString message = args.mid(2).join(QLatin1Char(' '));
        if (args.size() == 3 && message == QLatin1String("-")) {
            QFile in;
            if (!in.open(stdin, QIODevice::ReadOnly)) {
                Fail(QStringLiteral("cannot read the message from standard input"));
                return kExitUsage;
            }
            message = QString::fromUtf8(in.readAll()).trimmed();
        }
        request = AlertRequestXml(args[1], message);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(parser.helpText()));
        return kExitUsage;
    }

    const QDeadlineTimer deadline(qint64(seconds * 1000));
    const QString host = parser.value(hostOption);
    QTcpSocket socket;
    socket.connectToHost(host, quint16(port));
    if (!socket.waitForConnected(int(qMax<qint64>(1, deadline.remainingTime())))) {
        Fail(QStringLiteral("cannot connect to %1 port %2: %3")
                 .arg(host)
                 .arg(port)
                 .arg(socket.errorString()));
        return kExitNoAnswer;
    }
    socket.write(request);

    QByteArray received;
    std::optional<Response> response;
    while (!(response = ParseResponse(received))) {
        if (received.contains("</Response>")) break;  // complete but not a response
        const qint64 left = deadline.remainingTime();
        if (left == 0 || !socket.waitForReadyRead(int(qMax<qint64>(1, left)))) break;
        received += socket.readAll();
    }
    socket.disconnectFromHost();
    if (!response) {
        if (received.isEmpty())
            Fail(QStringLiteral("no answer from %1 port %2 within %3 s (is this address "
                                "allowed to send alerts?)")
                     .arg(host)
                     .arg(port)
                     .arg(seconds));
        else
            Fail(QStringLiteral("the answer is not a response: ") + QString::fromUtf8(received));
        return kExitNoAnswer;
    }
    std::printf("%s\n", response->description.toUtf8().constData());
    return response->code == 0 ? kExitOk : kExitRefused;
}
