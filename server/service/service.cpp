// Service start and stop: the start-up sequence and the stop sequence.
#include "datastore.h"
#include "email_channel.h"
#include "eventlog.h"
#include "inifile.h"
#include "server.h"
#include "service_error.h"

namespace kestrins {

namespace {

// A start-up step failed with a message for the event log.
struct StartFailure {
    QString message;
};

// The value start-up uses for `key`; a value that breaks its rule fails start-up with the
// rule's message.
QString Setting(const KestrinsIni& ini, const char* key) {
    const QString value = ini.Value(QLatin1String(key));
    if (const auto invalid = InvalidSettingMessage(QLatin1String(key), value))
        throw StartFailure{*invalid};
    return value;
}

// A port setting that passed its rule: a whole number from 1 to 65535.
quint16 PortSetting(const KestrinsIni& ini, const char* key) {
    return quint16(Setting(ini, key).toDouble());
}

}  // namespace

KestrinServer::KestrinServer(QObject* parent) : QObject(parent), m_requests(*this) {
    timAlert.setInterval(1000);
    timArchive.setInterval(1000);
    connect(&timAlert, &QTimer::timeout, this, &KestrinServer::timAlert_Timer);
    connect(&timArchive, &QTimer::timeout, this, &KestrinServer::timArchive_Timer);
}

KestrinServer::~KestrinServer() = default;

bool KestrinServer::NTService1_Start() {
    try {
        const KestrinsIni ini = ReadKestrinsIni();
        // Lines that were ignored do not stop the service; the others still count.
        for (const QString& warning : ini.Warnings()) LogEvent(LogLevel::Warning, warning);

        // data.mdb serves one server: a second one stops here, before it compacts the file
        // under the first. (A DataStore setting that is not valid is said by the steps below.)
        std::optional<StoreOptions> where;
        try {
            where = ConfiguredStoreOptions();
        } catch (const DataError&) {
        }
        if (where && !IsServerStore(*where)) {
            if (const auto refused = LockDataFile(where->path)) throw StartFailure{*refused};
        }

        const quint16 monitorPort = PortSetting(ini, "AlertMonitorPort");
        if (!CheckMonitorAndCompact(monitorPort))
            throw StartFailure{QStringLiteral("Unable to compress database")};

        const quint16 serverPort = PortSetting(ini, "AlertServerPort");
        LastConnectionSlot = 0;
        Settings.connectionsPerClient = Setting(ini, "MaxConnectionsPerClient").toInt();
        StartListener(serverPort);
        StartStatusEndpoint(Setting(ini, "StatusAddress"),
                            quint16(Setting(ini, "StatusPort").toDouble()),
                            Setting(ini, "StatusHostNames"));

        // COMPort may list several modems; Handshake and SimPin then give one value for all
        // or one for each. The first modem is the server's own.
        const QStringList devices = SettingValues(Setting(ini, "COMPort"));
        const QString handshakes = Setting(ini, "Handshake");
        const QString pins = Setting(ini, "SimPin");
        for (const auto& [key, value] : {std::pair{"Handshake", handshakes}, {"SimPin", pins}}) {
            const QString mismatch = SettingListMismatch(QLatin1String(key), value, devices.size());
            if (!mismatch.isEmpty()) throw StartFailure{mismatch};
        }
        HandshakeSetting = QString::number(HandshakeMode(SettingValueFor(handshakes, 0)));
        Settings.ackFromAnySender = Setting(ini, "AckFromAnySender") == QLatin1String("1");
        Settings.countryCode = Setting(ini, "CountryCode");
        Settings.maxParts = Setting(ini, "MaxParts").toInt();
        Settings.fallbackEmail = Setting(ini, "FallbackEmail").trimmed() == QLatin1String("1");
        Settings.fallbackAfterMinutes = Setting(ini, "FallbackAfterMinutes").toInt();
        Settings.modem.simPin = SettingValueFor(pins, 0);
        Settings.modem.smsCentre = Setting(ini, "SmsCentre");
        Settings.modem.deliveryReports = Setting(ini, "DeliveryReports") == QLatin1String("1");
        Settings.call.ringSeconds = Setting(ini, "CallRingSeconds").toInt();
        Settings.call.answerSeconds = Setting(ini, "CallAnswerSeconds").toInt();
        Settings.call.tones = Setting(ini, "CallTones") == QLatin1String("1");
        Settings.callModems = Setting(ini, "CallModems");
        if (const QString mismatch =
                CallModemsMismatch(Settings.callModems, Setting(ini, "COMPort"));
            !mismatch.isEmpty())
            throw StartFailure{mismatch};
        ResponseCodeRule codes;
        codes.sequence = SequentialAckCodes(Setting(ini, "AckCodes"));
        codes.digits = int(Setting(ini, "AckCodeDigits").toDouble());
        m_store.SetResponseCodeRule(codes);
        const QString claimSeconds = Setting(ini, "ClaimSeconds");
        // E-mail only with a relay; SmtpFrom is then required.
        SmtpRelay relay;
        relay.url = Setting(ini, "SmtpUrl").trimmed();
        const QString mailFrom = Setting(ini, "SmtpFrom").trimmed();
        if (const auto problem = SmtpSettingsProblem(relay.url, mailFrom))
            throw StartFailure{*problem};
        relay.user = Setting(ini, "SmtpUser");
        relay.password = Setting(ini, "SmtpPassword");
        relay.startTls = EffectiveSmtpStartTls(relay.url, Setting(ini, "SmtpStartTls"));

        try {
            OpenDataStore();
            // The servers of one database share its times and its claims: one whose zone or
            // clock is not the database's would shift, escalate and take over too soon or late.
            if (const std::optional<QString> differs = Store().TimeDisagreement())
                throw ServiceError(3049, *differs);
            JoinServers(claimSeconds);
            ResetQueueStatus();
            ResponseTime = ReadResponseTime();
        } catch (const DataError& e) {
            // A store that cannot be opened names itself; a statement that failed is told on
            // which database.
            if (e.Number() != kStatementFailed || !DataStoreIsOpen())
                throw ServiceError(e.Number(), e.Description());
            throw ServiceError(
                e.Number(), e.Description() + QStringLiteral(" (database %1)").arg(Store().Path()));
        } catch (const ServiceError& e) {
            // A statement failed: say on which database.
            throw ServiceError(
                e.Number(), e.Description() + QStringLiteral(" (database %1)").arg(Store().Path()));
        }

        if (const std::optional<QString> failure = StartApiEndpoint(
                Setting(ini, "ApiAddress"), quint16(Setting(ini, "ApiPort").toDouble()),
                Setting(ini, "ApiCertificate"), Setting(ini, "ApiPrivateKey")))
            throw StartFailure{*failure};

        // The modems are not needed to start: one that is away is waited for, and opened by
        // its worker's initialisation once it is found.
        ComPortSetting = devices.join(QLatin1Char(','));
        ModemState = kModemInitialise;
        StartModems(devices, handshakes, pins);
        if (!relay.url.isEmpty()) StartEmail(relay, mailFrom);
        m_emailChannel = !relay.url.isEmpty();
        // People's rules reach them through the channels there are.
        m_store.SetChannels(m_callChannel, m_emailChannel);
        timAlert.start();
        timArchive.start();
        QStringList modems;
        for (const auto& worker : m_channels.Workers())
            if (worker->Kind() == kSmsChannel) modems << worker->Name();
        LogEvent(
            LogLevel::Notice,
            QStringLiteral("Start-up complete: listening on port %1, database %2, modem "
                           "device%3 %4%5")
                .arg(ListenerPort())
                .arg(Store().Path(), modems.size() > 1 ? QStringLiteral("s") : QString(),
                     modems.join(QStringLiteral(", ")),
                     relay.url.isEmpty() ? QString()
                                         : QStringLiteral(", e-mail through %1 (STARTTLS %2)")
                                               .arg(relay.url, SmtpStartTlsName(relay.startTls))));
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
    // Each channel's wait ends within moments of its stop flag; its thread is joined here,
    // before the database is released.
    StopChannels();
    FinishStop();
}

void KestrinServer::FinishStop() {
    m_status.Stop();
    m_api.Stop();
    // Ends the session that holds the lead: another server takes it over at once. The others
    // stop counting this one.
    m_leadStore.reset();
    m_leader = false;
    try {
        if (m_leadOptions && DataStoreIsOpen()) m_store.LeaveServers();
    } catch (...) {
        LogCaughtFailure();
    }
    try {
        CloseDataStore();
    } catch (...) {
        LogCaughtFailure();
    }
}

}  // namespace kestrins
