#include "status_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "home.h"

namespace kestrins {

namespace {

constexpr qsizetype kShortestToken = 16;
constexpr qsizetype kLongestToken = 256;
constexpr int kTokenBytes = 16;  // 32 hexadecimal digits

bool Visible(char c) {
    return c > ' ' && c < 0x7f;
}

// Writes `token` into a new file `path` (0640), failing when the file exists: 0, or the errno.
int WriteNewToken(const QString& path, const QByteArray& token) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0) return errno;
    // The umask may have taken the group's read away; the mode is meant as it stands.
    const QByteArray line = token + '\n';
    int error = 0;
    if (::fchmod(fd, 0640) != 0 ||
        ::write(fd, line.constData(), size_t(line.size())) != ssize_t(line.size()) ||
        ::fsync(fd) != 0)
        error = errno ? errno : EIO;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) ::unlink(name.constData());
    return error;
}

}  // namespace

StatusToken ReadStatusToken(const QString& path) {
    StatusToken result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.error = QStringLiteral("Cannot read %1: %2").arg(path, file.errorString());
        return result;
    }
    // Anything longer than a token is not one; the rest is not read.
    const QByteArray token = file.read(kLongestToken + 64).trimmed();
    if (token.isEmpty()) {
        result.error = QStringLiteral("%1 is empty").arg(path);
        return result;
    }
    const bool visible = std::all_of(token.begin(), token.end(), Visible);
    if (!visible || token.size() < kShortestToken || token.size() > kLongestToken) {
        result.error =
            QStringLiteral("%1 does not hold a token (%2 to %3 visible characters on one line)")
                .arg(path)
                .arg(kShortestToken)
                .arg(kLongestToken);
        return result;
    }
    result.token = token;
    return result;
}

StatusToken EnsureStatusToken(const QString& path) {
    const QFileInfo info(path);
    if (info.exists() && info.size() > 0) return ReadStatusToken(path);
    // An empty file is what a write cut short leaves; it is replaced.
    if (info.exists() && !QFile::remove(path)) {
        StatusToken result;
        result.error = QStringLiteral("Cannot replace the empty %1").arg(path);
        return result;
    }
    const QByteArray token = RandomHexToken(kTokenBytes);
    StatusToken result;
    if (const int error = WriteNewToken(path, token)) {
        // Another process may have made it in the meantime: its token holds.
        if (error == EEXIST) return ReadStatusToken(path);
        result.error = QStringLiteral("Cannot write %1: %2")
                           .arg(path, QString::fromLocal8Bit(std::strerror(error)));
        return result;
    }
    result.token = token;
    result.created = true;
    return result;
}

QString StatusTokenPath() {
    return HomePath(QLatin1String(kStatusTokenFile));
}

}  // namespace kestrins
