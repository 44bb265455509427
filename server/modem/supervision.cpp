// Modem initialisation and supervision.
#include "server.h"

namespace kestrins {

// Only reads ModemState and changes nothing: 4 answers true, every other value false.
bool KestrinServer::ModemSupervisionStep() { return ModemState == 4; }

void KestrinServer::ModemTick() { DispatchStep(); }

bool KestrinServer::SendModemCommand(const QString& command, float seconds) {
    Q_UNUSED(command);
    Q_UNUSED(seconds);
    return false;
}

}  // namespace kestrins
