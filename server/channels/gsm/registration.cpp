#include "registration.h"

namespace kestrins {

namespace {

struct Registration {
    int stat;
    const char* word;
    const char* sentence;
};

// The stats of 3GPP TS 27.007 (+CREG); 4 (unknown) and anything else read as kUnknown.
constexpr Registration kRegistrations[] = {
    {0, "not registered", "not registered"},     {1, "home", "registered (home network)"},
    {2, "searching", "searching for a network"}, {3, "denied", "registration denied"},
    {5, "roaming", "registered (roaming)"},
};
constexpr Registration kUnknown = {-1, "unknown", "registration unknown"};

const Registration& Find(int stat) {
    for (const Registration& known : kRegistrations)
        if (known.stat == stat) return known;
    return kUnknown;
}

}  // namespace

bool IsRegistered(int stat) {
    return stat == 1 || stat == 5;
}

QString RegistrationWord(int stat) {
    return QString::fromLatin1(Find(stat).word);
}

QString RegistrationSentence(int stat) {
    return QString::fromLatin1(Find(stat).sentence);
}

}  // namespace kestrins
