#pragma once
// The network registration a modem reports in +CREG (its stat), in the words the server uses:
// one short word for the status endpoint and a sentence for the log. One table serves both.

#include <QString>

namespace kestrins {

// Registered on the home network (1) or roaming (5): messages can be sent.
bool IsRegistered(int stat);

// The stat in one word, as /health shows it: "home", "roaming", "searching", "denied",
// "not registered", or "unknown" (also for -1, not read yet).
QString RegistrationWord(int stat);

// The stat as the log says it: "registered (home network)", "searching for a network", ...
QString RegistrationSentence(int stat);

}  // namespace kestrins
