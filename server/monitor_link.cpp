// The monitor link: the start-up question to the monitoring program.
#include <tethra/Winsock.h>

#include "eventlog.h"
#include "server.h"
#include "service_error.h"
#include "socket_client.h"

namespace kestrins {

QString KestrinServer::AskMonitorDbState(quint16 port) {
    try {
        clsSocketClient client;
        client.SetRemoteHost(client.LocalIP());
        client.SetRemotePort(QString::number(port));
        return client.SendRequest(QStringLiteral("DBState"));
    } catch (const tethra::WinsockError& e) {
        throw ServiceError(e.Number, QString::fromStdString(e.Description));
    }
}

bool KestrinServer::CheckMonitorAndCompact(quint16 port) {
    // A compaction cut short leaves only data-backup.mdb: put it back before anything else.
    RestoreDataStoreFromBackup();
    const QString state = AskMonitorDbState(port);
    if (state == QLatin1String("Connection Failed") || state == QLatin1String("Closed"))
        return CompactDataStore();
    return true;
}

}  // namespace kestrins
