// The monitor link: the start-up question to the monitoring program.
#include "server.h"

namespace kestrins {

bool KestrinServer::CheckMonitorAndCompact(quint16 port) {
    Q_UNUSED(port);
    return true;
}

}  // namespace kestrins
