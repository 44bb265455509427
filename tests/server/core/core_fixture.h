#pragma once
// A server object on a fresh database in a throw-away home directory, with helpers to read
// tables and to set up groups. The program clock is put back after every test.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStringList>
#include <functional>

#include "clock.h"
#include "datastore.h"
#include "eventlog.h"
#include "server.h"
#include "temp_home.h"

namespace kestrins::test {

// Runs the event loop until `done` holds or `ms` milliseconds have passed.
inline bool WaitUntil(const std::function<bool()>& done, int ms = 5000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class CoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Clock::SetOffset(0);
        SetEventLogCapture(true);
        StoreOptions options;
        options.path = home.DbPath();
        OpenDataStore(options);
        home.WriteFile(QStringLiteral("kestrins.ini"),
                       "AlertServerPort=8071\r\nStatusPort=0\r\nApiPort=0\r\n");
        server = std::make_unique<KestrinServer>();
        server->ModemState = 4;
    }
    void TearDown() override {
        server.reset();
        CloseDataStore();
        Clock::SetOffset(0);
    }

    // The column "v" of the first row, as text ("" when there is no row).
    static QString Value(const QString& sql, const SqlParams& params = {}) {
        auto records = OpenRecords(sql, params);
        if (records->Eof()) return {};
        const QString text = records->Text(QStringLiteral("v"));
        records->Close();
        return text;
    }
    static int Count(const QString& table) {
        return Value(QStringLiteral("select count(*) as v from ") + table).toInt();
    }
    // Every row of a statement, columns joined by "|".
    static QStringList Rows(const QString& sql, const QStringList& columns,
                            const SqlParams& params = {}) {
        QStringList rows;
        auto records = OpenRecords(sql, params);
        for (; !records->Eof(); records->MoveNext()) {
            QStringList values;
            for (const QString& c : columns) values << records->Text(c);
            rows << values.join(QLatin1Char('|'));
        }
        records->Close();
        return rows;
    }
    static void AddMember(const QString& group, int level, const QString& mobile) {
        ExecuteSql(QStringLiteral("insert or ignore into tbalertgrp (grp_code) values (?)"),
                   {group});
        ASSERT_NO_THROW(ExecuteSql(
            QStringLiteral("insert into tbalertusr (grp_code,usr_lvl,usr_mobile) values (?,?,?)"),
            {group, level, mobile}));
    }
    static QByteArray AlertXml(const QString& group, const QString& message) {
        return (QStringLiteral("<Request><Command>Alert</Command><Group>") + group +
                QStringLiteral("</Group><Message>") + message +
                QStringLiteral("</Message></Request>"))
            .toUtf8();
    }
    QStringList JournalLines(const QString& name) const {
        QStringList lines;
        for (const QByteArray& line : home.ReadFile(name).split('\n'))
            if (!line.trimmed().isEmpty()) lines << QString::fromUtf8(line.trimmed());
        return lines;
    }

    TempHome home;
    std::unique_ptr<KestrinServer> server;
};

}  // namespace kestrins::test
