// counter_draw DB KIND COUNT: draws COUNT values of one counter and prints each on a line.
// DB: the database file, or a server's address (postgresql://host/db?user=...) with the
// password in $KESTRINS_DATASTORE_PASSWORD. KIND: msgcode, outcode, rsp_code.
// Used by the test of draws from two processes. A draw that fails ends it with status 1.
#include <QCoreApplication>
#include <cstdio>

#include "datastore.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 4) return 2;
    kestrins::StoreOptions options;
    options.path = QString::fromLocal8Bit(argv[1]);
    options.password = qEnvironmentVariable("KESTRINS_DATASTORE_PASSWORD");
    options.busyTimeoutMs = 10000;
    auto store = kestrins::DataStore::Open(options);
    const QByteArray kind = argv[2];
    const int count = atoi(argv[3]);
    for (int i = 0; i < count; ++i) {
        qint64 v = 0;
        try {
            if (kind == "msgcode") v = store->NextNumber(1);
            if (kind == "outcode") v = store->NextOutCode();
            if (kind == "rsp_code") v = store->NextResponseCode();
        } catch (const kestrins::DataError& e) {
            std::fprintf(stderr, "draw %d: %s\n", i + 1, e.what());
            return 1;
        }
        std::printf("%lld\n", static_cast<long long>(v));
    }
    return 0;
}
