// The outgoing message dispatcher.
#include "datastore.h"
#include "server.h"

namespace kestrins {

void KestrinServer::DispatchStep() {}

void KestrinServer::ResetQueueStatus() {
    ExecuteSql(QStringLiteral("update tboutqueue set status='P'"));
}

}  // namespace kestrins
