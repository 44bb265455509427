// The status endpoint's token file: made once with its mode, kept afterwards, and a file that
// holds no token is said to be one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QTemporaryDir>

#include "status_token.h"

namespace kestrins {
namespace {

void Write(const QString& path, const QByteArray& content) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

TEST(StatusToken, IsMadeOnceAsThirtyTwoHexDigitsForTheOwnerAndTheGroup) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("status.token"));
    const mode_t before = ::umask(077);  // a service's usual umask takes the group's read away
    const StatusToken made = EnsureStatusToken(path);
    ::umask(before);
    ASSERT_TRUE(made.error.isEmpty()) << qPrintable(made.error);
    EXPECT_TRUE(made.created);
    EXPECT_EQ(made.token.size(), 32);
    EXPECT_EQ(QByteArray::fromHex(made.token).toHex(), made.token);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640U);

    // Made again, it is the same; another file gets another token.
    const StatusToken again = EnsureStatusToken(path);
    EXPECT_FALSE(again.created);
    EXPECT_EQ(again.token, made.token);
    EXPECT_NE(EnsureStatusToken(dir.filePath(QStringLiteral("other"))).token, made.token);
}

TEST(StatusToken, AFileThatHoldsNoTokenIsSaidToBeOneAndAnEmptyOneIsReplaced) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("status.token"));
    const struct {
        const char* name;
        QByteArray content;
        QByteArray token;   // what is read; "" for an error
        const char* error;  // a part of it
    } cases[] = {
        {"a token of one's own", "  kept-by-the-admin-0123456789\r\n",
         "kept-by-the-admin-0123456789", ""},
        {"too short", "0123456789abcde\n", "", "does not hold a token"},
        {"two words", "0123456789abcdef 0123456789abcdef\n", "", "does not hold a token"},
        {"a control character", "0123456789abcdef\x01", "", "does not hold a token"},
        {"too long", QByteArray(257, 'a'), "", "does not hold a token"},
        {"only blanks", " \n", "", "is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(path, c.content);
        const StatusToken read = ReadStatusToken(path);
        EXPECT_EQ(read.token, c.token);
        EXPECT_TRUE(read.error.contains(QLatin1String(c.error))) << qPrintable(read.error);
        // Start-up keeps what is there and makes nothing in its place.
        EXPECT_EQ(EnsureStatusToken(path).token, c.token);
    }
    EXPECT_TRUE(ReadStatusToken(dir.filePath(QStringLiteral("none")))
                    .error.contains(QStringLiteral("Cannot read")));

    // An empty file, which a write cut short leaves, gets a token.
    Write(path, "");
    const StatusToken remade = EnsureStatusToken(path);
    EXPECT_TRUE(remade.created);
    EXPECT_EQ(ReadStatusToken(path).token, remade.token);
}

TEST(StatusToken, OnlyTheWholeTokenIsTheSame) {
    const QByteArray token = "0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(SameSecret(token, token));
    for (const QByteArray& other : {QByteArray(), token.left(31), token + 'f', token.toUpper(),
                                    QByteArray("1") + token.mid(1), token.left(31) + '\0'})
        EXPECT_FALSE(SameSecret(other, token)) << other.constData();
}

}  // namespace
}  // namespace kestrins
