// The escalation engine: the one-second alert tick.
#include "server.h"

namespace kestrins {

void KestrinServer::timAlert_Timer() {}

}  // namespace kestrins
