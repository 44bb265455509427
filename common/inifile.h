#pragma once
// Reader for kestrins.ini, a file a person writes with any editor:
//
//   - lines end at CR LF, LF or CR; a UTF-8 byte-order mark in front is skipped;
//   - a line is key=value; blanks around the key and around the value are dropped, and the
//     value is everything after the first "=" (it may hold "=" and "&" itself);
//   - keys compare without regard to case;
//   - empty lines, and lines whose first character other than a blank is '#' or ';', are
//     comments;
//   - a line without "=", a key the programs do not know, and a key given a second time are
//     ignored with a warning that names the line; the first line of a key is the one used.
//
// The parser is pure; ReadKestrinsIni reads the file of the home directory.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace kestrins {

// ---- The file format ------------------------------------------------------------------------

// One key=value line.
struct IniEntry {
    QString key;    // as written
    QString value;  // as written, without the blanks around it
    int line = 0;   // 1 for the first line of the file
};

// A line that was ignored, and why ("unknown key \"COMPrt\"").
struct IniWarning {
    int line = 0;
    QString text;
};

struct IniContent {
    std::vector<IniEntry> entries;  // the first line of each key, in the order of the file
    std::vector<IniWarning> warnings;
    // The entry of `key` (any case); nullptr when no line gives it.
    const IniEntry* Find(const QString& key) const;
};

// Reads the bytes of a file (UTF-8). With `knownKeys` given, every other key is reported as
// unknown and left out of the entries.
IniContent ParseIni(const QByteArray& content, const QStringList& knownKeys = {});

// The value of `key` in `content`, or `defaultValue` when no line gives it.
QString ReadIniValueFrom(const QByteArray& content, const QString& key,
                         const QString& defaultValue);

// As ReadIniValueFrom, on the file `fileName` of the home directory. std::nullopt when the file
// is missing or cannot be read, which callers must tell apart from a value.
std::optional<QString> ReadIniValue(const QString& fileName, const QString& key,
                                    const QString& defaultValue);

// ---- kestrins.ini -------------------------------------------------------------------------------

// A key of kestrins.ini and its default. A secret's value is never shown, only whether it is set.
struct IniKey {
    const char* name;
    const char* defaultValue;
    bool secret = false;
};

// Every key the programs read from kestrins.ini, in the order start-up reads them.
const std::vector<IniKey>& KestrinsIniKeys();

// kestrins.ini as the programs read it.
class KestrinsIni {
  public:
    KestrinsIni() = default;  // no file: every key has its default
    // Pure: `path` is only used to name the file in warnings.
    KestrinsIni(const QString& path, const QByteArray& content);

    const QString& Path() const { return m_path; }
    // The file's value of `key`, else its default.
    QString Value(const QString& key) const;
    // True when a line of the file gives `key`.
    bool IsSet(const QString& key) const;
    // One text per ignored line: "<path>:<line>: <why>".
    QStringList Warnings() const;

  private:
    QString m_path;
    IniContent m_content;
};

// kestrins.ini: the file named with -c, else the one in the home directory (ConfigFilePath).
// Raises ServiceError 53 when the file is missing and 75 when it cannot be read; both name the
// full path.
KestrinsIni ReadKestrinsIni();

// AckCodes: true for "sequence" (any case), which keeps the counter; false for "random".
bool SequentialAckCodes(const QString& value);
// AckCodeDigits: how many digits a random response code has.
inline constexpr int kMinAckCodeDigits = 4;
inline constexpr int kMaxAckCodeDigits = 9;

// The message start-up fails with when `value` is not a valid value of `key` ("Invalid
// AlertServerPort in kestrins.ini"); nothing when it is valid or the key has no rule.
std::optional<QString> InvalidSettingMessage(const QString& key, const QString& value);

// SmtpStartTls: whether an smtp:// relay must switch to TLS (STARTTLS) before the message.
enum class SmtpStartTls { Required, Try, Off };
// The mode a value names (any case); nullopt for anything but required, try and off.
std::optional<SmtpStartTls> SmtpStartTlsFrom(const QString& value);
// The mode in effect for relay `url`: the one `value` names, else required, or try when the
// relay is a loopback address (localhost, 127.0.0.0/8, ::1). An smtps:// relay speaks TLS from
// its first byte whatever this says.
SmtpStartTls EffectiveSmtpStartTls(const QString& url, const QString& value);
QString SmtpStartTlsName(SmtpStartTls mode);
// Why the e-mail settings do not go together (SmtpUrl without SmtpFrom); nothing when they do.
std::optional<QString> SmtpSettingsProblem(const QString& url, const QString& from);

// The flow-control number of a Handshake value: 0 NONE, 1 XONXOFF, 2 RTS, 3 RTSXONXOFF (any
// case); -1 for any other value.
int HandshakeMode(const QString& value);

// Settings that may give one value per modem (COMPort, Handshake, SimPin): the values of a
// comma-separated list, each trimmed; a value without a comma is a list of one.
QStringList SettingValues(const QString& value);
// The value for modem `modem` (0 for the first): the one value that serves all, or the
// modem's own.
QString SettingValueFor(const QString& value, qsizetype modem);
// Why `key`'s list does not fit `modems` modems (neither one value nor one each); empty when
// it does.
QString SettingListMismatch(const QString& key, const QString& value, qsizetype modems);
// Why CallModems does not fit COMPort (it names a device COMPort does not list); empty when
// it fits.
QString CallModemsMismatch(const QString& callModems, const QString& comPort);
// Whether the modem COMPort names `device` may place calls: CallModems is empty (every
// modem) or lists it.
bool CallsAllowedOn(const QString& callModems, const QString& device);

}  // namespace kestrins
