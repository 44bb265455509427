// Alert request protocol: the listener and its connection slots.
#include <QTcpServer>

#include "server.h"
#include "service_error.h"

namespace kestrins {

void KestrinServer::StartListener(quint16 port) {
    if (!m_listener) m_listener = new QTcpServer(this);
    if (!m_listener->listen(QHostAddress::AnyIPv4, port))
        throw ServiceError(10048, m_listener->errorString());
}

}  // namespace kestrins
