// Draws the console's main window, filled with a few sample groups, into a PNG file for the
// documentation:  xvfb-run -a setting_screenshot docs/setting-main-window.png
#include <QApplication>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>

#include "datastore.h"
#include "frmsetting.h"

using namespace kestrins;

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: setting_screenshot OUTPUT.png\n");
        return 2;
    }
    QApplication app(argc, argv);
    QTemporaryDir home;
    setenv("KESTRINS_HOME", home.path().toLocal8Bit().constData(), 1);
    {
        StoreOptions options;
        options.path = home.filePath(QStringLiteral("data.mdb"));
        options.create = true;
        auto store = DataStore::Open(options);
        const char* const sample[] = {
            "insert into tbalertgrp values ('BoilerHouse', 'Boiler pressure and flame failure')",
            "insert into tbalertgrp values ('ColdStore', 'Freezer temperature above -18 C')",
            "insert into tbalertgrp values ('ServerRoom', 'UPS on battery, air conditioning')",
            "insert into tbalertgrp values ('Security', 'Perimeter doors after hours')",
            "insert into tbalertusr (grp_code, usr_lvl, usr_mobile) values ('BoilerHouse', 1, "
            "'+447700900101')",
            "insert into tbalertusr (grp_code, usr_lvl, usr_mobile) values ('BoilerHouse', 2, "
            "'+447700900102')",
            "insert into tbalertusr (grp_code, usr_lvl, usr_mobile) values ('BoilerHouse', 3, "
            "'+447700900177')",
            "insert into tbipallowed values (192, 168, 1, 20)",
        };
        for (const char* sql : sample) store->ExecuteSql(QString::fromLatin1(sql));
    }
    frmSetting window;
    window.Load();
    window.show();
    QApplication::processEvents();
    const bool saved = window.grab().save(QString::fromLocal8Bit(argv[1]), "PNG");
    if (!saved) std::fprintf(stderr, "Cannot write %s\n", argv[1]);
    return saved ? 0 : 1;
}
