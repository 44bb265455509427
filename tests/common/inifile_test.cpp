// The reader of kestrins.ini: the file format, the keys and defaults of kestrins.ini, and the
// rules its values must follow.
#include <gtest/gtest.h>

#include <algorithm>

#include "datastore.h"
#include "home.h"
#include "inifile.h"
#include "service_error.h"
#include "temp_home.h"

using namespace kestrins;

// Each row feeds one small file to ReadIniValueFrom and asks for one key. The word "default" is
// the fallback handed in below, so a row expecting it says that no line supplied the key.
// "COMPort=" followed by nothing gives an empty string instead: a key present without a value is
// not the same as an absent key.
TEST(ReadIniValue, ReadsLinesAsAnyEditorWritesThem) {
    const struct {
        const char* content;
        const char* key;
        const char* expected;
    } cases[] = {
        {"COMPORT=3\r\n", "COMPort", "3"},
        {"comport=3\r\n", " COMPORT ", "3"},
        {"Handshake=  rts  \r\n", "Handshake", "rts"},
        // Lines end at CR LF, LF or CR, mixed in one file.
        {"COMPort=4\nAlertServerPort=9\n", "AlertServerPort", "9"},
        {"COMPort=4\rAlertServerPort=9\r", "AlertServerPort", "9"},
        {"A=1\r\nB=2\nC=3\rD=4", "D", "4"},
        {"\r\n\r\nCOMPort=4", "COMPort", "4"},
        {"\n\n\nCOMPort=4\n", "COMPort", "4"},
        // Blanks and tabs around the key and the value.
        {" COMPort=3\r\n", "COMPort", "3"},
        {"AlertServerPort = 28171\n", "AlertServerPort", "28171"},
        {"\tCOMPort\t=\t/dev/ttyUSB0\t\n", "COMPort", "/dev/ttyUSB0"},
        // The value is the rest of the line, "=" and "&" included.
        {"Key=a=b\r\n", "Key", "a=b"},
        {"DataStorePassword=a&b\r\n", "DataStorePassword", "a&b"},
        {"COMPort=\n", "COMPort", ""},
        // The first line of a key is the one used.
        {"COMPort=1\r\nCOMPort=2\r\n", "COMPort", "1"},
        {"COMPort=1\ncomport=2\n", "COMPort", "1"},
        // Lines that give nothing.
        {"AlertServerPort\r\n", "AlertServerPort", "default"},
        {"# COMPort=1\n; COMPort=2\n  #COMPort=3\n", "COMPort", "default"},
        {"=3\n", "", "default"},
        {"\xEF\xBB\xBF"
         "COMPort=7\n",
         "COMPort", "7"},
        {"", "COMPort", "default"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadIniValueFrom(QByteArray(c.content), QString::fromLatin1(c.key),
                                   QStringLiteral("default")),
                  QString::fromUtf8(c.expected))
            << c.content;
    }
}

