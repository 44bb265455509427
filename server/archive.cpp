// Archive and maintenance: the purge of old alerts and the compaction of the database.
#include "server.h"

namespace kestrins {

void KestrinServer::timArchive_Timer() {}

}  // namespace kestrins
