#pragma once
// The simulated modem as its AT commands see it: the SIM and its PIN, the network
// registration and signal, the SMS settings, and the answer to every command line. No I/O:
// the simulator puts the answers on the line.

#include <QByteArray>
#include <QString>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "outcome_rules.h"

namespace kestrins {

// Registration states of +CREG (TS 27.007).
enum Registration {
    kNotRegistered = 0,
    kRegisteredHome = 1,
    kSearching = 2,
    kRegistrationDenied = 3,
    kRegistrationUnknown = 4,
    kRoaming = 5,
};

inline constexpr int kNoSignal = 99;  // +CSQ rssi when the modem hears no network

// +CMS ERROR numbers (TS 27.005) the modem gives.
inline constexpr int kCmsNotAllowed = 302;    // operation not allowed
inline constexpr int kCmsInvalidPdu = 304;    // invalid PDU mode parameter
inline constexpr int kCmsPinRequired = 311;   // SIM PIN required
inline constexpr int kCmsPukRequired = 316;   // SIM PUK required
inline constexpr int kCmsInvalidIndex = 321;  // invalid memory index
inline constexpr int kCmsNoNetwork = 331;     // no network service

// Messages the SIM's store holds (one store, whatever name AT+CPMS gives it).
inline constexpr int kStoreSize = 30;

// The octets after the service-centre field of a PDU: the length +CMT, +CMGL, +CDS and
// AT+CMGS give.
int TpduLength(const QString& pdu);

// Where a received message goes, by the <mt> of AT+CNMI: pushed as +CMT (2 or 3), stored and
// announced as +CMTI (1), or stored without a word (0, what a modem does whose setting was
// lost).
enum class Routing { Store, StoreAndIndicate, Push };

bool IsPin(const QString& text);  // four to eight digits
bool IsSignal(int rssi);          // 0 to 31, or kNoSignal
// The name a command line is counted under: an extended command without its form ("AT+CMGS"
// for "AT+CMGS=23", "AT+CREG" for "AT+CREG?"), a basic one as it is, upper case ("ATE0"), a
// dial command as "ATD" whatever its number.
QString CommandName(const QString& command);

enum class SimState { Ready, PinRequired, PukRequired };

// What the called party does with the next call (the simulator's "call" control lines):
// answers after the ring, is busy, lets it ring, rejects it; or the modem refuses the call.
enum class CallOutcome { Answer, Busy, NoAnswer, Reject, Refuse };

// A call that ended, for the simulator's "CALL" lines: its number, how it ended (answered,
// busy, noanswer, rejected, failed), how long it lasted and the DTMF digits played.
struct EndedCall {
    QString number;
    QString outcome;
    int seconds = 0;
    QString tones;
};

// How long the phases of a call last, and when ATD answers.
struct CallTiming {
    int dialMs = 500;       // dialing until the called phone rings (or is busy)
    int ringMs = 1500;      // ringing until a call that is answered is answered
    int rejectMs = 500;     // ringing until a call that is rejected is rejected
    int timeoutMs = 90000;  // ringing until the network gives up: NO ANSWER
    bool okAtOnce = true;   // ATD answers OK at once; else once the call is answered or ends
};

// "\r\n<text>\r\n": every response line of a modem in verbose mode.
QByteArray ResponseLine(const QString& text);
QByteArray CmsError(int code);  // the final result "+CMS ERROR: <code>"
extern const QByteArray kOkResult;
extern const QByteArray kErrorResult;

struct CommandAnswer {
    QByteArray text;      // the response lines as they go on the line
    bool prompt = false;  // message entry begins: the answer is the "> " prompt
};

class ModemCommands {
  public:
    // The answer to one command line (from "AT" on, without its CR).
    CommandAnswer Answer(const QString& command);

    // The SIM asks for `pin` from now on, with a fresh count of wrong entries; an empty
    // `pin` makes it ready without one.
    void RequirePin(const QString& pin);
    // The SIM is blocked after wrong PINs: it asks for the PUK.
    void BlockSim();

    // A new registration state; the unsolicited "+CREG: <stat>" (and "+CGREG: <stat>") to put
    // on the line when the host asked for them (AT+CREG=1 or 2) and the state it sees changed,
    // and the NO CARRIER of a call the lost network ended; else nothing.
    QByteArray SetRegistration(int stat);
    void SetSignal(int rssi) { m_rssi = rssi; }
    // SIM ready, registered (home or roaming) and some signal: a send can reach the network.
    bool CanSend() const;

    // AT+CNMI ds=1: status reports go to the host as +CDS.
    bool RoutesStatusReports() const;
    Routing NewMessageRouting() const;
    // The routing as a modem that lost or changed its setting has it ("2,2,0,1,0").
    void SetIndication(const QString& value) { m_indication = value; }
    // Keeps a received SMS-DELIVER PDU, unread, in the first free place: its index (1 to
    // kStoreSize), or -1 when the store is full.
    int Store(const QString& pdu);
    int StoredCount() const { return int(m_store.size()); }
    // The message reference for the next +CMGS answer: 0 to 255, in turn.
    int NextReference();

