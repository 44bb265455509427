// The events API's readers take whatever a sender posts: an event or the errors naming its
// fields (never both, never neither), a notification or its reason, never a crash. What an
// accepted event carries is within the limits the server relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "api_events.h"

namespace {

using namespace kestrins;

void Check(const QByteArray& body) {
    const EnqueueReading event = ParseEnqueue(body);
    if (event.event.has_value() == !event.errors.isEmpty()) std::abort();
    if (event.event) {
        const EnqueueEvent& e = *event.event;
        if (e.routingKey.trimmed().isEmpty() || e.dedupKey.toUcs4().size() > kMaxDedupKeyLength)
            std::abort();
        if (e.action != EventAction::Trigger && e.dedupKey.trimmed().isEmpty()) std::abort();
        if (e.action == EventAction::Trigger && e.summary.trimmed().isEmpty()) std::abort();
        (void)EnqueueSuccessBody(e.dedupKey);
    } else {
        (void)EnqueueInvalidBody(event.errors);
    }
    const AlertmanagerReading notice = ParseAlertmanager(body);
    if (notice.notice.has_value() == !notice.error.isEmpty()) std::abort();
    if (notice.notice) {
        if (notice.notice->groupKey.trimmed().isEmpty() || notice.notice->firing < 0) std::abort();
        (void)AlertmanagerText(*notice.notice);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Check(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    return 0;
}
