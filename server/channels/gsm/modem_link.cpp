// The serial line to the modem and the command exchange over it: a command is written, then
// the caller's thread blocks on the line until the final result has been parsed. What else
// arrives meanwhile (a new message, a status report) is parsed and handed on as it comes.
#include "modem_link.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <chrono>

#include "clock.h"
#include "datastore.h"
#include "eventlog.h"
#include "service_error.h"
#include "textutil.h"

namespace kestrins {

ModemLink::ModemLink(ModemLinkOwner& owner, QObject* parent) : QObject(parent), m_owner(owner) {}

ModemLink::~ModemLink() = default;

void ModemLink::Configure(const QString& comPortSetting, const QString& handshakeSetting) {
    m_comPortSetting = comPortSetting;
    m_handshakeSetting = handshakeSetting;
}

QString ModemLink::DeviceName() const {
    return DeviceNameOf(m_comPortSetting);
}

QString ModemLink::DeviceNameOf(const QString& comPortSetting) {
    const QString value = comPortSetting.trimmed();
    if (value.startsWith(QLatin1Char('/'))) return value;
    return QStringLiteral("/dev/ttyS%1").arg(qint64(value.toDouble()) - 1);
}

namespace {

QString MissingDevice(const QString& name) {
    return QStringLiteral("Modem device %1 does not exist").arg(name);
}

// Why `port` did not open the device `name`, in the words of the event log, and the error
// number of the serial control that goes with it.
ServiceError OpenFailure(const QSerialPort& port, const QString& name) {
    if (!QFileInfo::exists(name)) return ServiceError(8002, MissingDevice(name));
    if (port.error() == QSerialPort::PermissionError) {
        // Refused although we may read and write it: another program has it open and locked.
        if (::access(QFile::encodeName(name).constData(), R_OK | W_OK) == 0)
            return ServiceError(
                8005,
                QStringLiteral("Modem device %1 is busy: another program holds it").arg(name));
        return ServiceError(8002, QStringLiteral("No permission to open modem device %1 (the "
                                                 "service's user needs read and write access)")
                                      .arg(name));
    }
    return ServiceError(
        8002, QStringLiteral("Cannot open modem device %1: %2").arg(name, port.errorString()));
}

}  // namespace

void ModemLink::OpenSerialPort() {
    if (!m_serial) {
        m_serial = new QSerialPort(this);
        connect(m_serial, &QSerialPort::readyRead, this, &ModemLink::MSComm1_OnComm);
        connect(m_serial, &QSerialPort::errorOccurred, this,
                [this](QSerialPort::SerialPortError e) { OnSerialError(int(e)); });
    }
    if (m_serial->isOpen()) m_serial->close();
    const QString name = DeviceName();
    m_serial->setPortName(name);
    m_serial->setBaudRate(QSerialPort::Baud9600);
    m_serial->setDataBits(QSerialPort::Data8);
    m_serial->setParity(QSerialPort::NoParity);
    m_serial->setStopBits(QSerialPort::OneStop);
    const int handshake = m_handshakeSetting.toInt();
    m_serial->setFlowControl(handshake == 1   ? QSerialPort::SoftwareControl
                             : handshake >= 2 ? QSerialPort::HardwareControl
                                              : QSerialPort::NoFlowControl);
    if (!m_serial->open(QIODevice::ReadWrite)) throw OpenFailure(*m_serial, name);
    m_wasOpen = true;
    if (handshake == 3) {
        // RTS/CTS together with XON/XOFF: the serial library offers one or the other, the
        // line discipline takes both.
        termios tio{};
        const int fd = int(m_serial->handle());
        if (fd >= 0 && tcgetattr(fd, &tio) == 0) {
            tio.c_iflag |= IXON | IXOFF;
            tcsetattr(fd, TCSANOW, &tio);
        }
    }
}

void ModemLink::CloseSerialPort() {
    if (m_serial && m_serial->isOpen()) m_serial->close();
}

bool ModemLink::SerialPortIsOpen() const {
    return m_serial && m_serial->isOpen();
}

bool ModemLink::TryOpenSerialPort() {
    if (SerialPortIsOpen()) return true;
    if (m_comPortSetting.isEmpty()) return false;
    const bool back = m_wasOpen;
    try {
        OpenSerialPort();
    } catch (const ServiceError& e) {
        if (e.Description() != m_lineProblem)
            LogEvent(LogLevel::Warning,
                     e.Description() +
                         QStringLiteral("; the server goes on without the modem and opens it at "
                                        "each initialisation attempt"));
        m_lineProblem = e.Description();
        return false;
    }
    // Found after it was reported away; at a first open the start-up line names the device.
    if (!m_lineProblem.isEmpty())
        LogEvent(LogLevel::Notice, (back ? QStringLiteral("Modem device %1 is back")
                                         : QStringLiteral("Modem device %1 found"))
                                       .arg(DeviceName()));
    m_lineProblem.clear();
    if (back) m_owner.ModemLineBack(*this);
    return true;
}

void ModemLink::OnSerialError(int error) {
    // A vanished device (a USB modem unplugged, a pseudo-terminal closed) fails every read
    // and write from then on: the line is closed, so that nothing spins on it, and opened
    // again by the next initialisation. Other errors need nothing here.
    const bool lost = error == QSerialPort::ResourceError || error == QSerialPort::ReadError ||
                      error == QSerialPort::WriteError;
    if (!lost || !m_serial || !m_serial->isOpen()) return;
    if (error == QSerialPort::ReadError && LineStillThere()) {
        // A read that found nothing: the line's notification came after a command's wait had
        // already read what it announced. The line is fine.
        m_serial->clearError();
        return;
    }
    const QString text = m_serial->errorString();
    const QString name = DeviceName();
    m_serial->close();
    LogEvent(LogLevel::Warning, QStringLiteral("Modem lost: the serial line %1 failed (%2); it is "
                                               "opened again at each initialisation attempt")
                                    .arg(name, text));
    // An unplugged device is missing from now on; that needs no second entry.
    m_lineProblem = MissingDevice(name);
    m_answering = Answering::Unknown;
    m_owner.ModemLineLost(*this);
}

bool ModemLink::LineStillThere() const {
    // A device that went away (unplugged, its pseudo-terminal closed) reports a hang-up or an
    // error at once.
    pollfd line{int(m_serial->handle()), POLLIN, 0};
    if (line.fd < 0 || ::poll(&line, 1, 0) < 0) return false;
    return (line.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

void ModemLink::MSComm1_OnComm() {
    while (m_serial && m_serial->isOpen() && m_serial->bytesAvailable() > 0)
        ModemDataArrived(QString::fromLatin1(m_serial->readAll()));
}

void ModemLink::ModemDataArrived(const QString& chunk) {
    const ReceiveResult result = ReceiveModemData(m_exchange, chunk);
    if (result.droppedCharacters > 0)
        LogServiceEvent(QStringLiteral("Modem data without line ends: %1 characters dropped")
                            .arg(result.droppedCharacters));
    for (const QString& notification : result.notifications) {
        m_exchange.NotificationText = notification;
        DecodeIncomingMessage();
    }
    for (const QString& notification : result.statusReports) {
        const QString pdu = PduOfNotification(notification);
        const StatusReportResult decoded = DecodeStatusReportPdu(pdu);
        if (!decoded.report) {
            LogEvent(LogLevel::Warning,
                     QStringLiteral("Status report dropped, %1: %2")
                         .arg(decoded.error, pdu.isEmpty() ? notification : pdu));
            continue;
        }
        m_owner.ModemStatusReport(*this, *decoded.report);
    }
}

bool IsPermanentSendFailure(const FinalResult& result) {
    // The number or the PDU is refused: unassigned number, barred, rejected, unidentified
    // subscriber, facility rejected, unknown subscriber, invalid destination or message,
    // TPDU type, syntax or parameter not supported, invalid PDU or text mode parameter.
    static const int kPermanent[] = {1, 8, 10, 21, 28, 29, 30, 38, 50, 96, 97, 304, 305};
    if (result.kind != FinalResult::Kind::CmsError) return false;
    for (const int n : kPermanent)
        if (result.number == n) return true;
    return false;
}

bool ModemLink::WriteRaw(const QByteArray& bytes) {
    if (!SerialPortIsOpen()) return false;
    if (m_serial->write(bytes) == bytes.size()) return true;
    LogServiceEvent(QStringLiteral("%1 - Error %2: %3")
                        .arg(FormatDateTime(Clock::Now()))
                        .arg(int(m_serial->error()))
                        .arg(m_serial->errorString()));
    return false;
}

CommandOutcome ModemLink::SendModemCommand(const QString& command, float seconds, bool orCallLine) {
    BeginModemCommand(m_exchange);
    if (m_guarded && m_guarded->InTransaction()) {
        // The wait would keep the transaction (and its locks) open for seconds.
        LogServiceEvent(QStringLiteral("Modem command refused inside a database transaction: ") +
                        command.trimmed().left(16));
        Q_ASSERT_X(false, "SendModemCommand", "modem command inside a transaction");
        return {SendFailure{QStringLiteral("inside a database transaction"), false}};
    }
    const CommandOutcome lineLost{SendFailure{QStringLiteral("line lost"), false}};
    if (!SerialPortIsOpen()) return lineLost;
    // Noise left without a line end would hide the answer to this command; a notification
    // still waiting for its PDU line stays.
    QString& pending = m_exchange.ReceiveBuffer;
    if (!pending.isEmpty() && !pending.contains(QLatin1String("\r\n+CMT: ")) &&
        !pending.contains(QLatin1String("\r\n+CDS: ")) &&
        !pending.endsWith(QLatin1String("\r\n"))) {
        LogEvent(LogLevel::Debug,
                 QStringLiteral("Modem line noise dropped: %1 characters").arg(pending.size()));
        pending.clear();
        m_exchange.AtLineStart = false;
    }
    if (!WriteRaw(command.toLatin1())) return lineLost;
    if (AwaitFinalResult(seconds, orCallLine)) return {};

    const bool sendPrompt = command.startsWith(QLatin1String("AT+CMGS="));
    const bool messageEntry = sendPrompt || command.endsWith(QChar(0x1A));
    if (m_exchange.Result.Failed())
        return {SendFailure{m_exchange.Result.Text(), IsPermanentSendFailure(m_exchange.Result)}};
    if (!SerialPortIsOpen()) return lineLost;
    // A modem left waiting for a message would swallow every command after this one.
    if (messageEntry) LeaveMessageEntry();
    return {
        SendFailure{sendPrompt ? QStringLiteral("no prompt") : QStringLiteral("time-out"), false}};
}

void ModemLink::LeaveMessageEntry() {
    if (!WriteRaw(QByteArray("\x1b"))) return;
    Pause(200);
    m_exchange.ReceiveBuffer.clear();
    m_exchange.ResponseBuffer.clear();
    m_exchange.AtLineStart = false;
}

bool ModemLink::Interrupted() const {
    return m_interrupt && m_interrupt->load();
}

bool ModemLink::ReadFor(std::chrono::milliseconds most) {
    // Slices, so that an interruption from another thread ends the wait soon.
    constexpr std::chrono::milliseconds kSlice{50};
    MSComm1_OnComm();
    if (!SerialPortIsOpen() || Interrupted()) return false;
    // The line's ready-read runs inside the wait and feeds the parser.
    m_serial->waitForReadyRead(int(std::min(most, kSlice).count()));
    MSComm1_OnComm();
    return SerialPortIsOpen() && !Interrupted();
}

void ModemLink::Pause(int ms) {
    using Steady = std::chrono::steady_clock;
    const auto end = Steady::now() + std::chrono::milliseconds(ms);
    for (auto now = Steady::now(); now < end; now = Steady::now())
        if (!ReadFor(std::chrono::ceil<std::chrono::milliseconds>(end - now))) return;
}

bool ModemLink::AwaitFinalResult(float seconds, bool orCallLine) {
    using Steady = std::chrono::steady_clock;
    const auto start = Steady::now();
    const auto limit =
        std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
    struct WaitScope {
        ModemLink& link;
        explicit WaitScope(ModemLink& l, Steady::time_point since) : link(l) {
            if (link.m_waitDepth++ == 0) {
                link.m_waitStarted = since;
                if (link.m_waitClock) link.m_waitClock->store(since.time_since_epoch().count());
            }
        }
        ~WaitScope() {
            if (--link.m_waitDepth == 0 && link.m_waitClock) link.m_waitClock->store(0);
        }
    } scope(*this, start);
    for (;;) {
        const auto now = Steady::now();
        // The time-out is tested first: a result parsed in a round that began after the
        // limit counts as a failure.
        if (now - start > limit) return false;
        if (m_exchange.OkReceived || m_exchange.PromptReceived) return true;
        if (orCallLine && !m_exchange.CallEvents.isEmpty()) return true;
        if (m_exchange.ErrorReceived) return false;
        // A line that closed (lost, or the service stopping) ends the wait at once.
        if (!SerialPortIsOpen() || Interrupted()) return false;
        ReadFor(std::chrono::ceil<std::chrono::milliseconds>(limit - (now - start)) +
                std::chrono::milliseconds(1));
    }
}

}  // namespace kestrins
