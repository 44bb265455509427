#include "socket_client.h"

#include <tethra/CreateObject.h>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QXmlStreamReader>
#include <chrono>

#include "eventlog.h"
#include "service_error.h"

namespace kestrins {

namespace {

double Seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Tethra.Winsock from the registry of this installation, where the package registered its
// copy of the library, or along the library's own search (TETHRA_REGISTRY, the build's
// registry beside the program, the user's, the system's). An installed server, which its
// user cannot change, asks its installation's registry first; a build asks it last, so that
// it loads the library it was built with. Either way an entry that could have been planted
// (Registry.h says when) is passed over, with a warning that names it.
std::shared_ptr<tethra::Winsock> CreateWinsock() {
    constexpr const char* kProgId = "Tethra.Winsock";
    const bool installed = tethra::registry::ProtectedHost();
    std::vector<std::string> dirs = tethra::registry::SearchDirs();
    dirs.insert(installed ? dirs.begin() : dirs.end(), KESTRINS_INSTALLED_REGISTRY);
    std::vector<tethra::registry::Ignored> ignored;
    const auto entry = tethra::registry::FindIn(dirs, kProgId, installed, &ignored);
    for (const auto& passed : ignored)
        LogEvent(LogLevel::Warning,
                 QStringLiteral("The socket library's registry entry %1 is ignored: %2, so "
                                "the entry could have been planted")
                     .arg(QString::fromStdString(passed.file), QString::fromStdString(passed.why)));
    if (entry) return tethra::CreateObjectFromEntry(*entry);
    return tethra::CreateObject(kProgId);  // raises, saying why
}

}  // namespace

clsSocketClient::clsSocketClient() {
    sckClient = CreateWinsock();
    // The library's notifications are delivered in the server's own event loop, and its
    // blocking waits keep that loop running.
    m_notifier =
        std::make_unique<QSocketNotifier>(sckClient->NotificationFd(), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated,
                     [this] { sckClient->DoEvents(); });
    sckClient->SetHostPump([] { QCoreApplication::processEvents(); });
    sckClient->Events().DataArrival = [this](int32_t bytes) { sckClient_DataArrival(bytes); };
}

clsSocketClient::~clsSocketClient() {
    m_notifier.reset();
    if (sckClient) {
        sckClient->Events() = {};
        sckClient->SetHostPump({});
    }
}

QString clsSocketClient::LocalIP() const {
    return QString::fromStdString(sckClient->LocalIP());
}
QString clsSocketClient::RemoteHost() const {
    return QString::fromStdString(sckClient->RemoteHost());
}
void clsSocketClient::SetRemoteHost(const QString& host) {
    sckClient->SetRemoteHost(host.toStdString());
}
QString clsSocketClient::RemotePort() const {
    return QString::number(sckClient->RemotePort());
}

void clsSocketClient::SetRemotePort(const QString& port) {
    bool ok = false;
    const int value = port.trimmed().toInt(&ok);
    if (!ok) throw ServiceError(13, QStringLiteral("Type mismatch"));
    sckClient->SetRemotePort(value);
}

void clsSocketClient::PumpEvents() {
    QCoreApplication::processEvents();
    sckClient->DoEvents();
}

QString clsSocketClient::SendRequest(const QString& request) {
    if (sckClient->State() != tethra::sckClosed) sckClient->Disconnect();
    sckClient->Connect();
    double start = Seconds();
    for (;;) {
        if (sckClient->State() == tethra::sckConnected) {
            ResponseText.clear();
            ResponseOk = ResponseFailed = false;
            tethra::Variant data(
                (QStringLiteral("<Request>") + request + QStringLiteral("</Request>"))
                    .toLatin1()
                    .toStdString());
            sckClient->SendData(data);
            WaitForResponse(5);
            return ResponseText;
        }
        PumpEvents();
        if (Seconds() - start > 2) break;
        PumpEvents();
    }
    return QStringLiteral("Connection Failed");
}

bool clsSocketClient::WaitForResponse(float seconds) {
    const double start = Seconds();
    for (;;) {
        PumpEvents();
        if (Seconds() - start > seconds) return true;
        if (ResponseOk) return false;
        if (ResponseFailed) return true;
    }
}

void clsSocketClient::sckClient_DataArrival(int) {
    // Errors here are the library's to swallow: the flags then stay unset.
    try {
        tethra::Variant data{std::string()};  // read into a text: every byte that waits
        sckClient->GetData(data);
        sckClient->Disconnect();
        QByteArray bytes;
        if (data.Is<std::string>()) bytes = QByteArray::fromStdString(data.As<std::string>());
        const Reply reply = ParseReply(bytes);
        if (reply.ok) {
            ResponseText = reply.text;
            ResponseOk = true;
        } else if (reply.failed) {
            if (!reply.text.isNull()) ResponseText = reply.text;
            ResponseFailed = true;
        }
    } catch (const std::exception&) {
    }
}

clsSocketClient::Reply clsSocketClient::ParseReply(const QByteArray& data) {
    Reply error;
    error.failed = true;
    error.text = QStringLiteral("ERROR");

    QXmlStreamReader xml(QString::fromLatin1(data));
    // No document type definition is ever read, so no entity can be loaded from outside.
    bool haveCode = false, haveDescription = false;
    QString code, description;
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("Response")) return error;
    while (xml.readNextStartElement()) {
        const QString name = xml.name().toString();
        const QString text = xml.readElementText(QXmlStreamReader::IncludeChildElements);
        if (name == QLatin1String("Code") && !haveCode) {
            haveCode = true;
            code = text;
        } else if (name == QLatin1String("Description") && !haveDescription) {
            haveDescription = true;
            description = text;
        }
    }
    // The whole document must be well formed.
    while (!xml.atEnd()) xml.readNext();
    if (xml.hasError() || !haveCode) return error;
    Reply reply;
    if (code == QLatin1String("0")) {
        if (!haveDescription) return error;
        reply.ok = true;
        reply.text = description;
        return reply;
    }
    reply.failed = true;  // another code: the text stays as it was
    return reply;
}

}  // namespace kestrins
