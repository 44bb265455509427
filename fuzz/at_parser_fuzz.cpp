// The AT stream parser sees every byte the serial line delivers, cut into chunks at random
// places. Whatever arrives, it keeps its buffers within their limit and never crashes.
// The first input byte picks the chunk size; the rest is the line's traffic.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "at_parser.h"
#include "pdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrins;
    if (size == 0) return 0;
    const size_t chunk = size_t(data[0] % 64) + 1;
    const QString stream =
        QString::fromLatin1(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    ModemExchangeState state;
    state.SiemensModem = (data[0] & 0x80) != 0;
    for (qsizetype at = 0; at < stream.size(); at += qsizetype(chunk)) {
        // A command is written now and then, as the server does while traffic arrives.
        if ((at / qsizetype(chunk)) % 5 == 0) BeginModemCommand(state);
        const ReceiveResult result = ReceiveModemData(state, stream.mid(at, qsizetype(chunk)));
        for (const QString& notification : result.notifications)
            (void)DecodeDeliverPdu(PduOfNotification(notification));
        if (state.ReceiveBuffer.size() > kModemBufferLimit ||
            state.ResponseBuffer.size() > kModemBufferLimit)
            std::abort();
    }
    return 0;
}
