// kestrins-alert: sends one request to the alert server (an alert, a resolve, a status
// question) and prints its answer, or shows what the server's status endpoint reports.
#include <sys/ioctl.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTcpSocket>
#include <QUrlQuery>
#include <cstdio>
#include <cstdlib>

#include "alert_client.h"
#include "http_get.h"
#include "inifile.h"
#include "status_token.h"
#include "status_view.h"
#include "textutil.h"

using namespace kestrins::client;
using kestrins::EscapeControls;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitDegraded = 1;
constexpr int kExitNoAnswer = 2;
constexpr int kExitDown = 2;  // health: down, which a monitoring check treats as no answer
constexpr int kExitUsage = 64;

constexpr quint16 kDefaultAlertPort = 8071;
constexpr quint16 kDefaultStatusPort = 8072;
constexpr int kDefaultLimit = 50;
constexpr int kMostAlerts = 1000;
constexpr int kDefaultMaxParts = 10;  // the server's default MaxParts

const char* const kDescription =
    "Raises, acknowledges or resolves an alert on the alert server or asks for its status,\n"
    "and shows"
    " what the server's status endpoint reports: its health, its alerts and its queue.\n"
    "\n"
    "  kestrins-alert [options] alert [--key KEY] [--severity S] GROUP MESSAGE...\n"
    "  kestrins-alert [options] ack GROUP KEY\n"
    "  kestrins-alert [options] resolve GROUP KEY\n"
    "  kestrins-alert [options] status\n"
    "  kestrins-alert [options] health [--json]\n"
    "  kestrins-alert [options] alerts [--all] [--limit N] [--json]\n"
    "  kestrins-alert [options] queue [--numbers] [--json]\n"
    "\n"
    "alert: raises an alert for the group. The words of MESSAGE are joined with blanks; a\n"
    "MESSAGE of \"-\" is read from standard input; put \"--\" before a MESSAGE that begins\n"
    "with \"-\". In the message, %d becomes the server's date and %t its time.\n"
    "With --key, KEY names the problem (a host and service, say): while an alert of the\n"
    "group with that key waits for an acknowledgement, the same alert again pages nobody.\n"
    "With --severity (critical, error, warning or info; none is warning), its pages go out\n"
    "before those of less severe alerts waiting in the queue.\n"
    "ack: acknowledges the waiting alert of GROUP and KEY, as a reply with its code would:\n"
    "its level is marked Ack by this client, and it is paged no further.\n"
    "resolve: ends the waiting alert of GROUP and KEY; nobody else is paged for it.\n"
    "A KEY is 1 to 255 characters, compared exactly (blanks around it do not count).\n"
    "With --fit, a MESSAGE too long for the server's MaxParts SMS is cut to fit, ending in\n"
    "\"\u2026\" (\"...\" in a text of the GSM alphabet), and a longer KEY becomes its first\n"
    "240 characters, \"-\" and 12 hex digits of its SHA-256, for alert, ack and resolve.\n"
    "status: the server's own status text (Waiting For Alert... once its modem is ready).\n"
    "health: the server's health in a few lines: database, modem and queue.\n"
    "alerts: the alerts waiting for an acknowledgement (with --all, every recent alert),\n"
    "newest first, each with its levels: who was paged when, and what became of it.\n"
    "queue: the messages waiting to go out, in the order they will be tried; the numbers\n"
    "are masked to their last three digits unless --numbers is given.\n"
    "\n"
    "alert, ack, resolve and status use the alert port (--port); health, alerts and queue\n"
    "use the"
    " status endpoint over HTTP (--status-port). --host and --timeout apply to both.\n"
    "alerts and queue send the token of status.token in the home directory (--token-file),\n"
    "which the server makes: run them as the server's user, or as one who may read it.\n"
    "alert, ack, resolve and status send the client entry's token from KESTRINS_CLIENT_TOKEN\n"
    "when it is set (an entry made with a token refuses requests without it).\n"
    "\n"
    "Exit status:\n"
    "  alert, ack,      0 the server accepted the request, 1 it refused it (the reason is\n"
    "  resolve, status  printed), 2 no answer came (no connection, nothing within the\n"
    "                   time-out, or an answer that is not a response)\n"
    "  health           0 ok, 1 degraded, 2 down or no proper answer\n"
    "  alerts, queue    0 shown, 2 no proper answer\n"
    "  any              64 for a wrong command line";