TEST(ParseIni, IgnoredLinesAreReportedWithTheirLineNumber) {
    // A key outside this list is reported as unknown. The match ignores case, so "comport" after
    // "COMPort" is reported as a repeat and not as unknown.
    const QStringList known = {QStringLiteral("COMPort"), QStringLiteral("AlertServerPort")};
    const struct {
        const char* content;
        // Line number and text of each warning, in file order; empty when the content is clean.
        std::vector<std::pair<int, const char*>> warnings;
    } cases[] = {
        {"COMPort=1\nAlertServerPort=8071\n", {}},
        {"# a comment\n\n   \n; another\n", {}},
        {"AlertServerPort=1\r\nCOMPort=1\r\nCOMPrt=1\r\n", {{3, "unknown key \"COMPrt\""}}},
        {"COMPort=1\nAlertServerPort\n", {{2, "line without \"=\", ignored"}}},
        {"COMPort=1\ncomport=2\n", {{2, "key \"comport\" given again, ignored: line 1 is used"}}},
        {" = 5\n", {{1, "line without a key, ignored"}}},
        // CR LF is one line end; LF CR are two.
        {"COMPort=1\r\nx\r\n", {{2, "line without \"=\", ignored"}}},
        {"COMPort=1\n\rx\n", {{3, "line without \"=\", ignored"}}},
        {"a\nb=1\nCOMPort=1\nCOMPORT=2\n",
         {{1, "line without \"=\", ignored"},
          {2, "unknown key \"b\""},
          {4, "key \"COMPORT\" given again, ignored: line 3 is used"}}},
    };
    for (const auto& c : cases) {
        const IniContent parsed = ParseIni(QByteArray(c.content), known);
        // Both sides are turned into pairs of number and QString: comparing the const char* of the
        // table directly would compare addresses, not text.
        std::vector<std::pair<int, QString>> warnings;
        for (const IniWarning& w : parsed.warnings) warnings.emplace_back(w.line, w.text);
        std::vector<std::pair<int, QString>> expected;
        for (const auto& [line, text] : c.warnings) expected.emplace_back(line, text);
        // The vectors must match in length and order, so a missing, extra or misplaced warning
        // fails the row.
        EXPECT_EQ(warnings, expected) << c.content;
    }
    // An unknown key gives no value, so a misspelt key never counts as another one.
    EXPECT_EQ(ParseIni("COMPrt=1\n", known).Find(QStringLiteral("COMPrt")), nullptr);
    EXPECT_EQ(ParseIni("AlertServerPort = 28171\n", known).entries.front().line, 1);
}

TEST(KestrinsIni, DefaultsWarningsAndTheFile) {
    // With no content at all, Value() answers with the default of the key, whatever the case the
    // key is written in.
    const KestrinsIni empty;
    EXPECT_EQ(empty.Value(QStringLiteral("AlertMonitorPort")), QStringLiteral("8070"));
    EXPECT_EQ(empty.Value(QStringLiteral("alertserverport")), QStringLiteral("8071"));
    EXPECT_EQ(empty.Value(QStringLiteral("COMPort")), QStringLiteral("1"));
    EXPECT_EQ(empty.Value(QStringLiteral("Handshake")), QStringLiteral("RTS"));
    EXPECT_EQ(empty.Value(QStringLiteral("MaxParts")), QStringLiteral("10"));
    // A null and an empty QString compare equal, so this accepts either as the default.
    EXPECT_EQ(empty.Value(QStringLiteral("CountryCode")), QString());
    // IsSet() tells whether the file gave the key, which the value alone cannot show: it is false
    // here, and true below for "DataStorePassword=" with nothing after the sign.
    EXPECT_FALSE(empty.IsSet(QStringLiteral("DataStorePassword")));

    // The content is passed in directly; the path shows up as the prefix of the warnings.
    const KestrinsIni ini(QStringLiteral("/srv/k/kestrins.ini"),
                          "AlertServerPort = 28171\nCOMPrt=1\nDataStorePassword=\n");
    EXPECT_EQ(ini.Value(QStringLiteral("AlertServerPort")), QStringLiteral("28171"));
    EXPECT_EQ(ini.Value(QStringLiteral("COMPort")), QStringLiteral("1"));
    EXPECT_TRUE(ini.IsSet(QStringLiteral("DataStorePassword")));
    EXPECT_EQ(ini.Warnings(),
              QStringList{QStringLiteral("/srv/k/kestrins.ini:2: unknown key \"COMPrt\"")});

    // The file of the home directory; a missing one names the full path it looked for.
    test::TempHome home;
    const QString path = home.File(QStringLiteral("kestrins.ini"));
    // A plain try block is used because number and description are checked too; returning without
    // an exception is reported as a failure by hand.
    try {
        ReadKestrinsIni();
        ADD_FAILURE() << "a missing kestrins.ini was read";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.Number(), 53);
        EXPECT_EQ(e.Description(), QStringLiteral("File not found: ") + path);
    }
    // Unlike ReadKestrinsIni, ReadIniValue does not throw for a missing file. It returns no value,
    // not the fallback "1", so a caller can tell a missing file from a missing key.
    EXPECT_FALSE(
        ReadIniValue(QStringLiteral("kestrins.ini"), QStringLiteral("COMPort"), QStringLiteral("1"))
            .has_value());
    // MaxParts=x is not a number, yet reading hands it back as it stands. Judging values is left
    // to InvalidSettingMessage.
    home.WriteFile(QStringLiteral("kestrins.ini"), "COMPort=/dev/ttyUSB0\nMaxParts=x\n");
    EXPECT_EQ(ReadKestrinsIni().Value(QStringLiteral("MaxParts")), QStringLiteral("x"));
    EXPECT_EQ(ReadKestrinsIni().Path(), path);
    // Blanks around the file name are dropped and the case of the key is ignored.
    EXPECT_EQ(ReadIniValue(QStringLiteral(" kestrins.ini "), QStringLiteral("comport"),
                           QStringLiteral("1")),
              QStringLiteral("/dev/ttyUSB0"));
}

