// The simulated modem on its line: a pseudo-terminal, command lines and message entry, the
// SMS the server sends, and the notifications the modem sends it.
#include "simulator.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "gsm_alphabet.h"
#include "pdu.h"

namespace kestrins {

namespace {

constexpr char kCtrlZ = 0x1A;
constexpr char kEscape = 0x1B;

// "\r\n<header>\r\n<pdu>\r\n": a notification that carries a message.
QByteArray PduNotification(const QString& header, const QString& pdu) {
    // Each ResponseLine brings its own leading and trailing line end, so the header's last two
    // bytes are cut off. Otherwise an empty line would stand between header and PDU.
    return ResponseLine(header).chopped(2) + ResponseLine(pdu);
}

// "yy/MM/dd,hh:mm:ss±zz", the zone in quarters of an hour: a time stamp in text mode.
QString TextModeTime(const QDateTime& when) {
    const int quarters = when.offsetFromUtc() / 900;
    return when.toString(QStringLiteral("yy/MM/dd,hh:mm:ss")) +
           (quarters < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
           QStringLiteral("%1").arg(std::abs(quarters), 2, 10, QLatin1Char('0'));
}

}  // namespace

ModemSimulator::ModemSimulator(const SimulatorOptions& options, QObject* parent)
    : QObject(parent), m_options(options) {
    if (options.factory) m_modem.FactoryProfile();
    m_modem.textMode = options.textMode;
    m_modem.StoreProfile();
    m_modem.siemens = options.siemens;
    m_modem.RequirePin(options.pin);
    m_modem.SetRegistration(options.registration);
    m_modem.SetSignal(options.rssi);
}

ModemSimulator::~ModemSimulator() {
    Hangup();
    RemoveLink();
}

// Removes the name only when it is a symlink, so a regular file or device at that path stays. A
// link whose target is already gone still counts, which matters because the destructor hangs up
// first.
void ModemSimulator::RemoveLink() {
    if (!m_options.linkPath.isEmpty() && QFileInfo(m_options.linkPath).isSymLink())
        QFile::remove(m_options.linkPath);
}

bool ModemSimulator::OpenLine() {
    // Closing the earlier line first lets the same call serve for the first opening and for a
    // reopening.
    Hangup();
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
        std::perror("kestrins-modemsim: cannot open a pseudo-terminal");
        return false;
    }
    // Timers started on an earlier line compare their saved count with this one and drop what they
    // hold once it has moved on.
    ++m_lineCount;
    const char* name = ptsname(m_master);
    if (!name) {
        std::perror("kestrins-modemsim: ptsname");
        return false;
    }
    const QString slavePath = QString::fromLocal8Bit(name);
    // Holding the slave end here keeps the line up while no server has it open. If this open
    // fails, the line is still offered, only without the raw settings below.
    m_slave = ::open(name, O_RDWR | O_NOCTTY);
    if (m_slave >= 0) {
        // A raw line, as a serial port to a modem is: no echo, no line editing.
        termios tio{};
        if (tcgetattr(m_slave, &tio) == 0) {
            // With echo on, the terminal would send the modem's own answers back to the master, to
            // be read as commands. With line editing on, the "> " prompt would be held back, as it
            // ends in no newline.
            cfmakeraw(&tio);
            cfsetspeed(&tio, B9600);
            tcsetattr(m_slave, TCSANOW, &tio);
        }
    }
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_readNotifier = std::make_unique<QSocketNotifier>(m_master, QSocketNotifier::Read);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this,
            &ModemSimulator::OnLineReadable);
    m_writeNotifier = std::make_unique<QSocketNotifier>(m_master, QSocketNotifier::Write);
    // An idle line is nearly always writable, so this notifier would fire without pause.
    // OnLineWritable turns it on only while output is left over.
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier.get(), &QSocketNotifier::activated, this,
            &ModemSimulator::OnLineWritable);

    QString shown = slavePath;
    if (!m_options.linkPath.isEmpty()) {
        const QFileInfo link(m_options.linkPath);
        // exists() follows the link and is false for one left pointing at a vanished device, so
        // isSymLink() is asked as well. Without it the stale name would stay and creating the new
        // link would fail.
        if (link.isSymLink() || link.exists()) {
            if (!link.isSymLink()) {
                std::fprintf(stderr, "kestrins-modemsim: %s exists and is not a symlink\n",
                             qPrintable(m_options.linkPath));
                return false;
            }
            QFile::remove(m_options.linkPath);
        }
        if (!QFile::link(slavePath, m_options.linkPath)) {
            std::fprintf(stderr, "kestrins-modemsim: cannot create the link %s\n",
                         qPrintable(m_options.linkPath));
            return false;
        }
        shown = m_options.linkPath;
    }
    Event(QStringLiteral("PTY ") + shown);
    return true;
}