void Fail(const QString& text) {
    std::fprintf(stderr, "kestrins-alert: %s\n", qPrintable(text));
}

// What was wrong with the command line, in one line, and where to read more.
int UsageError(const QString& text) {
    Fail(text);
    std::fprintf(stderr, "Try 'kestrins-alert --help'.\n");
    return kExitUsage;
}

std::optional<quint16> PortNumber(const QString& text) {
    bool ok = false;
    const uint port = text.toUInt(&ok);
    if (!ok || port == 0 || port > 65535) return std::nullopt;
    return quint16(port);
}

// A port the command line does not give: `key` of kestrins.ini in the home directory as the
// server reads it, or `fallback` when the file cannot be read, so that the client finds a
// server of the same home without options. nullopt (with the reason printed) when the file's
// value is not a port the server listens on.
std::optional<quint16> ConfiguredPort(const QString& key, quint16 fallback, const char* option) {
    const auto value =
        kestrins::ReadIniValue(QStringLiteral("kestrins.ini"), key, QString::number(fallback));
    if (!value) return fallback;
    const auto invalid = kestrins::InvalidSettingMessage(key, *value);
    const auto port = PortNumber(*value);
    if (invalid)
        Fail(*invalid + QStringLiteral("; give the port with ") + QLatin1String(option));
    else if (!port)  // StatusPort=0
        Fail(QStringLiteral("the status endpoint is turned off (%1=0 in kestrins.ini); give its "
                            "port with %2")
                 .arg(key, QLatin1String(option)));
    return invalid ? std::nullopt : port;
}

// The width of the screen for tables: $COLUMNS, else the terminal's; 0 (no limit) when the
// output goes to a file or a pipe.
int ScreenWidth() {
    bool ok = false;
    const int columns = qEnvironmentVariable("COLUMNS").toInt(&ok);
    if (ok && columns > 0) return columns;
    winsize size{};
    if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0)
        return size.ws_col;
    return 0;
}

void Print(const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

// The JSON as received, for a script; a last newline where the body has none.
void PrintJson(const QByteArray& body) {
    Print(body.endsWith('\n') ? body : body + '\n');
}

// The alert-protocol exchange: one request on the alert port, the response printed.
int AskAlertServer(const QString& host, quint16 port, double seconds, const QByteArray& request) {
    const QDeadlineTimer deadline(qint64(seconds * 1000));
    QTcpSocket socket;
    socket.connectToHost(host, port);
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
            Fail(QStringLiteral("the answer is not a response: ") +
                 EscapeControls(QString::fromUtf8(received)));
        return kExitNoAnswer;
    }
    // The description may quote the client's own text or an engine's message.
    std::printf("%s\n", EscapeControls(response->description).toUtf8().constData());
    return response->code == 0 ? kExitOk : kExitRefused;
}

// A question to the status endpoint and how its answer is shown.
struct StatusQuestion {
    QString path;
    QUrlQuery query;
    QByteArray token;  // for /alerts and /queue
    QString tokenFile;
    bool json = false;
    bool all = false;
};