    // A replugged modem: every setting as at power-on, the stored profile (AT&W) loaded, the
    // SIM asking for its PIN again if it has one, and no call.
    void PowerOn();
    // The maker's settings in place of the profile stored by AT&W (a modem out of its box).
    void FactoryProfile();
    // AT&W: the settings kept across a power-on.
    void StoreProfile();

    // The call in progress: the milliseconds until its next step (the phone rings, is
    // answered, is busy ...), or -1 when none is due; a step, as the number CallStep gives,
    // and what it puts on the line.
    int NextCallStepMs() const;
    int CallStep() const { return m_callStep; }
    QByteArray StepCall();
    // ATD waits for its final result (not answered at once): any input aborts the call.
    bool CallFinalOwed() const;
    QByteArray AbortCall();  // "NO CARRIER", the call ended
    // The line is gone: the call ends without a word.
    void DropCall();
    // The calls that ended since the last call of this.
    std::vector<EndedCall> TakeEndedCalls() { return std::exchange(m_endedCalls, {}); }

    OutcomeRules callOutcomes;  // CallOutcome values for the next calls and for numbers
    CallTiming callTiming;

    bool echo = true;
    bool textMode = false;  // +CMGF: 1
    bool siemens = false;   // manufacturer "SIEMENS"
    bool cmms = true;       // AT+CMMS is known; false: ERROR to every form of it
    QString cmgsArgument;   // of the last AT+CMGS: the TPDU length (or number in text mode)

  private:
    // One command of a command line ("+CREG?", "E0V1", "D+44123;"), `raw` as typed.
    CommandAnswer AnswerOne(const QString& command, const QString& raw);
    QByteArray Basic(const QString& command);
    QByteArray Extended(const QString& name, const QString& form);
    QByteArray Functionality(const QString& form);
    QByteArray Charset(const QString& form);
    QByteArray Identification() const;
    QString Manufacturer() const;
    QByteArray RegistrationChanged(int before);
    // What a registration query (+CREG, +CGREG) answers, by its mode.
    QByteArray RegistrationAnswer(const QString& name, int& mode, const QString& form);
    QString RegistrationText(int mode) const;
    QByteArray Dial(const QString& dialString);
    QByteArray CurrentCalls() const;
    QByteArray Tones(const QString& form);
    QByteArray HangUp();
    void EndCall(const QString& outcome);
    QByteArray EnterPin(const QString& arguments);
    // AT+CPMS, AT+CMGL, AT+CMGR and AT+CMGD on the store.
    QByteArray Storage(const QString& form);
    QByteArray List(const QString& form);
    QByteArray Read(const QString& form);
    QByteArray Delete(const QString& form);
    QByteArray CmeError(int code) const;
    // What +CREG shows: nothing while the SIM is locked or the radio is off.
    int VisibleRegistration() const;

    SimState m_sim = SimState::Ready;
    QString m_pin;
    int m_wrongPins = 0;
    int m_registration = kRegisteredHome;
    int m_cregMode = 0;   // AT+CREG=<n>
    int m_cgregMode = 0;  // AT+CGREG=<n>
    int m_rssi = 20;
    int m_cmee = 0;           // AT+CMEE=<n>: 0 gives a bare ERROR instead of +CME ERROR: <n>
    int m_functionality = 1;  // AT+CFUN=<fun>: 1 full, 0 and 4 the radio off
    QString m_charset = QStringLiteral("IRA");  // AT+CSCS
    int m_service = 1;
    QString m_indication = QStringLiteral("2,2,0,0,0");
    // What AT&W stored: the settings a power-on comes back with. At start those of a modem
    // this server set up before.
    struct Profile {
        int service = 1;
        QString indication = QStringLiteral("2,2,0,0,0");
        bool textMode = false;
        static Profile Factory();  // the maker's
    } m_profile;
    // The settings of a power-on with `profile` (also ATZ, and AT&F with the maker's).
    void LoadSettings(const Profile& profile);
    QByteArray m_unsolicited;  // results that follow the final result of the command line
    QString m_serviceCentre = QStringLiteral("+447700900000");
    int m_serviceCentreType = 145;
    int m_reference = 0;
    int m_moreMessages = 0;  // AT+CMMS=<n>
    // The store: index -> <stat> (0 received unread, 1 received read) and PDU.
    struct Stored {
        int stat = 0;
        QString pdu;
    };
    std::map<int, Stored> m_store;
    QString m_storageNames[3] = {QStringLiteral("SM"), QStringLiteral("SM"), QStringLiteral("SM")};

    // The call in progress: +CLCC <stat> 2 dialing, 3 alerting, 0 active.
    struct Call {
        QString number;
        CallOutcome outcome = CallOutcome::Answer;
        int stat = 2;
        qint64 startedMs = 0;
        QString tones;
        bool finalOwed = false;  // ATD has not given its final result yet
    };
    std::optional<Call> m_call;
    int m_callStep = 0;  // counts the steps of calls, so that a step due is taken once
    std::vector<EndedCall> m_endedCalls;
};

}  // namespace kestrins
