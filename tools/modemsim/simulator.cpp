// The simulated modem: a pseudo-terminal, the AT command set the alert server uses, and the
// control commands of a person or a test.
#include "simulator.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>

#include "gsm_alphabet.h"
#include "pdu.h"

namespace kestrins {

namespace {

constexpr char kCtrlZ = 0x1A;
constexpr char kEscape = 0x1B;

QByteArray Line(const QString& text) {
    return "\r\n" + text.toLatin1() + "\r\n";
}

const QByteArray kOk = Line(QStringLiteral("OK"));
const QByteArray kError = Line(QStringLiteral("ERROR"));

// "\r", "\n", "\t", "\\" and "\xHH" in control text.
QByteArray Unescape(const QString& text) {
    const QByteArray in = text.toLatin1();
    QByteArray out;
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] != '\\' || i + 1 >= in.size()) {
            out.append(in[i]);
            continue;
        }
        const char c = in[++i];
        if (c == 'r') {
            out.append('\r');
        } else if (c == 'n') {
            out.append('\n');
        } else if (c == 't') {
            out.append('\t');
        } else if (c == 'x' && i + 2 < in.size()) {
            bool ok = false;
            const int v = in.mid(i + 1, 2).toInt(&ok, 16);
            if (ok) {
                out.append(char(v));
                i += 2;
            } else {
                out.append("\\x");
            }
        } else {
            out.append(c);
        }
    }
    return out;
}

bool OnOff(const QString& word, bool& value) {
    if (word == QLatin1String("on")) {
        value = true;
        return true;
    }
    if (word == QLatin1String("off")) {
        value = false;
        return true;
    }
    return false;
}

}  // namespace

ModemSimulator::ModemSimulator(const SimulatorOptions& options, QObject* parent)
    : QObject(parent), m_options(options) {}

ModemSimulator::~ModemSimulator() {
    Hangup();
    if (!m_options.linkPath.isEmpty() && QFileInfo(m_options.linkPath).isSymLink())
        QFile::remove(m_options.linkPath);
}

bool ModemSimulator::OpenLine() {
    Hangup();
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
        std::perror("kestrins-modemsim: cannot open a pseudo-terminal");
        return false;
    }
    const char* name = ptsname(m_master);
    if (!name) {
        std::perror("kestrins-modemsim: ptsname");
        return false;
    }
    const QString slavePath = QString::fromLocal8Bit(name);
    m_slave = ::open(name, O_RDWR | O_NOCTTY);
    if (m_slave >= 0) {
        // A raw line, as a serial port to a modem is: no echo, no line editing.
        termios tio{};
        if (tcgetattr(m_slave, &tio) == 0) {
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
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier.get(), &QSocketNotifier::activated, this,
            &ModemSimulator::OnLineWritable);

    QString shown = slavePath;
    if (!m_options.linkPath.isEmpty()) {
        const QFileInfo link(m_options.linkPath);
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
    m_readNotifier.reset();
    m_writeNotifier.reset();
    if (m_slave >= 0) ::close(m_slave);
    if (m_master >= 0) ::close(m_master);
    m_slave = m_master = -1;
    m_output.clear();
    m_input.clear();
    m_enteringMessage = false;
}

void ModemSimulator::Event(const QString& line) {
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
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
        if (n <= 0) break;
        m_output.remove(0, n);
    }
    if (m_writeNotifier) m_writeNotifier->setEnabled(!m_output.isEmpty());
}

void ModemSimulator::WriteNow(const QByteArray& bytes) {
    if (m_master < 0) return;
    m_output.append(bytes);
    OnLineWritable();
}

void ModemSimulator::Send(const QByteArray& bytes) {
    if (m_options.slowMs <= 0) {
        WriteNow(bytes);
        return;
    }
    const int master = m_master;
    QTimer::singleShot(m_options.slowMs, this, [this, bytes, master] {
        if (m_master == master) WriteNow(bytes);  // not across a hangup
    });
}

