// Alert request protocol: the listener, its connection slots, the allow-list and the two
// commands. Reading and answering a request is pure (request_protocol.h); this file adds the
// sockets and the database.
#include <sys/socket.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include "clock.h"
#include "datastore.h"
#include "eventlog.h"
#include "pdu.h"
#include "request_protocol.h"
#include "server.h"
#include "service_error.h"
#include "textutil.h"

namespace kestrins {

namespace {

constexpr int kSlotCount = 10;

// A dotted part read as a number: leading digits count, anything else is 0.
qint64 AddressPart(const QString& text) {
    qint64 value = 0;
    for (const QChar c : text.trimmed()) {
        if (!c.isDigit() || value > 1000000) break;
        value = value * 10 + c.digitValue();
    }
    return value;
}

// A connection whose peer has closed while the close is still waiting to be handled: its
// slot is as good as free. A client that closes and at once connects again must not find all
// ten slots held by connections that are already gone.
bool PeerHasClosed(QTcpSocket* socket) {
    if (socket->state() != QAbstractSocket::ConnectedState) return true;
    if (socket->bytesAvailable() > 0) return false;
    char byte;
    return ::recv(int(socket->socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

QString Ipv4Text(const QHostAddress& address) {
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    return ok ? QHostAddress(v4).toString() : address.toString();
}

}  // namespace

void KestrinServer::StartListener(quint16 port) {
    if (!m_listener) {
        m_listener = new QTcpServer(this);
        connect(m_listener, &QTcpServer::newConnection, this,
                &KestrinServer::sckServer_ConnectionRequest);
    }
    if (!m_listener->listen(QHostAddress::AnyIPv4, port))
        throw ServiceError(10048, m_listener->errorString());
}

quint16 KestrinServer::ListenerPort() const {
    return (m_listener && m_listener->isListening()) ? m_listener->serverPort() : 0;
}

int KestrinServer::OpenConnectionCount() const {
    int count = 0;
    for (int i = 1; i <= kSlotCount; ++i)
        if (m_slots[i]) ++count;
    return count;
}

void KestrinServer::sckServer_ConnectionRequest() {
    while (m_listener && m_listener->hasPendingConnections()) {
        QTcpSocket* socket = m_listener->nextPendingConnection();
        if (!socket) break;
        const QString peer = Ipv4Text(socket->peerAddress());
        const QString local = Ipv4Text(socket->localAddress());
        if (!IsClientAllowed(peer, local)) {
            // Not on the allow-list: no answer, and the connection does not linger.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The next free slot in rotation order after the one used last.
        int slot = 0;
        for (int step = 1; step <= kSlotCount; ++step) {
            const int candidate = (LastConnectionSlot + step - 1) % kSlotCount + 1;
            if (!m_slots[candidate]) {
                slot = candidate;
                break;
            }
        }
        for (int step = 1; step <= kSlotCount && slot == 0; ++step) {
            const int candidate = (LastConnectionSlot + step - 1) % kSlotCount + 1;
            if (PeerHasClosed(m_slots[candidate])) {
                sckServer_Close(candidate);
                slot = candidate;
            }
        }
        if (slot == 0) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        LastConnectionSlot = short(slot);
        m_slots[slot] = socket;
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            for (int i = 1; i <= kSlotCount; ++i)
                if (m_slots[i] == socket) sckServer_DataArrival(i);
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            for (int i = 1; i <= kSlotCount; ++i)
                if (m_slots[i] == socket) sckServer_Close(i);
        });
        // Data that arrived before the slot was wired up.
        if (socket->bytesAvailable() > 0) sckServer_DataArrival(slot);
    }
}

void KestrinServer::sckServer_DataArrival(int index) {
    if (index < 1 || index > kSlotCount || !m_slots[index]) return;
    QTcpSocket* socket = m_slots[index];
    const QByteArray request = socket->readAll();
    if (request.isEmpty()) return;
    socket->write(AnswerRequest(request));
    socket->flush();
}

void KestrinServer::sckServer_Close(int index) {
    if (index < 1 || index > kSlotCount || !m_slots[index]) return;
    QTcpSocket* socket = m_slots[index];
    m_slots[index] = nullptr;
    socket->disconnect(this);
    socket->deleteLater();
}

bool KestrinServer::IsClientAllowed(const QString& remoteAddress, const QString& localAddress) {
    if (remoteAddress == localAddress) return true;
    SqlParams parts;
    for (int i = 0; i < 4; ++i)
        parts << AddressPart(SplitField(QStringLiteral("."), remoteAddress, i));
    auto records = OpenRecords(QStringLiteral("select 1 from tbIPAllowed "
                                              "where IP11=? and IP21=? and IP31=? and IP41=? "
                                              "limit 1"),
                               parts);
    if (!records) {
        LogServiceEvent(QStringLiteral("Unable to read the client address list: ") +
                        Store().LastError());
        return false;
    }
    const bool allowed = !records->Eof();
    records->Close();
    return allowed;
}

QString KestrinServer::FindGroupMember(const QString& group, int level) {
    return LookupGroupMember(group, level).value_or(QString());
}

std::optional<QString> KestrinServer::LookupGroupMember(const QString& group, qint64 level) {
    auto records = OpenRecords(QStringLiteral("select usr_mobile from tbalertusr "
                                              "where grp_code=? and usr_lvl=? limit 1"),
                               {group, level});
    if (!records) return std::nullopt;
    QString mobile;
    if (!records->Eof()) mobile = records->Text(QStringLiteral("usr_mobile"));
    records->Close();
    return mobile;
}

QByteArray KestrinServer::AnswerRequest(const QByteArray& bytes) {
    const AlertRequest request = ParseAlertRequest(bytes);
    QString error;
    QString response;
    switch (request.kind) {
        case AlertRequest::Kind::Invalid:
            error = QLatin1String(kInvalidRequestFormat);
            break;
        case AlertRequest::Kind::Status:
            response = StatusResponse(StatusText(ModemState));
            break;
        case AlertRequest::Kind::Unknown:
            error = QStringLiteral("Unknown Command '") + request.command + QStringLiteral("'");
            break;
        case AlertRequest::Kind::Alert:
            error = CreateAlert(request.group, request.message);
            if (error.isEmpty()) response = SuccessResponse();
            break;
    }
    if (!error.isEmpty()) response = ErrorResponse(error);
    const QByteArray wire = EncodeResponse(response, request.singleByte);
    // Logged after the answer is composed, so that a slow log never delays it.
    if (!error.isEmpty()) LogServiceEvent(error);
    return wire;
}

// Creates an alert waiting at level 1 and queues its first message. Empty on success,
// otherwise the error text for the client.
QString KestrinServer::CreateAlert(const QString& group, const QString& rawMessage) {
    const QString message = ApplyPlaceholders(rawMessage, Clock::Now());

    const std::optional<QString> member = LookupGroupMember(group, 1);
    if (!member) return QStringLiteral("Unable to read group members from database");
    const QString mobile = *member;
    if (mobile.isEmpty())
        return QStringLiteral("Unable to locate Group Member for '") + group + QStringLiteral("'");

    // The three codes are drawn in a transaction of their own, and the alert's rows are
    // written in one nested inside it: a failed alert still leaves its codes consumed, and an
    // accepted one costs a single commit to disk instead of one per draw.
    const QString genericFailure = QStringLiteral("Unable add alert event to database");
    if (!BeginTrans()) return genericFailure;
    const qint64 alertCode = NextAlertCode();
    const qint64 responseCode = NextResponseCode();
    const qint64 levelCode = NextLevelCode();
    if (alertCode < 0 || responseCode < 0 || levelCode < 0 || !BeginTrans()) {
        CommitTrans();
        return genericFailure;
    }
    auto fail = [](const QString& text) {
        Rollback();
        CommitTrans();
        return text;
    };
    const QVariant groupValue = group.isEmpty() ? QVariant() : QVariant(group);
    const QVariant messageValue = message.isEmpty() ? QVariant() : QVariant(message);

    if (!ExecuteSql(QStringLiteral("insert into tbalert (alr_code,grp_code,msg_text,usr_lvl) "
                                   "values (?,?,?,1)"),
                    {alertCode, groupValue, messageValue})) {
        const QString engineError = Store().LastError();
        return fail(genericFailure + QStringLiteral(".\r\n") + engineError);
    }
    if (!ExecuteSql(QStringLiteral("insert into tbalertlvl (lvl_code,rsp_code,alr_code,usr_lvl) "
                                   "values (?,?,?,1)"),
                    {levelCode, responseCode, alertCode}))
        return fail(genericFailure);
    if (!ExecuteSql(QStringLiteral("insert into tbalertnew "
                                   "(rsp_code,alr_code,lvl_code,grp_code,msg_text,usr_lvl) "
                                   "values (?,?,?,?,?,1)"),
                    {responseCode, alertCode, levelCode, groupValue, messageValue}))
        return fail(genericFailure);

    const double outCode = NextOutCode();
    if (outCode < 0) return fail(genericFailure);
    const QString packed = PackSeptets(LevelMessageText(responseCode, message));
    if (!ExecuteSql(QStringLiteral("insert into tboutqueue (msgcode,msgno,msgcontent) "
                                   "values (?,?,?)"),
                    {qint64(outCode), mobile, packed}))
        return fail(genericFailure);

    if (!CommitTrans()) return fail(genericFailure);
    if (!CommitTrans()) return genericFailure;  // a commit that fails leaves nothing behind
    OutgoingPending = true;
    return {};
}

}  // namespace kestrins
