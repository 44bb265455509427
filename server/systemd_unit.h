#pragma once
// Installing and removing the server as a systemd service.

#include <QString>

namespace kestrins {

inline constexpr const char* kServiceName = "KestrinServer";

// The directory that holds the unit: $KESTRINS_UNIT_DIR when set (tests), else
// /etc/systemd/system. Units written elsewhere than the system directory are only written,
// not enabled.
QString UnitDirectory();

// Both return an empty text on success, else why it failed.
QString InstallService(const QString& executable, const QString& home);
QString UninstallService();

}  // namespace kestrins