void ModemSimulator::HandleInput(const QByteArray& bytes) {
    for (const char c : bytes) {
        if (m_enteringMessage) {
            if (c == kCtrlZ) {
                m_enteringMessage = false;
                const QString text = QString::fromLatin1(m_input);
                m_input.clear();
                HandleMessageText(text);
            } else if (c == kEscape) {  // sending cancelled
                m_enteringMessage = false;
                m_input.clear();
                if (!m_options.silent) Send(kOk);
            } else if (c != '\r' && c != '\n') {
                m_input.append(c);
            }
            continue;
        }
        if (c == '\r') {
            const QString command = QString::fromLatin1(m_input).trimmed();
            m_input.clear();
            if (!command.isEmpty()) HandleCommand(command);
        } else if (c != '\n') {
            m_input.append(c);
        }
    }
}

void ModemSimulator::HandleCommand(const QString& command) {
    if (!m_options.quiet) Event(QStringLiteral("CMD ") + command);
    if (!command.startsWith(QLatin1String("AT"), Qt::CaseInsensitive)) return;
    QByteArray out;
    if (m_echo) out += command.toLatin1() + "\r";
    const QString answer = m_options.error ? QStringLiteral("ERROR") : Answer(command);
    if (m_options.silent) return;
    if (answer == QLatin1String(">")) {
        out += "\r\n> ";
        m_enteringMessage = true;
    } else {
        out += answer.toLatin1();
    }
    Send(out);
}

// The answer, as it goes on the line (result codes with their CR LF), or ">" for the prompt.
QString ModemSimulator::Answer(const QString& command) {
    const QString ok = QString::fromLatin1(kOk);
    const QString error = QString::fromLatin1(kError);
    const auto info = [&](const QString& line) { return QString::fromLatin1(Line(line)) + ok; };
    const QString c = command.mid(2).toUpper();
    if (c.isEmpty()) return ok;
    if (c.startsWith(QLatin1Char('+'))) {
        if (c == QLatin1String("+CSMS?"))
            return info(QStringLiteral("+CSMS: %1,1,1,1").arg(m_service));
        if (c.startsWith(QLatin1String("+CSMS="))) {
            m_service = c.mid(6).toInt();
            return info(QStringLiteral("+CSMS: 1,1,1"));
        }
        if (c == QLatin1String("+CNMI?")) return info(QStringLiteral("+CNMI: ") + m_indication);
        if (c.startsWith(QLatin1String("+CNMI="))) {
            m_indication = c.mid(6);
            return ok;
        }
        if (c == QLatin1String("+CGMI"))
            return info(m_options.siemens ? QStringLiteral("SIEMENS")
                                          : QStringLiteral("KESTRINS MODEM SIMULATOR"));
        if (c == QLatin1String("+CGMM")) return info(QStringLiteral("MODEMSIM"));
        if (c == QLatin1String("+CMGF?"))
            return info(QStringLiteral("+CMGF: %1").arg(m_options.textMode ? 1 : 0));
        if (c.startsWith(QLatin1String("+CMGF="))) {
            const QString mode = c.mid(6);
            if (mode != QLatin1String("0") && mode != QLatin1String("1")) return error;
            m_options.textMode = mode == QLatin1String("1");
            return ok;
        }
        if (c == QLatin1String("+CPIN?")) return info(QStringLiteral("+CPIN: READY"));
        if (c == QLatin1String("+CSQ")) return info(QStringLiteral("+CSQ: 20,99"));
        if (c == QLatin1String("+CNMA")) return ok;
        if (c.startsWith(QLatin1String("+CMGS="))) {
            m_cmgsArgument = command.mid(8).trimmed();
            m_cmgsArgument.remove(QLatin1Char('"'));
            return QStringLiteral(">");
        }
        return error;
    }
    if (c == QLatin1String("&W") || c == QLatin1String("&F") || c == QLatin1String("Z")) return ok;
    // Basic commands such as E0V1S0=0: only the echo matters here.
    for (qsizetype i = 0; i < c.size(); ++i) {
        if (c[i] == QLatin1Char('E') && i + 1 < c.size() && c[i + 1].isDigit())
            m_echo = c[i + 1] != QLatin1Char('0');
        if (!c[i].isLetterOrNumber() && c[i] != QLatin1Char('=') && c[i] != QLatin1Char('&'))
            return error;
    }
    return ok;
}

