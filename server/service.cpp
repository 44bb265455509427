// Service start and stop: the start-up sequence, the stop sequence and the response time.
#include "datastore.h"
#include "eventlog.h"
#include "inifile.h"
#include "server.h"
#include "service_error.h"

namespace kestrins {

namespace {

const QString kIniFile = QStringLiteral("kestrins.ini");

// A start-up step failed with a message for the event log.
struct StartFailure {
    QString message;
};

bool IsNumeric(const QString& text) {
    bool ok = false;
    text.trimmed().toDouble(&ok);
    return ok;
}

QString ReadSetting(const QString& key, const QString& defaultValue) {
    const auto value = ReadIniValue(kIniFile, key, defaultValue);
    if (!value) throw ServiceError(53, QStringLiteral("File not found: ") + kIniFile);
    return *value;
}

QString ReadPortSetting(const QString& key, const QString& defaultValue) {
    const QString value = ReadSetting(key, defaultValue);
    if (!IsNumeric(value))
        throw StartFailure{QStringLiteral("Invalid ") + key + QStringLiteral(" in ") + kIniFile};
    return value;
}

// A port number as the service reads it: a whole number that a TCP port can take.
quint16 ToPort(const QString& text, const QString& key) {
    const double n = text.trimmed().toDouble();
    if (n < 0 || n > 65535 || n != double(qint64(n)))
        throw ServiceError(380, QStringLiteral("Invalid property value: %1 %2").arg(key, text));
    return quint16(n);
}

}  // namespace

KestrinServer::KestrinServer(QObject* parent) : QObject(parent), m_modem(*this), m_requests(*this) {
    timAlert.setInterval(1000);
    timArchive.setInterval(1000);
    connect(&timAlert, &QTimer::timeout, this, &KestrinServer::timAlert_Timer);
    connect(&timArchive, &QTimer::timeout, this, &KestrinServer::timArchive_Timer);
}

KestrinServer::~KestrinServer() = default;

bool KestrinServer::NTService1_Start() {
    try {
        const QString monitorPort =
            ReadPortSetting(QStringLiteral("AlertMonitorPort"), QStringLiteral("8070"));
        if (!CheckMonitorAndCompact(ToPort(monitorPort, QStringLiteral("AlertMonitorPort"))))
            throw StartFailure{QStringLiteral("Unable to compress database")};

        const QString serverPort =
            ReadPortSetting(QStringLiteral("AlertServerPort"), QStringLiteral("8071"));
        LastConnectionSlot = 0;
        StartListener(ToPort(serverPort, QStringLiteral("AlertServerPort")));

        ComPortSetting = ReadSetting(QStringLiteral("COMPort"), QStringLiteral("1")).trimmed();
        // A number names /dev/ttyS(n-1); an absolute device path is taken as it stands.
        if (!IsNumeric(ComPortSetting) && !ComPortSetting.startsWith(QLatin1Char('/')))
            throw StartFailure{QStringLiteral("Invalid COMPort in ") + kIniFile};

        HandshakeSetting = ReadSetting(QStringLiteral("Handshake"), QStringLiteral("RTS"));
        static const char* const kModes[] = {"NONE", "XONXOFF", "RTS", "RTSXONXOFF"};
        const QString mode = HandshakeSetting.trimmed().toUpper();
        QString number;
        for (int i = 0; i < 4; ++i)
            if (mode == QLatin1String(kModes[i])) number = QString::number(i);
        if (number.isEmpty())
            throw StartFailure{QStringLiteral("Invalid Handshake in ") + kIniFile +
                               QStringLiteral("\r\nValid Values: None, XonXoff, RTS, RTSXonXoff")};
        HandshakeSetting = number;
        Settings.ackFromAnySender =
            ReadSetting(QStringLiteral("AckFromAnySender"), QStringLiteral("0")).trimmed() ==
            QLatin1String("1");

        try {
            OpenDataStore();
        } catch (const DataStoreError& e) {
            throw ServiceError(e.Number(), QString::fromStdString(e.what()));
        }
        ResetQueueStatus();
        ResponseTime = ReadResponseTime();

        OpenSerialPort();
        ModemState = kModemInitialise;
        timAlert.start();
        timArchive.start();
        return true;
    } catch (const StartFailure& f) {
        LogServiceEvent(f.message);
    } catch (...) {
        LogCaughtFailure();
    }
    return false;
}

void KestrinServer::NTService1_Stop() {
    m_stopping = true;
    timAlert.stop();
    timArchive.stop();
    // Closing the line ends a modem wait that is in progress; the tick that waited then
    // returns, and FinishStop runs when it has.
    CloseSerialPort();
    if (!m_inAlertTick) FinishStop();
}

void KestrinServer::FinishStop() {
    try {
        CloseDataStore();
    } catch (...) {
        LogCaughtFailure();
    }
}


}  // namespace kestrins
