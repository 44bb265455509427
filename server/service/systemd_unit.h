#pragma once
// Installing and removing the server as a systemd service.

#include <QString>
#include <optional>

namespace kestrins {

inline constexpr const char* kServiceName = "KestrinServer";

// The directory that holds the unit: $KESTRINS_UNIT_DIR when set (tests), else
// /etc/systemd/system. Units written elsewhere than the system directory are only written,
// not enabled.
QString UnitDirectory();

// The unit's template (packaging/kestrinserver.service.in, built in): the Debian package and
// -install both fill it in.
extern const char* const kUnitTemplate;

// The unit for `executable` (with "-c configFile" when one is given) running in `home` as
// `user`.
QString ServiceUnitText(const QString& executable, const QString& configFile, const QString& home,
                        const QString& user);

// Why the service, hardened as the unit says, could not use `path` (its program, its home or
// its configuration file); nothing when it can. Home directories and temporary directories are
// hidden from it (ProtectHome, PrivateTmp).
std::optional<QString> UnreachableByService(const QString& path);

// Both return nothing on success, else why it failed. The service runs as the owner of
// the home directory, who made its files with -initdb. Installing into the system's unit
// directory refuses paths that UnreachableByService names.
std::optional<QString> InstallService(const QString& executable, const QString& home,
                                      const QString& configFile = {});
std::optional<QString> UninstallService();

}  // namespace kestrins