void ModemSimulator::HandleMessageText(const QString& text) {
    if (m_options.textMode) {
        Event(QStringLiteral("SMS %1 %2").arg(m_cmgsArgument, text));
    } else {
        const SubmitDecodeResult decoded = DecodeSubmitPdu(text);
        if (!decoded.message) {
            std::fprintf(stderr, "kestrins-modemsim: bad PDU (%s): %s\n", qPrintable(decoded.error),
                         qPrintable(text));
            if (!m_options.silent) Send(Line(QStringLiteral("+CMS ERROR: 304")));
            return;
        }
        ShowSubmitted(text);
    }
    if (m_options.silent) return;
    m_reference = m_reference % 255 + 1;
    Send(Line(QStringLiteral("+CMGS: %1").arg(m_reference)) + kOk);
}

void ModemSimulator::ShowSubmitted(const QString& pdu) {
    const SubmitDecoded m = *DecodeSubmitPdu(pdu).message;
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
    pending.parts[m.concatNumber] = m.binary ? m.userData : m.text;
    if (int(pending.parts.size()) < pending.count) return;
    QString whole;
    for (const auto& [number, part] : pending.parts) whole += part;
    const bool binary = pending.binary;
    m_concatenated.erase(key);
    show(binary, whole);
}

void ModemSimulator::Deliver(const QString& sender, const QString& text) {
    if (m_options.textMode) {
        Send(Line(QStringLiteral("+CMT: \"%1\",,\"25/12/13,14:00:00+00\"").arg(sender)).chopped(2) +
             Line(text));
        return;
    }
    if (TextToSeptets(text).size() > kMaxSingleSeptets) {
        std::fprintf(stderr, "kestrins-modemsim: a reply holds at most 160 characters\n");
        return;
    }
    DeliverPdu(BuildTextDeliverPdu(sender, text));
}

void ModemSimulator::DeliverPdu(const QString& pdu) {
    // The +CMT length counts the octets after the service-centre field.
    const auto octets = FromHex(pdu);
    int length = 0;
    if (octets && !octets->isEmpty())
        length = int(octets->size()) - 1 - static_cast<unsigned char>(octets->at(0));
    Send(Line(QStringLiteral("+CMT: ,%1").arg(length)).chopped(2) + Line(pdu));
}

bool ModemSimulator::Control(const QString& rawLine) {
    const QString line = rawLine.trimmed();
    const qsizetype space = line.indexOf(QLatin1Char(' '));
    const QString verb = space < 0 ? line : line.left(space);
    const QString rest = space < 0 ? QString() : line.mid(space + 1);
    bool flag = false;
    if (verb.isEmpty()) return true;
    if (verb == QLatin1String("quit")) {
        emit QuitRequested();
        return false;
    }
    if (verb == QLatin1String("reply")) {
        Deliver(m_options.number, rest);
    } else if (verb == QLatin1String("deliver")) {
        const qsizetype cut = rest.indexOf(QLatin1Char(' '));
        if (cut <= 0) {
            std::fprintf(stderr, "kestrins-modemsim: deliver <number> <text>\n");
        } else {
            Deliver(rest.left(cut), rest.mid(cut + 1));
        }
    } else if (verb == QLatin1String("deliver-pdu")) {
        DeliverPdu(rest.trimmed().toUpper());
    } else if (verb == QLatin1String("silent") && OnOff(rest, flag)) {
        m_options.silent = flag;
    } else if (verb == QLatin1String("error") && OnOff(rest, flag)) {
        m_options.error = flag;
    } else if (verb == QLatin1String("textmode") && OnOff(rest, flag)) {
        m_options.textMode = flag;
    } else if (verb == QLatin1String("slow")) {
        bool ok = false;
        const int ms = rest.toInt(&ok);
        if (ok && ms >= 0) {
            m_options.slowMs = ms;
        } else {
            std::fprintf(stderr, "kestrins-modemsim: slow <milliseconds>\n");
        }
    } else if (verb == QLatin1String("raw")) {
        WriteNow(Unescape(rest));
    } else if (verb == QLatin1String("hangup")) {
        Hangup();
    } else if (verb == QLatin1String("reopen")) {
        OpenLine();
    } else {
        std::fprintf(stderr, "kestrins-modemsim: unknown control line: %s\n", qPrintable(line));
    }
    return true;
}

}  // namespace kestrins
