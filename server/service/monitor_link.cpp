// The monitor link: the start-up question to the monitoring program.
#include <tethra/Winsock.h>

#include <QFileInfo>

#include "datastore.h"
#include "eventlog.h"
#include "home.h"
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
        throw ServiceError(e.Number, QStringLiteral("%1 (asking the monitoring program on "
                                                    "AlertMonitorPort %2)")
                                         .arg(QString::fromStdString(e.Description))
                                         .arg(port));
    }
}

bool KestrinServer::CheckMonitorAndCompact(quint16 port) {
    // A compaction cut short leaves only data-backup.mdb: put it back before anything else.
    RestoreDataStoreFromBackup();
    const QString state = AskMonitorDbState(port);
    if (state != QLatin1String("Connection Failed") && state != QLatin1String("Closed"))
        return true;
    if (CompactDataStore()) return true;
    // Compaction is maintenance: a database that could not be compacted (another program
    // holds it, say) is used as it is; CompactDataStore has said why. Start-up stops only when
    // the attempt left no data.mdb behind.
    return IsServerStore(ConfiguredStoreOptions()) ||
           QFileInfo::exists(HomePath(QStringLiteral("data.mdb")));
}

}  // namespace kestrins