// -c FILE: the server and the console read FILE, and a named file that is missing is an
// error for both, where a missing kestrins.ini of the home leaves the console on data.mdb.
TEST(KestrinsIni, AFileNamedWithDashCIsReadByEveryReader) {
    test::TempHome home;
    EXPECT_EQ(ConfiguredStoreOptions().path, home.DbPath());
    home.WriteFile(QStringLiteral("site.ini"),
                   "COMPort=/dev/ttyACM0\nDataStore=postgresql://db.example/kestrins\n");
    struct Reset {
        ~Reset() { SetConfigFilePath({}); }
    } reset;
    SetConfigFilePath(home.File(QStringLiteral("site.ini")));
    EXPECT_TRUE(ConfigFileNamed());
    EXPECT_EQ(ReadKestrinsIni().Value(QStringLiteral("COMPort")), QStringLiteral("/dev/ttyACM0"));
    EXPECT_EQ(ConfiguredStoreOptions().path, QStringLiteral("postgresql://db.example/kestrins"));

    SetConfigFilePath(home.File(QStringLiteral("missing.ini")));
    try {
        ConfiguredStoreOptions();
        ADD_FAILURE() << "a missing named file was taken for no file";
    } catch (const DataError& e) {
        EXPECT_EQ(e.Number(), 53);
    }
    SetConfigFilePath({});
    EXPECT_EQ(ConfigFilePath(), home.File(QStringLiteral("kestrins.ini")));
}

