#pragma once
// The home an end-to-end test runs the real kestrins-nt in: a kestrins.ini that points it at a
// free request port, a monitor port that nobody answers, the modem simulator's line inside
// the home and the home's store; group OPS with its members; and the two programs started
// there as children of the test.

#include <gtest/gtest.h>

#include <QStringList>

#include "child_process.h"
#include "datastore.h"
#include "loopback_client.h"
#include "temp_home.h"

#ifndef KESTRINS_NT_BIN
#error "KESTRINS_NT_BIN must name the server binary"
#endif
#ifndef KESTRINS_MODEMSIM
#error "KESTRINS_MODEMSIM must name the simulator binary"
#endif

namespace kestrins::test {

class ServerHome {
  public:
    // Writes kestrins.ini into `home`.
    explicit ServerHome(const TempHome& home)
        : m_home(home),
          m_port(FreePort()),
          m_statusPort(FreePort()),
          m_apiPort(FreePort()),
          m_link(home.File(QStringLiteral("modem"))) {
        m_home.WriteFile(
            QStringLiteral("kestrins.ini"),
            QStringLiteral("AlertMonitorPort=%1\r\nAlertServerPort=%2\r\nCOMPort=%3\r\n"
                           "Handshake=NONE\r\nStatusPort=%4\r\nApiPort=%5\r\n")
                    .arg(FreePort())
                    .arg(m_port)
                    .arg(m_link)
                    .arg(m_statusPort)
                    .arg(m_apiPort)
                    .toUtf8() +
                m_home.StoreIni());
    }

    quint16 Port() const { return m_port; }  // AlertServerPort
    quint16 StatusPort() const { return m_statusPort; }
    quint16 ApiPort() const { return m_apiPort; }   // the events API, plain HTTP
    const QString& Link() const { return m_link; }  // COMPort: the simulator's line

    // An "Alert" request for group OPS; the server's answer.
    QString Alert(const QString& message) const {
        return QString::fromUtf8(Exchange(m_port, AlertRequest(message)));
    }

    // The simulator showed exactly one SMS with `text` (to `number`, when given) within `ms`.
    static bool Sent(const Program& modem, const QString& text, int ms,
                     const QString& number = {}) {
        return WaitUntil(
            [&] {
                return modem.Count([&](const QString& line) {
                    return line.startsWith(QStringLiteral("SMS ") + number) &&
                           line.endsWith(QStringLiteral("..") + text);
                }) == 1;
            },
            ms);
    }

    // Group OPS with `numbers` at levels 1, 2, ..., written as the console would.
    ::testing::AssertionResult AddGroup(const QStringList& numbers) const {
        try {
            auto db = m_home.Open();
            db->ExecuteSql(QStringLiteral("insert into tbalertgrp (grp_code) values ('OPS')"));
            for (int level = 1; level <= numbers.size(); ++level)
                db->ExecuteSql(
                    QStringLiteral(
                        "insert into tbalertusr (grp_code,usr_lvl,usr_mobile) values ('OPS',?,?)"),
                    {level, numbers.at(level - 1)});
        } catch (const DataError& e) {
            return ::testing::AssertionFailure() << e.what();
        }
        return ::testing::AssertionSuccess();
    }

    // Starts the simulator behind Link(); done once it reported its line there.
    ::testing::AssertionResult StartModem(Program& modem, const QStringList& options = {}) const {
        modem.process.start(QStringLiteral(KESTRINS_MODEMSIM),
                            QStringList{QStringLiteral("--link"), m_link} + options);
        if (!WaitUntil([&] { return !modem.lines.isEmpty(); }, 10000))
            return ::testing::AssertionFailure() << "the simulator reported no line";
        if (modem.lines.first() != QStringLiteral("PTY ") + m_link)
            return ::testing::AssertionFailure()
                   << "the simulator said " << modem.lines.first().toStdString();
        return ::testing::AssertionSuccess();
    }

    // Starts kestrins-nt -debug in the home; its event log goes to the program's stderr.
    ::testing::AssertionResult StartServer(Program& server) const {
        server.process.setProcessEnvironment(HomeEnvironment(m_home.Path()));
        server.process.start(QStringLiteral(KESTRINS_NT_BIN), {QStringLiteral("-debug")});
        if (!server.process.waitForStarted(5000))
            return ::testing::AssertionFailure()
                   << "kestrins-nt did not start: " << server.process.errorString().toStdString();
        return ::testing::AssertionSuccess();
    }

  private:
    const TempHome& m_home;
    quint16 m_port;
    quint16 m_statusPort;
    quint16 m_apiPort;
    QString m_link;
};

}  // namespace kestrins::test