int AskStatusEndpoint(const QString& host, quint16 port, double seconds,
                      const StatusQuestion& question) {
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(host);
    url.setPort(port);
    url.setPath(question.path);
    if (!question.query.isEmpty()) url.setQuery(question.query);
    const HttpAnswer answer = HttpGet(url, int(seconds * 1000), question.token);
    const QString where = url.toDisplayString();
    if (answer.status == 0) {
        Fail(QStringLiteral("no answer from %1: %2").arg(where, answer.error));
        return kExitNoAnswer;
    }
    if (answer.status == 401 && !question.token.isEmpty()) {
        Fail(QStringLiteral("%1 refused the token of %2 (HTTP 401): is it the token of the "
                            "server of this home?")
                 .arg(where, question.tokenFile));
        return kExitNoAnswer;
    }

    // /health answers 503 when not ok, with the same document; the lists answer 200.
    std::optional<QString> text;
    int exitCode = kExitOk;
    if (question.path == QLatin1String("/health")) {
        if (const auto report = ReadHealth(answer.body)) {
            text = report->text;
            if (report->health == Health::Degraded) exitCode = kExitDegraded;
            if (report->health == Health::Down) exitCode = kExitDown;
        }
    } else if (answer.status == 200) {
        text = question.path == QLatin1String("/queue")
                   ? QueueTable(answer.body, ScreenWidth())
                   : AlertsTable(answer.body, question.all, ScreenWidth());
    }
    if (!text) {
        const QString body = EscapeControls(QString::fromUtf8(answer.body.left(200))).simplified();
        Fail(QStringLiteral("%1 did not answer as the status endpoint does (HTTP %2%3)")
                 .arg(where)
                 .arg(answer.status)
                 .arg(body.isEmpty() ? QString() : QStringLiteral(": ") + body));
        return kExitNoAnswer;
    }
    if (question.json)
        PrintJson(answer.body);
    else
        Print(text->toUtf8());
    return exitCode;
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
        QStringLiteral("The server's AlertServerPort (default: AlertServerPort of kestrins.ini "
                       "in the home directory, else 8071)."),
        QStringLiteral("port"));
    const QCommandLineOption statusPortOption(
        QStringLiteral("status-port"),
        QStringLiteral("The server's StatusPort (default: StatusPort of kestrins.ini in the "
                       "home directory, else 8072)."),
        QStringLiteral("port"));
    const QCommandLineOption timeoutOption(
        {QStringLiteral("t"), QStringLiteral("timeout")},
        QStringLiteral("Seconds to wait for the connection and for the answer (default 10)."),
        QStringLiteral("seconds"), QStringLiteral("10"));
    const QCommandLineOption allOption(
        QStringLiteral("all"), QStringLiteral("alerts: every recent alert, not only open ones."));
    const QCommandLineOption limitOption(
        QStringLiteral("limit"),
        QStringLiteral("alerts: at most this many, newest first (1 to 1000, default 50)."),
        QStringLiteral("N"), QString::number(kDefaultLimit));
    const QCommandLineOption keyOption(
        QStringLiteral("key"),
        QStringLiteral("alert: the name of the problem; a repeat while its alert waits pages "
                       "nobody, and resolve GROUP KEY ends it."),
        QStringLiteral("KEY"));
    const QCommandLineOption severityOption(
        QStringLiteral("severity"),
        QStringLiteral("alert: critical, error, warning or info; the pages of a more severe "
                       "alert go out first."),
        QStringLiteral("S"));
    const QCommandLineOption jsonOption(
        QStringLiteral("json"),
        QStringLiteral("health, alerts, queue: the endpoint's JSON as received, for a script."));
    const QCommandLineOption fitOption(
        QStringLiteral("fit"),
        QStringLiteral("alert, resolve: cut an over-long MESSAGE to fit, and shorten an "
                       "over-long KEY, instead of being refused."));
    const QCommandLineOption maxPartsOption(
        QStringLiteral("max-parts"),
        QStringLiteral("With --fit: the server's MaxParts (default: MaxParts of kestrins.ini "
                       "in the home directory, else 10)."),
        QStringLiteral("N"));
    const QCommandLineOption numbersOption(
        QStringLiteral("numbers"),
        QStringLiteral("queue: the numbers in full, not masked to their last three digits."));
    const QCommandLineOption tokenFileOption(
        QStringLiteral("token-file"),
        QStringLiteral("alerts, queue: the file that holds the status endpoint's token "
                       "(default: status.token in the home directory)."),
        QStringLiteral("file"));
    parser.addOptions({hostOption, portOption, statusPortOption, timeoutOption, allOption,
                       limitOption, keyOption, severityOption, jsonOption, numbersOption,
                       tokenFileOption, fitOption, maxPartsOption});
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    parser.addPositionalArgument(
        QStringLiteral("command"),
        QStringLiteral("alert, ack, resolve, status, health, alerts or queue"));
    parser.addPositionalArgument(
        QStringLiteral("arguments"),
        QStringLiteral("for alert: GROUP MESSAGE...; for ack and resolve: GROUP KEY"),
        QStringLiteral("[GROUP MESSAGE... | GROUP KEY]"));
    if (!parser.parse(QCoreApplication::arguments())) return UsageError(parser.errorText());
    if (parser.isSet(helpOption)) parser.showHelp(kExitOk);
    if (parser.isSet(versionOption)) parser.showVersion();

    // A port given on the command line; one that is not a port is a usage error.
    const auto givenPort = [&parser](const QCommandLineOption& option,
                                     std::optional<quint16>& port) {
        if (parser.isSet(option)) port = PortNumber(parser.value(option));
        return port || !parser.isSet(option);
    };
    std::optional<quint16> port;
    std::optional<quint16> statusPort;
    if (!givenPort(portOption, port))
        return UsageError(QStringLiteral("invalid port: ") + parser.value(portOption));
    if (!givenPort(statusPortOption, statusPort))
        return UsageError(QStringLiteral("invalid status port: ") + parser.value(statusPortOption));
    bool ok = false;
    const double seconds = parser.value(timeoutOption).toDouble(&ok);
    if (!ok || seconds <= 0)
        return UsageError(QStringLiteral("invalid time-out: ") + parser.value(timeoutOption));

    const QStringList args = parser.positionalArguments();
    if (args.isEmpty())
        return UsageError(QStringLiteral(
            "no command given (alert, ack, resolve, status, health, alerts or queue)"));
    const QString command = args[0].toLower();
    const bool forStatusEndpoint = command == QLatin1String("health") ||
                                   command == QLatin1String("alerts") ||
                                   command == QLatin1String("queue");
    const bool isAlert = command == QLatin1String("alert");
    const bool isAck = command == QLatin1String("ack");
    // ack takes GROUP KEY as resolve does.
    const bool isResolve = command == QLatin1String("resolve") || isAck;
    if (!forStatusEndpoint && !isAlert && !isResolve && command != QLatin1String("status"))
        return UsageError(QStringLiteral("unknown command: ") + args[0]);
    if (!isAlert && !isResolve && args.size() > 1)
        return UsageError(QStringLiteral("%1 takes no arguments: %2")
                              .arg(command, args.mid(1).join(QLatin1Char(' '))));
    if (parser.isSet(jsonOption) && !forStatusEndpoint)
        return UsageError(QStringLiteral("--json is for health, alerts and queue"));
    if ((parser.isSet(allOption) || parser.isSet(limitOption)) &&
        command != QLatin1String("alerts"))
        return UsageError(QStringLiteral("--all and --limit are for alerts"));

    if (parser.isSet(numbersOption) && command != QLatin1String("queue"))
        return UsageError(QStringLiteral("--numbers is for queue"));
    if (parser.isSet(tokenFileOption) && command != QLatin1String("alerts") &&
        command != QLatin1String("queue"))
        return UsageError(QStringLiteral("--token-file is for alerts and queue"));
    if (parser.isSet(keyOption) && !isAlert)
        return UsageError(QStringLiteral("--key is for alert (ack and resolve take GROUP KEY)"));
    const QString severity = parser.value(severityOption).toLower();
    if (parser.isSet(severityOption) && !isAlert)
        return UsageError(QStringLiteral("--severity is for alert"));
    if (parser.isSet(severityOption) &&
        !QStringList{QStringLiteral("critical"), QStringLiteral("error"), QStringLiteral("warning"),
                     QStringLiteral("info")}
             .contains(severity))
        return UsageError(QStringLiteral("invalid severity: %1 (critical, error, warning or info)")
                              .arg(parser.value(severityOption)));

    const QString host = parser.value(hostOption);
    if (isAlert && args.size() < 3)
        return UsageError(QStringLiteral("alert needs a GROUP and a MESSAGE"));
    if (isResolve && args.size() != 3)
        return UsageError(
            args.size() < 3 ? command + QStringLiteral(" needs a GROUP and a KEY")
                            : command +
                                  QStringLiteral(" takes one KEY after the GROUP (quote a key with "
                                                 "blanks): ") +
                                  args.mid(2).join(QLatin1Char(' ')));
    const bool fit = parser.isSet(fitOption);
    if (fit && !isAlert && !isResolve)
        return UsageError(QStringLiteral("--fit is for alert, ack and resolve"));
    if (parser.isSet(maxPartsOption) && !fit)
        return UsageError(QStringLiteral("--max-parts goes with --fit"));
    int maxParts = 0;
    if (fit) {
        const QString given =
            parser.isSet(maxPartsOption)
                ? parser.value(maxPartsOption)
                : kestrins::ReadIniValue(QStringLiteral("kestrins.ini"), QStringLiteral("MaxParts"),
                                         QString::number(kDefaultMaxParts))
                      .value_or(QString::number(kDefaultMaxParts));
        if (kestrins::InvalidSettingMessage(QStringLiteral("MaxParts"), given))
            return UsageError(QStringLiteral("invalid MaxParts: %1 (1 to 255)").arg(given));
        maxParts = given.toInt();
    }
    QString key = isResolve ? args.value(2) : parser.value(keyOption);
    if (fit) key = kestrins::FittedKey(key);
    if (isResolve || parser.isSet(keyOption)) {
        if (const auto problem = KeyProblem(key)) return UsageError(*problem);
    }
    if (!forStatusEndpoint) {
        // The token of this client's entry, when the entry has one; from the environment,
        // so that it shows in no process list.
        const QString clientToken = qEnvironmentVariable("KESTRINS_CLIENT_TOKEN").trimmed();
        if (!port)
            port = ConfiguredPort(QStringLiteral("AlertServerPort"), kDefaultAlertPort, "--port");
        if (!port) return kExitNoAnswer;
        if (command == QLatin1String("status"))
            return AskAlertServer(host, *port, seconds, StatusRequestXml(clientToken));
        if (isAck)
            return AskAlertServer(host, *port, seconds,
                                  AcknowledgeRequestXml(args[1], key, clientToken));
        if (isResolve)
            return AskAlertServer(host, *port, seconds,
                                  ResolveRequestXml(args[1], key, clientToken));
        QString message = args.mid(2).join(QLatin1Char(' '));
        if (args.size() == 3 && message == QLatin1String("-")) {
            QFile in;
            if (!in.open(stdin, QIODevice::ReadOnly)) {
                Fail(QStringLiteral("cannot read the message from standard input"));
                return kExitUsage;
            }
            message = QString::fromUtf8(in.readAll()).trimmed();
        }
        if (fit) message = kestrins::FittedMessage(message, maxParts);
        return AskAlertServer(host, *port, seconds,
                              AlertRequestXml(args[1], message, key, clientToken, severity));
    }

    StatusQuestion question;
    question.path = QLatin1Char('/') + command;
    question.json = parser.isSet(jsonOption);
    if (command == QLatin1String("alerts")) {
        const int limit = parser.value(limitOption).toInt(&ok);
        if (!ok || limit < 1 || limit > kMostAlerts)
            return UsageError(QStringLiteral("invalid limit: %1 (1 to %2)")
                                  .arg(parser.value(limitOption))
                                  .arg(kMostAlerts));
        question.all = parser.isSet(allOption);
        question.query.addQueryItem(QStringLiteral("state"),
                                    question.all ? QStringLiteral("all") : QStringLiteral("open"));
        question.query.addQueryItem(QStringLiteral("limit"), QString::number(limit));
    }
    if (parser.isSet(numbersOption))
        question.query.addQueryItem(QStringLiteral("numbers"), QStringLiteral("1"));
    if (!statusPort)
        statusPort =
            ConfiguredPort(QStringLiteral("StatusPort"), kDefaultStatusPort, "--status-port");
    if (!statusPort) return kExitNoAnswer;
    // The lists are answered only with the token the server wrote into its home.
    if (command != QLatin1String("health")) {
        question.tokenFile = parser.isSet(tokenFileOption) ? parser.value(tokenFileOption)
                                                           : kestrins::StatusTokenPath();
        const kestrins::StatusToken token = kestrins::ReadStatusToken(question.tokenFile);
        if (token.token.isEmpty()) {
            Fail(token.error +
                 QStringLiteral("; alerts and queue need the status endpoint's token (run as "
                                "the server's user, or give --token-file)"));
            return kExitNoAnswer;
        }
        question.token = token.token;
    }
    return AskStatusEndpoint(host, *statusPort, seconds, question);
}