TEST(InvalidSettingMessage, EachKeyHasItsRule) {
    const struct {
        const char* key;
        const char* value;
        const char* message;  // "" when valid
    } cases[] = {
        {"AlertServerPort", "8071", ""},
        {"AlertServerPort", "8071.0", ""},
        {"AlertServerPort", "eighty", "Invalid AlertServerPort in kestrins.ini"},
        {"AlertServerPort", "", "Invalid AlertServerPort in kestrins.ini"},
        {"AlertMonitorPort", "99999",
         "Invalid AlertMonitorPort in kestrins.ini: 99999 is not a port number (1 to 65535)"},
        {"AlertMonitorPort", "0",
         "Invalid AlertMonitorPort in kestrins.ini: 0 is not a port number (1 to 65535)"},
        {"AlertServerPort", "80.5",
         "Invalid AlertServerPort in kestrins.ini: 80.5 is not a port number (1 to 65535)"},
        {"COMPort", "1", ""},
        {"COMPort", "/dev/ttyUSB0", ""},
        {"COMPort", "x", "Invalid COMPort in kestrins.ini"},
        {"COMPort", "0", "Invalid COMPort in kestrins.ini"},
        {"COMPort", "ttyUSB0", "Invalid COMPort in kestrins.ini"},
        // Several modems: every device must be one, and none twice.
        {"COMPort", "/dev/ttyUSB0, /dev/ttyUSB2,3", ""},
        {"COMPort", "/dev/ttyUSB0,", "Invalid COMPort in kestrins.ini:  is not a device"},
        {"COMPort", "/dev/ttyUSB0,usb1", "Invalid COMPort in kestrins.ini: usb1 is not a device"},
        {"COMPort", "/dev/ttyUSB0, /dev/ttyUSB0",
         "Invalid COMPort in kestrins.ini: a device is listed twice"},
        {"Handshake", "rtsxonxoff", ""},
        {"Handshake", "RTS, none", ""},
        {"Handshake", "RTS,DTR",
         "Invalid Handshake in kestrins.ini\r\nValid Values: None, XonXoff, RTS, RTSXonXoff"},
        {"SimPin", "1234", ""},
        {"SimPin", "1234,,98765432", ""},
        {"SimPin", "1234,12", "Invalid SimPin in kestrins.ini: 4 to 8 digits"},
        {"Handshake", "None", ""},
        {"Handshake", "DTR",
         "Invalid Handshake in kestrins.ini\r\nValid Values: None, XonXoff, RTS, RTSXonXoff"},
        {"CountryCode", "", ""},
        {"CountryCode", "44", ""},
        {"CountryCode", "+44", "Invalid CountryCode in kestrins.ini"},
        {"CountryCode", "4 4", "Invalid CountryCode in kestrins.ini"},
        {"CountryCode", "\xd9\xa4\xd9\xa4", "Invalid CountryCode in kestrins.ini"},  // Arabic 44
        {"MaxParts", "1", ""},
        {"MaxParts", "255", ""},
        {"MaxParts", "0", "Invalid MaxParts in kestrins.ini"},
        {"MaxParts", "256", "Invalid MaxParts in kestrins.ini"},
        {"MaxParts", "ten", "Invalid MaxParts in kestrins.ini"},
        {"MaxParts", "2.5", "Invalid MaxParts in kestrins.ini"},
        {"AckFromAnySender", "yes", ""},
        {"AckCodes", "random", ""},
        {"AckCodes", "Sequence", ""},
        {"AckCodes", "counter", "Invalid AckCodes in kestrins.ini: random or sequence"},
        {"AckCodes", "", "Invalid AckCodes in kestrins.ini: random or sequence"},
        {"AckCodeDigits", "4", ""},
        {"AckCodeDigits", "9", ""},
        {"AckCodeDigits", "3", "Invalid AckCodeDigits in kestrins.ini: 4 to 9 digits"},
        {"AckCodeDigits", "10", "Invalid AckCodeDigits in kestrins.ini: 4 to 9 digits"},
        {"AckCodeDigits", "6.5", "Invalid AckCodeDigits in kestrins.ini: 4 to 9 digits"},
        {"AckCodeDigits", "six", "Invalid AckCodeDigits in kestrins.ini: 4 to 9 digits"},
        {"DataStore", "anything", ""},
        {"SmtpUrl", "", ""},
        {"SmtpUrl", "smtp://relay.example.org:25", ""},
        {"SmtpUrl", "smtps://relay.example.org:465", ""},
        {"SmtpUrl", "SMTP://127.0.0.1", ""},
        {"SmtpUrl", "http://relay:25",
         "Invalid SmtpUrl in kestrins.ini: smtp://HOST[:PORT] or smtps://HOST[:PORT]"},
        {"SmtpUrl", "relay:25",
         "Invalid SmtpUrl in kestrins.ini: smtp://HOST[:PORT] or smtps://HOST[:PORT]"},
        {"SmtpUrl", "smtp://relay:99999",
         "Invalid SmtpUrl in kestrins.ini: smtp://HOST[:PORT] or smtps://HOST[:PORT]"},
        {"SmtpUrl", "smtp://relay:25/x?y",
         "Invalid SmtpUrl in kestrins.ini: smtp://HOST[:PORT] or smtps://HOST[:PORT]"},
        {"SmtpUrl", "smtp://me:secret@relay:25",
         "Invalid SmtpUrl in kestrins.ini: give the user and the password in SmtpUser and "
         "SmtpPassword"},
        {"SmtpFrom", "kestrins@example.org", ""},
        {"SmtpFrom", "kestrins",
         "Invalid SmtpFrom in kestrins.ini: kestrins is not an e-mail address"},
        {"SmtpFrom", "a@b.org>\r\nRCPT TO:<x@y.org",
         "Invalid SmtpFrom in kestrins.ini: a@b.org>\r\nRCPT TO:<x@y.org is not an e-mail address"},
        {"SmtpUser", "alerts", ""},
        {"SmtpUser", "al\rerts", "Invalid SmtpUser in kestrins.ini: a control character"},
        {"SmtpStartTls", "Required", ""},
        {"SmtpStartTls", "try", ""},
        {"SmtpStartTls", "off", ""},
        {"SmtpStartTls", "yes", "Invalid SmtpStartTls in kestrins.ini: required, try or off"},
        {"CallRingSeconds", "10", ""},
        {"CallRingSeconds", "120", ""},
        {"CallRingSeconds", "9", "Invalid CallRingSeconds in kestrins.ini: 10 to 120 seconds"},
        {"CallRingSeconds", "121", "Invalid CallRingSeconds in kestrins.ini: 10 to 120 seconds"},
        {"CallAnswerSeconds", "1", ""},
        {"CallAnswerSeconds", "60", ""},
        {"CallAnswerSeconds", "0", "Invalid CallAnswerSeconds in kestrins.ini: 1 to 60 seconds"},
        {"CallAnswerSeconds", "ten", "Invalid CallAnswerSeconds in kestrins.ini: 1 to 60 seconds"},
        {"CallTones", "1", ""},
        {"CallTones", "yes", "Invalid CallTones in kestrins.ini: 0 or 1"},
        // The modems that may call, named as COMPort names them; empty: every one.
        {"CallModems", "", ""},
        {"CallModems", "/dev/ttyUSB0, 2", ""},
        {"CallModems", "/dev/ttyUSB0,usb1",
         "Invalid CallModems in kestrins.ini: usb1 is not a device"},
    };
    // An empty message in the table: the value is valid, and nothing is said.
    for (const auto& c : cases) {
        const auto message =
            InvalidSettingMessage(QString::fromLatin1(c.key), QString::fromUtf8(c.value));
        EXPECT_EQ(message.has_value(), *c.message != 0) << c.key << "=" << c.value;
        EXPECT_EQ(message.value_or(QString()), QString::fromLatin1(c.message))
            << c.key << "=" << c.value;
    }
    // Every default is valid.
    for (const IniKey& key : KestrinsIniKeys())
        EXPECT_FALSE(
            InvalidSettingMessage(QLatin1String(key.name), QLatin1String(key.defaultValue)))
            << key.name;
    EXPECT_EQ(HandshakeMode(QStringLiteral("NONE")), 0);
    EXPECT_EQ(HandshakeMode(QStringLiteral("XonXoff")), 1);
    EXPECT_EQ(HandshakeMode(QStringLiteral(" RTS ")), 2);
    EXPECT_EQ(HandshakeMode(QStringLiteral("RTSXONXOFF")), 3);
    EXPECT_EQ(HandshakeMode(QStringLiteral("DTR")), -1);
}

