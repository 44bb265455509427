// The status-report decoder takes whatever a modem hands over in a +CDS notification: a
// report or an error naming the field, never a crash or a read past the end. A report that
// names a number reads back the same after being built again.
#include <QDate>
#include <QTime>
#include <QTimeZone>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pdu.h"

namespace {

using namespace kestrins;

// "" or a real date and time as "yyyy-MM-dd HH:mm:ss".
bool IsTimeText(const QString& text) {
    if (text.isEmpty()) return true;
    return text.size() == 19 &&
           QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd")).isValid() &&
           QTime::fromString(text.mid(11), QStringLiteral("HH:mm:ss")).isValid();
}

void Check(const QString& text) {
    const StatusReportResult result = DecodeStatusReportPdu(text);
    if (result.report.has_value() == !result.error.isEmpty()) std::abort();
    if (!result.report) return;
    const StatusReport& r = *result.report;
    if (r.messageReference < 0 || r.messageReference > 255) std::abort();
    if (r.status < 0 || r.status > 255) std::abort();
    if (!IsTimeText(r.serviceCentreTime) || !IsTimeText(r.dischargeTime)) std::abort();
    (void)OutcomeOfStatus(r.status);

    // A name, digits with other semi-octets, or a name that is digits once its blanks are
    // trimmed (EncodeAddress trims) does not come back as it stands.
    if (r.recipient != r.recipient.trimmed() || !EncodeAddress(r.recipient)) return;
    const QDateTime when(QDate(2024, 2, 29), QTime(23, 59, 59), QTimeZone(-12600));
    const StatusReportResult again = DecodeStatusReportPdu(
        BuildStatusReportPdu(r.messageReference, r.recipient, r.status, when));
    if (!again.report || again.report->messageReference != r.messageReference ||
        again.report->recipient != r.recipient || again.report->status != r.status ||
        again.report->dischargeTime != QLatin1String("2024-02-29 23:59:59"))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromLatin1(reinterpret_cast<const char*>(data), qsizetype(size));
    Check(text);
    // The notification splitter sees the same bytes, as a whole +CDS notification.
    Check(PduOfNotification(text));
    return 0;
}
