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

// The user the unit runs as: `named` (the -user option) when given, else the owner of the
// home directory, who made its files with -initdb. Root only when asked for by name: a
// root-owned home gives why not, and how to ask. Nothing, with the reason, when the user is
// unknown.
struct ServiceUser {
    QString name;
    QString refusal;  // empty when `name` may be used
};
ServiceUser ChooseServiceUser(const QString& home, const QString& named);

// Both return nothing on success, else why it failed. The service runs as ChooseServiceUser
// says. Installing into the system's unit directory refuses paths that UnreachableByService
// names.
std::optional<QString> InstallService(const QString& executable, const QString& home,
                                      const QString& configFile = {}, const QString& user = {});
std::optional<QString> UninstallService();

}  // namespace kestrins
