// The SMS-DELIVER decoder takes whatever a modem hands over in a +CMT notification: a
// message or an error naming the field, never a crash or a read past the end. The input is
// read as the hex text of a PDU (the way it arrives on the line), for the codec's helpers as
// packed septets, and as a text that the server stores and sends: its parts, counted ahead
// and built, agree and decode back to the stored text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrins;
    const QString text = QString::fromLatin1(reinterpret_cast<const char*>(data), qsizetype(size));

    const DeliverResult result = DecodeDeliverPdu(text);
    if (result.message.has_value() == !result.error.isEmpty()) std::abort();
    if (result.message) {
        const DeliverMessage& m = *result.message;
        if (m.msgtype < kNotStored || m.msgtype > kUcs2Text) std::abort();
        if (FromHex(m.userData) == std::nullopt && !m.userData.isEmpty()) std::abort();
        // A stored text reads back through the same path the reply processing uses.
        if (m.msgtype == kTextMessage) (void)UnpackSeptets(m.userData);
    }

    // The notification splitter and the submit decoder the simulator uses see the same bytes.
    (void)DecodeDeliverPdu(PduOfNotification(text));
    (void)DecodeSubmitPdu(text);
    (void)UnpackSeptets(text);
    (void)SeptetCount(text);
    (void)DecodeStoredText(kUcs2Text, text);

    const QString typed = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const StoredText stored = EncodeStoredText(typed);
    const SubmitMessage sent = BuildSubmit(stored.msgtype, QStringLiteral("+1"), stored.content, 1);
    if (!sent.Ok()) {
        // Only a text of more than 255 parts may be refused.
        if (StoredTextPartCount(typed) <= 255) std::abort();
        return 0;
    }
    if (int(sent.parts.size()) != StoredTextPartCount(typed)) std::abort();
    QString rejoined;
    for (const SubmitPdu& part : sent.parts) {
        const SubmitDecodeResult decoded = DecodeSubmitPdu(part.pdu);
        if (!decoded.message) std::abort();
        rejoined += decoded.message->text;
    }
    if (rejoined != DecodeStoredText(stored.msgtype, stored.content)) std::abort();
    return 0;
}