void ModemSimulator::Hangup() {
    m_modem.DropCall();
    FollowCall();
    m_discarding = false;
    m_readNotifier.reset();
    m_writeNotifier.reset();
    if (m_slave >= 0) ::close(m_slave);
    if (m_master >= 0) ::close(m_master);
    m_slave = m_master = -1;
    m_output.clear();
    m_input.clear();
    m_swallowed.clear();
    m_held.clear();
    m_enteringMessage = false;
}

void ModemSimulator::Event(const QString& line) {
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    // Stdout is block-buffered when it goes to a pipe or file; the flush lets a program reading
    // the events see each one at once.
    std::fflush(stdout);
}

void ModemSimulator::Detail(const QString& line) const {
    if (!m_options.quiet) Event(line);
}

void ModemSimulator::OnLineReadable() {
    char buffer[4096];
    const ssize_t n = ::read(m_master, buffer, sizeof buffer);
    if (n > 0) {
        HandleInput(QByteArray(buffer, n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // EIO: nobody holds the line open any more; wait for the next reader.
        m_readNotifier->setEnabled(false);
        QTimer::singleShot(100, this, [this] {
            if (m_readNotifier) m_readNotifier->setEnabled(true);
        });
    }
}

void ModemSimulator::OnLineWritable() {
    while (!m_output.isEmpty()) {
        const ssize_t n = ::write(m_master, m_output.constData(), size_t(m_output.size()));
        // A full line buffer ends the loop; the unsent rest stays in m_output and the notifier is
        // switched on to resume from there.
        if (n <= 0) break;
        m_output.remove(0, n);
    }
    if (m_writeNotifier) m_writeNotifier->setEnabled(!m_output.isEmpty());
}

void ModemSimulator::WriteNow(const QByteArray& bytes) {
    if (m_master < 0) return;
    // New bytes join the end of whatever still waits, so output keeps its order even after a
    // partial write.
    m_output.append(bytes);
    OnLineWritable();
}

void ModemSimulator::Send(const QByteArray& bytes) {
    if (m_options.silent) return;
    if (m_options.slowMs <= 0) {
        WriteNow(bytes);
        return;
    }
    const int line = m_lineCount;
    QTimer::singleShot(m_options.slowMs, this, [this, bytes, line] {
        // The count changes on opening, not on hangup. Between the two, WriteNow drops the bytes
        // because m_master is -1.
        if (m_lineCount == line) WriteNow(bytes);  // not across a hangup
    });
}

// A modem holds its unsolicited results while a message is being typed, and gives them
// once message entry ends.
void ModemSimulator::Unsolicited(const QByteArray& bytes) {
    // Notifications go straight to WriteNow, so neither the silent option nor the --slow delay
    // applies to them.
    if (bytes.isEmpty()) return;
    if (m_enteringMessage) {
        m_held.append(bytes);
    } else {
        WriteNow(bytes);
    }
}

void ModemSimulator::HandleInput(const QByteArray& bytes) {
    for (const char c : bytes) {
        // A character while ATD waits for its final result aborts the call; it is no part of
        // a command, nor is the rest of its line.
        if (!m_enteringMessage && m_modem.CallFinalOwed()) {
            Send(m_modem.AbortCall());
            FollowCall();
            m_input.clear();
            m_discarding = c != '\r' && c != '\n' && c != kEscape;
            continue;
        }
        if (m_discarding) {
            m_discarding = c != '\r';
            continue;
        }
        if (c == kEscape) {
            HandleEscape();
        } else if (m_enteringMessage) {
            // Everything typed now is message text; a command line is swallowed with it.
            if (c == kCtrlZ) {
                Count(QStringLiteral("PDU"));
                m_enteringMessage = false;
                const QString text = QString::fromLatin1(m_input);
                m_input.clear();
                m_swallowed.clear();
                HandleMessageText(text);
                Unsolicited(std::exchange(m_held, {}));
            } else if (c == '\r') {
                if (!m_swallowed.isEmpty())
                    Detail(QStringLiteral("SWALLOWED ") + QString::fromLatin1(m_swallowed));
                m_swallowed.clear();
            } else if (c != '\n') {
                m_input.append(c);
                m_swallowed.append(c);
            }
        } else if (c == '\r') {
            const QString command = QString::fromLatin1(m_input).trimmed();
            m_input.clear();
            if (!command.isEmpty()) HandleCommand(command);
        } else if (c != '\n') {
            m_input.append(c);
        }
    }
}

// ESC cancels a message being entered (nothing is sent; the modem answers OK, as most do).
// On an idle line it is no part of any command.
void ModemSimulator::HandleEscape() {
    Count(QStringLiteral("ESC"));
    // m_input is left alone here, so "AT", ESC, "\r" still runs as "AT".
    if (!m_enteringMessage) {
        Detail(QStringLiteral("ESC"));
        return;
    }
    Detail(QStringLiteral("ESC message entry left, nothing sent"));
    m_enteringMessage = false;
    m_input.clear();
    m_swallowed.clear();
    Send(kOkResult);
    Unsolicited(std::exchange(m_held, {}));
}

void ModemSimulator::HandleCommand(const QString& command) {
    Detail(QStringLiteral("CMD ") + command);
    if (!command.startsWith(QLatin1String("AT"), Qt::CaseInsensitive)) return;
    Count(CommandName(command));
    const QByteArray echo = m_modem.echo ? command.toLatin1() + "\r" : QByteArray();
    const CommandAnswer answer =
        m_options.error ? CommandAnswer{kErrorResult} : m_modem.Answer(command);
    FollowCall();  // a call placed or ended, even by a modem that does not answer
    if (m_options.silent) return;
    if (answer.prompt) {
        m_enteringMessage = true;
        Send(echo + "\r\n> ");
    } else {
        Send(echo + answer.text);
    }
}

void ModemSimulator::FollowCall() {
    for (const EndedCall& call : m_modem.TakeEndedCalls()) {
        if (!call.tones.isEmpty())
            Event(QStringLiteral("CALL %1 tones %2").arg(call.number, call.tones));
        Event(QStringLiteral("CALL %1 %2 %3").arg(call.number, call.outcome).arg(call.seconds));
    }
    const int delay = m_modem.NextCallStepMs();
    const int step = m_modem.CallStep();
    if (delay < 0 || step == m_scheduledStep) return;
    m_scheduledStep = step;
    QTimer::singleShot(delay, this, [this, step] {
        if (m_modem.CallStep() != step) return;  // hung up, or the modem was replugged
        Unsolicited(m_modem.StepCall());
        FollowCall();
    });
}

// Ctrl-Z: the message entered is sent, or refused with the +CMS ERROR a modem gives.
void ModemSimulator::HandleMessageText(const QString& text) {
    std::optional<SubmitDecoded> message;
    // In text mode the AT+CMGS argument is the recipient; in PDU mode it is the length, and the
    // recipient is replaced below by the destination in the PDU.
    QString recipient = m_modem.cmgsArgument;
    if (!m_modem.textMode) {
        SubmitDecodeResult decoded = DecodeSubmitPdu(text);
        QString problem = decoded.error;
        // The announced length leaves out the service-centre field: a PDU with 24 octets after
        // that field is refused when the command said 23.
        if (decoded.message && TpduLength(text.trimmed()) != m_modem.cmgsArgument.toInt()) {
            problem = QStringLiteral(
                          "AT+CMGS=%1, but the PDU holds %2 octets after its "
                          "service-centre field")
                          .arg(m_modem.cmgsArgument)
                          .arg(TpduLength(text.trimmed()));
        }
        if (!problem.isEmpty()) {
            std::fprintf(stderr, "kestrins-modemsim: bad PDU (%s): %s\n", qPrintable(problem),
                         qPrintable(text));
            // Returning here leaves the queued failures untouched, so a bad PDU does not use up a
            // value meant for a later send.
            Send(CmsError(kCmsInvalidPdu));
            return;
        }
        message = decoded.message;
        recipient = message->destination;
    }
    const std::optional<int> failure =
        m_modem.CanSend() ? m_failures.Take(recipient) : std::optional<int>(kCmsNoNetwork);
    if (failure) {
        Event(QStringLiteral("REFUSED %1 +CMS ERROR: %2").arg(recipient).arg(*failure));
        Send(CmsError(*failure));
        return;
    }
    if (message) {
        ShowSubmitted(*message);
    } else {
        Event(QStringLiteral("SMS %1 %2").arg(recipient, text));
    }
    const int reference = m_modem.NextReference();
    Send(ResponseLine(QStringLiteral("+CMGS: %1").arg(reference)) + kOkResult);
    // A text-mode send has no decoded message and so gets no status report.
    if (message && message->statusReport) ScheduleReport(reference, recipient);
}

void ModemSimulator::ShowSubmitted(const SubmitDecoded& m) {
    const auto show = [&](bool binary, const QString& content) {
        Event(binary ? QStringLiteral("SMS %1 [binary %2]").arg(m.destination, content)
                     : QStringLiteral("SMS %1 %2").arg(m.destination, content));
    };
    if (m.concatCount <= 1) {
        show(m.binary, m.binary ? m.userData : m.text);
        return;
    }
    // One line for a concatenated message, once every part is there.
    const QString key = QStringLiteral("%1/%2").arg(m.destination).arg(m.concatReference);
    Pending& pending = m_concatenated[key];
    pending.count = m.concatCount;
    pending.binary = m.binary;
    // Parts are keyed by number, so they may come in any order and a repeated one replaces the
    // earlier copy. Of three parts, 2, 1, 2 leaves a size of 2 and waits; part 3 then completes
    // the text as 1, 2, 3.
    pending.parts[m.concatNumber] = m.binary ? m.userData : m.text;
    if (int(pending.parts.size()) < pending.count) return;
    QString whole;
    for (const auto& [number, part] : pending.parts) whole += part;
    // Copied because the erase below destroys what pending refers to. The erase also lets the same
    // destination and reference start a new message.
    const bool binary = pending.binary;
    m_concatenated.erase(key);
    show(binary, whole);
}

// A sent message that asked for a status report gets one a moment later, when the server
// asked for them as +CDS (AT+CNMI ds=1) and reports are on.
void ModemSimulator::ScheduleReport(int reference, const QString& recipient) {
    if (!m_reportsOn || !m_modem.RoutesStatusReports()) return;
    // Taken when the message is sent, not when the timer fires, so queued statuses follow the
    // order of the sends. With reports off or not routed, none is used up.
    const int status = m_reportStatuses.Take(recipient).value_or(kStatusDelivered);
    const int line = m_lineCount;
    QTimer::singleShot(m_options.reportDelayMs, this, [this, line, reference, recipient, status] {
        if (m_lineCount != line) return;
        const QString pdu =
            BuildStatusReportPdu(reference, recipient, status, QDateTime::currentDateTime());
        Event(QStringLiteral("CDS %1 %2 %3").arg(reference).arg(recipient, StatusName(status)));
        Unsolicited(PduNotification(QStringLiteral("+CDS: %1").arg(TpduLength(pdu)), pdu));
    });
}

void ModemSimulator::Deliver(const QString& sender, const QString& text) {
    if (m_modem.textMode && Pushes()) {
        Unsolicited(PduNotification(QStringLiteral("+CMT: \"%1\",,\"%2\"")
                                        .arg(sender, TextModeTime(QDateTime::currentDateTime())),
                                    text));
        return;
    }
    if (TextToSeptets(text).size() > kMaxSingleSeptets) {
        std::fprintf(stderr, "kestrins-modemsim: a reply holds at most 160 characters\n");
        return;
    }
    DeliverPdu(BuildTextDeliverPdu(sender, text, QDateTime::currentDateTime()));
}

bool ModemSimulator::Pushes() const {
    // Without an open line this is false even under push routing, which sends the message to the
    // store instead.
    return m_master >= 0 && m_modem.NewMessageRouting() == Routing::Push;
}

// A received message goes to the host as +CMT, or into the store when the routing says so or
// no line is open (the host cannot be told).
void ModemSimulator::DeliverPdu(const QString& pdu) {
    if (Pushes()) {
        Unsolicited(PduNotification(QStringLiteral("+CMT: ,%1").arg(TpduLength(pdu)), pdu));
        return;
    }
    const int index = m_modem.Store(pdu);
    if (index < 0) {
        Event(QStringLiteral("FULL message dropped"));
        return;
    }
    Event(QStringLiteral("STORED %1").arg(index));
    // Only this routing announces the stored message to the host; otherwise the STORED event on
    // stdout is the only sign of it.
    if (m_master >= 0 && m_modem.NewMessageRouting() == Routing::StoreAndIndicate)
        Unsolicited(ResponseLine(QStringLiteral("+CMTI: \"SM\",%1").arg(index)));
}

}  // namespace kestrins