TEST(SmtpSettings, StartTlsIsRequiredUnlessTheRelayIsLoopbackAndFromGoesWithTheUrl) {
    const struct {
        const char* url;
        const char* value;
        SmtpStartTls mode;
    } cases[] = {
        {"smtp://relay.example.org:25", "", SmtpStartTls::Required},
        {"smtp://10.0.0.1:25", "", SmtpStartTls::Required},
        {"smtp://127.0.0.1:25", "", SmtpStartTls::Try},
        {"smtp://127.8.9.10", "", SmtpStartTls::Try},
        {"smtp://[::1]:25", "", SmtpStartTls::Try},
        {"smtp://LOCALHOST", "", SmtpStartTls::Try},
        {"smtp://127.0.0.1:25", "required", SmtpStartTls::Required},
        {"smtp://relay.example.org", " OFF ", SmtpStartTls::Off},
        {"smtp://relay.example.org", "try", SmtpStartTls::Try},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EffectiveSmtpStartTls(QLatin1String(c.url), QLatin1String(c.value)), c.mode)
            << c.url << " " << c.value;
    EXPECT_FALSE(SmtpSettingsProblem({}, {}));
    EXPECT_FALSE(SmtpSettingsProblem(QStringLiteral("smtp://relay"), QStringLiteral("a@b.org")));
    EXPECT_EQ(SmtpSettingsProblem(QStringLiteral("smtp://relay"), QStringLiteral(" "))
                  .value_or(QString()),
              QStringLiteral("SmtpUrl is set but SmtpFrom is not: give the address the e-mails "
                             "come from in kestrins.ini"));
    // The password is a secret: -checkconfig says only whether it is set.
    const auto key =
        std::find_if(KestrinsIniKeys().begin(), KestrinsIniKeys().end(),
                     [](const IniKey& k) { return k.name == std::string("SmtpPassword"); });
    ASSERT_NE(key, KestrinsIniKeys().end());
    EXPECT_TRUE(key->secret);
}

