// The request handler: raw bytes from a client in, the response out, on a database of its
// own with one group and two members. Whatever arrives, the answer is one Response envelope
// with code 0 or -1, and an alert either is written whole or not at all.
//
// Each input runs inside a transaction that is rolled back afterwards, so that every input
// meets the same database and the file does not grow over a long run.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "datastore.h"
#include "eventlog.h"
#include "server.h"

namespace {

struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<kestrins::KestrinServer> server;

    Fixture() {
        using namespace kestrins;
        if (!dir.isValid()) std::abort();
        StoreOptions options;
        options.path = dir.filePath(QStringLiteral("data.mdb"));
        options.create = true;
        // A statement that fails raises DataError, which nothing catches: the run ends.
        OpenDataStore(options);
        ExecuteSql(QStringLiteral("insert into tbalertgrp (grp_code) values ('OPS')"));
        ExecuteSql(
            QStringLiteral("insert into tbalertusr (grp_code,usr_lvl,usr_mobile) values "
                           "('OPS',1,'+447700900123')"));
        ExecuteSql(
            QStringLiteral("insert into tbalertusr (grp_code,usr_lvl,usr_mobile) values "
                           "('OPS',2,'07700 900456')"));
        server = std::make_unique<KestrinServer>();
        server->ModemState = 4;
    }
};

qint64 Count(const char* table) {
    auto records =
        kestrins::OpenRecords(QStringLiteral("select count(*) as n from ") + QLatin1String(table));
    if (records->Eof()) std::abort();
    return records->Field(QStringLiteral("n")).toLongLong();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrins;
    static Fixture fixture;

    BeginTrans();
    const QByteArray request(reinterpret_cast<const char*>(data), qsizetype(size));
    const QByteArray response = fixture.server->AnswerRequest(request);

    const bool ok = response.contains("<Code>0</Code>");
    const bool failed = response.contains("<Code>-1</Code>");
    if (!response.startsWith("<Response>") || !response.endsWith("</Response>") || ok == failed)
        std::abort();
    // An alert answered OK left its four rows; anything else left none.
    const qint64 alerts = Count("tbalert");
    const bool statusAnswer = ok && response.contains("<Description>Waiting For Alert...");
    const qint64 expected = ok && !statusAnswer ? 1 : 0;
    if (alerts != expected || Count("tbalertlvl") != expected || Count("tbalertnew") != expected ||
        Count("tboutqueue") != expected)
        std::abort();
    Rollback();
    return 0;
}
