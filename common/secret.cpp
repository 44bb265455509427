#include "secret.h"

#include <QRandomGenerator>
#include <vector>

namespace kestrins {

QByteArray RandomHexToken(int bytes) {
    std::vector<quint32> words(size_t((bytes + 3) / 4));
    QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
    return QByteArray(reinterpret_cast<const char*>(words.data()), bytes).toHex();
}

bool SameSecret(const QByteArray& given, const QByteArray& expected) {
    // Every byte of `expected` is looked at, whatever `given` holds.
    unsigned difference = given.size() != expected.size() ? 1U : 0U;
    for (qsizetype i = 0; i < expected.size(); ++i) {
        const unsigned char g = i < given.size() ? uchar(given[i]) : 0;
        difference |= g ^ uchar(expected[i]);
    }
    return difference == 0;
}

}  // namespace kestrins