TEST(SettingValues, OneValueServesEveryModemOrOneIsGivenForEach) {
    // Values are split at commas and trimmed on both sides.
    EXPECT_EQ(SettingValues(QStringLiteral(" /dev/a , /dev/b")),
              QStringList({QStringLiteral("/dev/a"), QStringLiteral("/dev/b")}));
    // A single value answers for whatever modem is asked, here index 2.
    EXPECT_EQ(SettingValueFor(QStringLiteral("RTS"), 2), QStringLiteral("RTS"));
    // The index counts from 0, so 1 picks the second value.
    EXPECT_EQ(SettingValueFor(QStringLiteral("RTS, None"), 1), QStringLiteral("None"));
    // One value, or as many as there are modems, gives an empty answer.
    EXPECT_EQ(SettingListMismatch(QStringLiteral("SimPin"), QStringLiteral("1234"), 3), QString());
    // Only the count is compared here: "1", "2" and "3" are too short to be PINs, yet the list
    // passes.
    EXPECT_EQ(SettingListMismatch(QStringLiteral("SimPin"), QStringLiteral("1,2,3"), 3), QString());
    // Two values for three modems fit neither form, and the message names both counts.
    EXPECT_EQ(SettingListMismatch(QStringLiteral("Handshake"), QStringLiteral("RTS,None"), 3),
              QStringLiteral("Handshake lists 2 values for the 3 modems of COMPort: give one "
                             "value for all of them or one for each"));
}

TEST(CallModems, NameModemsOfCOMPortAndChooseWhichMayCall) {
    const QString ports = QStringLiteral("/dev/ttyUSB0, /dev/ttyUSB1");
    EXPECT_EQ(CallModemsMismatch(QString(), ports), QString());
    EXPECT_EQ(CallModemsMismatch(QStringLiteral("/dev/ttyUSB1"), ports), QString());
    EXPECT_EQ(CallModemsMismatch(QStringLiteral("/dev/ttyUSB1,/dev/ttyUSB2"), ports),
              QStringLiteral("CallModems names /dev/ttyUSB2, which is not a modem of COMPort "
                             "(/dev/ttyUSB0, /dev/ttyUSB1)"));
    EXPECT_TRUE(CallsAllowedOn(QString(), QStringLiteral("/dev/ttyUSB0")));
    EXPECT_TRUE(CallsAllowedOn(QStringLiteral("/dev/ttyUSB1"), QStringLiteral("/dev/ttyUSB1")));
    EXPECT_FALSE(CallsAllowedOn(QStringLiteral("/dev/ttyUSB1"), QStringLiteral("/dev/ttyUSB0")));
}
