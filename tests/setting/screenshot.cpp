// Draws the console's main window, filled with a few sample groups and alerts, into PNG files
// for the documentation:
//   xvfb-run -a setting_screenshot docs/setting-main-window.png docs/setting-alerts.png
// The first shows the alert groups, the second (optional) the Alerts view with the levels of
// the waiting alert. A stand-in status endpoint answers "ok" for the status bar.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>

#include "canned_endpoint.h"
#include "datastore.h"
#include "frmsetting.h"
#include "sample_alerts.h"

using namespace kestrins;

namespace {

bool Save(QWidget& window, const char* file) {
    // The status line comes from the endpoint a moment after the window opens.
    QElapsedTimer timer;
    timer.start();
    auto* server = window.findChild<QLabel*>(QStringLiteral("lblServer"));
    while (server && server->text() != QLatin1String("Server: ok") && timer.elapsed() < 3000)
        QTest::qWait(20);
    QApplication::processEvents();
    if (window.grab().save(QString::fromLocal8Bit(file), "PNG")) return true;
    std::fprintf(stderr, "Cannot write %s\n", file);
    return false;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "Usage: setting_screenshot MAIN.png [ALERTS.png]\n");
        return 2;
    }
    QApplication app(argc, argv);
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/kestrins-XXXXXX"));
    setenv("KESTRINS_HOME", home.path().toLocal8Bit().constData(), 1);
    test::CannedEndpoint endpoint;
    endpoint.Answer(200, R"({"status": "ok", "reasons": []})");
    {
        QFile ini(home.filePath(QStringLiteral("kestrins.ini")));
        if (!ini.open(QIODevice::WriteOnly)) return 1;
        ini.write("StatusPort=" + QByteArray::number(endpoint.Port()) + "\n");
    }
    {
        StoreOptions options;
        options.path = home.filePath(QStringLiteral("data.mdb"));
        options.create = true;
        auto store = DataStore::Open(options);
        const char* const sample[] = {
            "insert into tbalertgrp (grp_code, grp_desc) values ('BoilerHouse', 'Boiler pressure "
            "and flame failure')",
            "insert into tbalertgrp (grp_code, grp_desc) values ('ColdStore', 'Freezer temperature "
            "above -18 C')",
            "insert into tbalertgrp (grp_code, grp_desc) values ('OPS', 'Database and network "
            "operations')",
            "insert into tbalertgrp (grp_code, grp_desc) values ('Security', 'Perimeter doors "
            "after hours')",
            "update tbalertgrp set grp_rsp_time=5, grp_repeat=2, grp_confirm=1 "
            "where grp_code='BoilerHouse'",
            "update tbalertgrp set grp_repeat=1, grp_notify_resolve=1 where grp_code='OPS'",
            "insert into tbalertusr (grp_code, usr_lvl, usr_mobile, usr_name) values "
            "('BoilerHouse', 1, '+447700900101', 'Duty engineer'),"
            "('BoilerHouse', 2, '+447700900102', 'Plant manager'),"
            "('BoilerHouse', 3, '+447700900177', null)",
            "insert into tbipallowed values (192, 168, 1, 20)",
        };
        for (const char* sql : sample) store->ExecuteSql(QString::fromLatin1(sql));
        for (const char* sql : test::kSampleAlerts) store->ExecuteSql(QString::fromLatin1(sql));
    }
    frmSetting window;
    window.Load();
    window.show();
    if (!Save(window, argv[1])) return 1;
    if (argc == 3) {
        auto* tree = window.findChild<QTreeWidget*>(QStringLiteral("trvMain"));
        tree->setCurrentItem(tree->topLevelItem(3));
        auto* alerts = window.findChild<QTreeWidget*>(QStringLiteral("lsvAlerts"));
        alerts->setCurrentItem(alerts->topLevelItem(0));
        if (!Save(window, argv[2])) return 1;
    }
    return 0;
}
