// The AT stream parser, fed with raw modem transcripts: whole, split across reads, and one
// character at a time.
#include <gtest/gtest.h>

#include <vector>

#include "at_parser.h"

using namespace kestrins;

namespace {

// Snapshot of the parser state after the last chunk. The notifications are the exception: they are
// gathered from every call, because each call hands out just those completed by its own chunk.
struct Outcome {
    bool ok = false;
    bool error = false;
    bool prompt = false;
    QString info;
    QStringList notifications;
};

// Feeds `chunks` after a command was written and reports what the parser made of them.
Outcome Feed(const std::vector<QString>& chunks, bool siemens = false) {
    ModemExchangeState s;
    // The Siemens cases rely on this flag outliving BeginModemCommand: the same "+CPIN: READY"
    // ends a command on a plain modem and must not end it here.
    s.SiemensModem = siemens;
    BeginModemCommand(s);
    Outcome out;
    for (const QString& chunk : chunks)
        out.notifications += ReceiveModemData(s, chunk).notifications;
    // The flags are read once, after the last chunk, so a flag raised midway counts only if later
    // chunks leave it standing.
    out.ok = s.OkReceived;
    out.error = s.ErrorReceived;
    out.prompt = s.PromptReceived;
    out.info = s.InfoText;
    return out;
}

// An empty text gives no chunks at all, so the parser is not called and the test sees the state
// just as BeginModemCommand left it. The whole-transcript variant passes one empty chunk instead.
std::vector<QString> Bytewise(const QString& text) {
    std::vector<QString> chunks;
    for (const QChar c : text) chunks.push_back(QString(c));
    return chunks;
}

}  // namespace

TEST(AtParser, TranscriptsGiveTheirFinalResults) {
    // The expected info is compared exactly, line ends included. The parser cuts off "\r\nOK\r\n"
    // and keeps the rest: "ATE0V1S0=0\r\r\nOK\r\n" leaves the echo with its own "\r". A "+CPIN:
    // READY" that itself ends the command is kept without line ends, while on a Siemens modem it
    // is ordinary answer text, kept with them until OK comes.
    const struct {
        const char* name;
        const char* transcript;
        bool siemens;
        bool ok, error, prompt;
        const char* info;
    } cases[] = {
        {"plain OK", "\r\nOK\r\n", false, true, false, false, ""},
        {"echo still on", "ATE0V1S0=0\r\r\nOK\r\n", false, true, false, false, "ATE0V1S0=0\r"},
        {"query answer", "\r\n+CSMS: 1,1,1\r\n\r\nOK\r\n", false, true, false, false,
         "\r\n+CSMS: 1,1,1\r\n"},
        {"send prompt", "\r\n> ", false, false, false, true, ""},
        {"ERROR", "\r\nERROR\r\n", false, false, true, false, ""},
        {"+CMS ERROR", "\r\n+CMS ERROR: 500\r\n", false, false, true, false, ""},
        {"+CME ERROR", "\r\n+CME ERROR: 10\r\n", false, false, true, false, ""},
        {"+CPIN ends a command", "\r\n+CPIN: READY\r\n", false, true, false, false, "+CPIN: READY"},
        {"+CPIN on a Siemens modem", "\r\n+CPIN: READY\r\n", true, false, false, false, ""},
        {"+CPIN then OK on a Siemens modem", "\r\n+CPIN: READY\r\n\r\nOK\r\n", true, true, false,
         false, "\r\n+CPIN: READY\r\n"},
        {"RING is skipped", "\r\nRING\r\n\r\nOK\r\n", false, true, false, false, ""},
        {"+CDS takes its PDU line with it", "\r\n+CDS: 6\r\n0791AB\r\n\r\nOK\r\n", false, true,
         false, false, ""},
        {"incomplete answer waits", "\r\n+CSMS: 1,1,1\r\n\r\nO", false, false, false, false, ""},
        {"text without line end", "garbage", false, false, false, false, ""},
    };
    for (const auto& c : cases) {
        const QString transcript = QLatin1String(c.transcript);
        // Both ways of cutting must give the same outcome. Fed one character at a time, the parser
        // sees every possible incomplete state of the transcript and must not settle on a result
        // too early.
        for (const auto& chunks : {std::vector<QString>{transcript}, Bytewise(transcript)}) {
            const Outcome o = Feed(chunks, c.siemens);
            EXPECT_EQ(o.ok, c.ok) << c.name;
            EXPECT_EQ(o.error, c.error) << c.name;
            EXPECT_EQ(o.prompt, c.prompt) << c.name;
            EXPECT_EQ(o.info, QLatin1String(c.info)) << c.name;
            // This holds for the +CDS case too, because status reports come back in a list of
            // their own, which Feed does not collect.
            EXPECT_TRUE(o.notifications.isEmpty()) << c.name;
        }
    }
}

TEST(AtParser, AnswerSplitAcrossReadsCompletesOnlyWithItsLastPiece) {
    ModemExchangeState s;
    BeginModemCommand(s);
    // The cut falls inside the word, so "\r\nO" has to stay in the buffer until "K\r\n" completes
    // it.
    ReceiveModemData(s, QStringLiteral("\r\nO"));
    EXPECT_FALSE(s.OkReceived);
    ReceiveModemData(s, QStringLiteral("K\r\n"));
    EXPECT_TRUE(s.OkReceived);
    // Both buffers must be empty after a final result. Text left in either would stand in front of
    // the next command's answer.
    EXPECT_TRUE(s.ReceiveBuffer.isEmpty());
    EXPECT_TRUE(s.ResponseBuffer.isEmpty());
}

TEST(AtParser, PromptAloneLeavesTheBufferEmpty) {
    ModemExchangeState s;
    // The prompt ends in a space and not in a line end, so it has to be recognised and consumed
    // without waiting for a complete line.
    ReceiveModemData(s, QStringLiteral("\r\n> "));
    EXPECT_TRUE(s.PromptReceived);
    EXPECT_TRUE(s.ReceiveBuffer.isEmpty());
}

TEST(AtParser, FinalResultKeepsItsKindAndErrorNumber) {
    using Kind = FinalResult::Kind;
    // Rows without a number expect the default one: "SIM not inserted" and -4 still give the kind
    // of error, but no usable number, and Text() then leaves the number out.
    const struct {
        const char* transcript;
        FinalResult expected;
        const char* text;
    } cases[] = {
        {"", {Kind::Incomplete}, "no result"},
        {"\r\nOK\r\n", {Kind::Ok}, "OK"},
        {"\r\n> ", {Kind::Prompt}, "prompt"},
        {"\r\nERROR\r\n", {Kind::Error}, "ERROR"},
        {"\r\n+CMS ERROR: 28\r\n", {Kind::CmsError, 28}, "+CMS ERROR 28"},
        {"\r\n+CMS ERROR: 331\r\n", {Kind::CmsError, 331}, "+CMS ERROR 331"},
        {"\r\n+CME ERROR: 10\r\n", {Kind::CmeError, 10}, "+CME ERROR 10"},
        {"\r\n+CME ERROR: SIM not inserted\r\n", {Kind::CmeError}, "+CME ERROR"},
        {"\r\n+CMS ERROR: -4\r\n", {Kind::CmsError}, "+CMS ERROR"},
        // A success parsed first stands against a failure in the same read.
        {"\r\n> \r\nERROR\r\n", {Kind::Prompt}, "prompt"},
    };
    for (const auto& c : cases) {
        for (const auto& chunks : {std::vector<QString>{QLatin1String(c.transcript)},
                                   Bytewise(QLatin1String(c.transcript))}) {
            // A fresh state for each way of cutting, since buffers and flags carry over from one
            // call to the next.
            ModemExchangeState s;
            BeginModemCommand(s);
            for (const QString& chunk : chunks) ReceiveModemData(s, chunk);
            EXPECT_EQ(s.Result, c.expected) << c.transcript;
            EXPECT_EQ(s.Result.Text(), QLatin1String(c.text)) << c.transcript;
            // The waiting loop reads success from OK or the prompt before it looks at ERROR.
            const bool succeeded = s.OkReceived || s.PromptReceived;
            // Result and the separate flags describe the same exchange and must agree. For "\r\n>
            // \r\nERROR\r\n" the prompt counts as success, so Failed() must be false whether or
            // not ErrorReceived is set. With no result yet, both are false.
            EXPECT_EQ(succeeded, c.expected.Succeeded()) << c.transcript;
            EXPECT_EQ(!succeeded && s.ErrorReceived, c.expected.Failed()) << c.transcript;
        }
    }
}

TEST(AtParser, NewMessageWaitsForItsPduLineAndDoesNotLeakIntoTheAnswer) {
    const QString transcript = QStringLiteral(
        "\r\n+CNMI: 2,2,0,0,0\r\n"
        "\r\n+CMT: ,24\r\n07914477581006F5040B917477009021F30000522131410000400131\r\n"
        "\r\nOK\r\n");
    // In the three-piece split the PDU line starts at offset 33, so the cuts at 40 and 70 both
    // fall inside it: the header is complete long before its message is.
    for (const auto& chunks :
         {std::vector<QString>{transcript}, Bytewise(transcript),
          std::vector<QString>{transcript.left(40), transcript.mid(40, 30), transcript.mid(70)}}) {
        ModemExchangeState s;
        BeginModemCommand(s);
        QStringList taken;
        for (const QString& chunk : chunks) taken += ReceiveModemData(s, chunk).notifications;
        // ASSERT and not EXPECT, because the lines below index taken[0].
        ASSERT_EQ(taken.size(), 1);
        // A notification is what follows "+CMT: " in the header, then "\r\n" and the PDU line,
        // without the closing line end. The message decoder is handed this form.
        EXPECT_EQ(taken[0], QStringLiteral(
                                ",24\r\n07914477581006F5040B917477009021F30000522131410000400131"));
        EXPECT_EQ(s.NotificationText, taken[0]);
        // The message and the command's answer are tracked apart: one read can leave an
        // acknowledgement due and the command complete.
        EXPECT_TRUE(s.AckPending);
        EXPECT_TRUE(s.OkReceived);
        EXPECT_EQ(s.InfoText, QStringLiteral("\r\n+CNMI: 2,2,0,0,0\r\n"));
    }
}

TEST(AtParser, AnswerFieldsAreReadByPrefixAndPosition) {
    // Fields count from 0 after the prefix: in "+CREG: 0,5" field 1 is 5. A field that is absent,
    // a field that is not a number and a missing prefix all give -1, so callers can tell them from
    // a real 0.
    const struct {
        const char* info;
        const char* prefix;
        int field;
        int value;
    } cases[] = {
        {"\r\n+CREG: 0,5\r\n", "+CREG", 1, 5}, {"\r\n+CSQ: 20,99\r\n", "+CSQ", 0, 20},
        {"\r\n+CMGS: 12\r\n", "+CMGS", 0, 12}, {"+CMGS:7", "+CMGS", 0, 7},
        {"\r\n+CREG: 0\r\n", "+CREG", 1, -1},  {"\r\n+CSQ: x,99\r\n", "+CSQ", 0, -1},
        {"\r\nOK\r\n", "+CMGS", 0, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AnswerField(QLatin1String(c.info), QLatin1String(c.prefix), c.field), c.value)
            << c.info;
}

TEST(AtParser, StatusReportsAreTakenLikeNewMessages) {
    const QString transcript = QStringLiteral(
        "\r\n+CDS: 25\r\n0006070B914477009021F3622131410000406221314100004000\r\n\r\nOK\r\n");
    for (const auto& chunks : {std::vector<QString>{transcript}, Bytewise(transcript)}) {
        ModemExchangeState s;
        BeginModemCommand(s);
        // Collects over all calls, since with single characters the report comes out of just one
        // of them.
        ReceiveResult all;
        for (const QString& chunk : chunks) {
            const ReceiveResult r = ReceiveModemData(s, chunk);
            all.statusReports += r.statusReports;
            all.notifications += r.notifications;
        }
        EXPECT_EQ(all.statusReports,
                  QStringList{QStringLiteral(
                      "25\r\n0006070B914477009021F3622131410000406221314100004000")});
        EXPECT_TRUE(all.notifications.isEmpty());
        // A status report needs acknowledging just as a new message does, although it travels in a
        // separate list.
        EXPECT_TRUE(s.AckPending);
        EXPECT_TRUE(s.OkReceived);
    }
}

TEST(AtParser, StoredMessageNoticeIsTakenOutOfTheAnswerAndMarksAReadAsDue) {
    // Alone, inside a command's answer, and split anywhere.
    for (const char* transcript : {"\r\n+CMTI: \"SM\",3\r\n\r\nOK\r\n",
                                   "\r\n+CSQ: 20,99\r\n\r\n+CMTI: \"SM\",3\r\n\r\nOK\r\n"}) {
        for (const auto& chunks : {std::vector<QString>{QLatin1String(transcript)},
                                   Bytewise(QLatin1String(transcript))}) {
            ModemExchangeState s;
            BeginModemCommand(s);
            for (const QString& chunk : chunks) ReceiveModemData(s, chunk);
            EXPECT_TRUE(s.StoredWaiting) << transcript;
            EXPECT_TRUE(s.OkReceived) << transcript;
            // In the second transcript the notice stands between the +CSQ line and OK, so it has
            // to be lifted out of the middle of an answer.
            EXPECT_FALSE(s.InfoText.contains(QLatin1String("CMTI"))) << transcript;
            // The notice carries no message, just word of one the modem has stored, so there is
            // nothing to acknowledge. StoredWaiting asks for a read instead.
            EXPECT_FALSE(s.AckPending) << transcript;
        }
    }
}

TEST(AtParser, ListedMessagesAreTakenWithTheirPlaceAndStatus) {
    const QString pdu1 = QStringLiteral("0004AB");
    const QString pdu2 = QStringLiteral("07914477009000F0040C9144770090");
    // The first number of a header is the message's place and the second its status; what follows
    // may be empty or a quoted name. A header followed by another header is dropped and the second
    // one still gets its PDU. "0004A" is refused for its odd number of digits, and the last PDU
    // needs no line end.
    const struct {
        QString info;
        QList<ListedMessage> messages;
    } cases[] = {
        {QString(), {}},
        {QStringLiteral("\r\n+CMGL: 1,0,,2\r\n") + pdu1 +
             QStringLiteral("\r\n+CMGL: 17,1,\"x\",14\r\n") + pdu2 + QStringLiteral("\r\n"),
         {{1, 0, pdu1}, {17, 1, pdu2}}},
        // A header whose PDU line is missing or no PDU, and a header without numbers.
        {QStringLiteral("\r\n+CMGL: 1,0,,2\r\n+CMGL: 2,1,,2\r\n") + pdu1, {{2, 1, pdu1}}},
        {QStringLiteral("\r\n+CMGL: 1,0,,2\r\nXYZ1\r\n+CMGL: 2,0,,2\r\n0004A\r\n"), {}},
        {QStringLiteral("\r\n+CMGL: a,b\r\n") + pdu1, {}},
        {QStringLiteral("\r\n+CMGL: 4,3,,2\r\n") + pdu1, {{4, 3, pdu1}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseMessageList(c.info), c.messages) << c.info.toStdString();
}

TEST(AtParser, StorageAnswerNamesWhereMessagesAreReadAndStored) {
    // The first storage gives the name read from and its used count, the third gives where new
    // messages go. So "ME",0,100,"SM",3,30,"MT",3,130 yields ME, 0 and MT. One bad storage voids
    // the whole answer: the used count is then -1, which keeps it apart from an empty store's 0.
    const struct {
        const char* info;
        const char* read;
        int used;
        const char* received;
    } cases[] = {
        {"\r\n+CPMS: \"SM\",2,30,\"SM\",2,30,\"SM\",2,30\r\n", "SM", 2, "SM"},
        {"\r\n+CPMS: \"ME\",0,100,\"SM\",3,30,\"MT\",3,130\r\n", "ME", 0, "MT"},
        // Too few storages, a name that could carry a command, no answer at all.
        {"\r\n+CPMS: \"SM\",2,30\r\n", "", -1, ""},
        {"\r\n+CPMS: \"SM\",2,30,\"SM\",2,30,\"S\r\nM\",2,30\r\n", "", -1, ""},
        {"", "", -1, ""},
    };
    for (const auto& c : cases) {
        const StorageUse use = ParseStorageUse(QLatin1String(c.info));
        EXPECT_EQ(use.read, QLatin1String(c.read)) << c.info;
        EXPECT_EQ(use.used, c.used) << c.info;
        EXPECT_EQ(use.received, QLatin1String(c.received)) << c.info;
    }
}

TEST(AtParser, APromptAfterNoiseOnTheLineIsStillSeen) {
    // The noise comes with and without a line end before it; in both forms "\r\n> " must be found
    // behind text that is not part of any answer.
    for (const char* transcript : {"xq#@!\r\n> ", "\r\nxq#@!\r\n> ", "\r\n> "}) {
        for (const auto& chunks : {std::vector<QString>{QLatin1String(transcript)},
                                   Bytewise(QLatin1String(transcript))}) {
            ModemExchangeState s;
            BeginModemCommand(s);
            for (const QString& chunk : chunks) ReceiveModemData(s, chunk);
            EXPECT_TRUE(s.PromptReceived) << transcript;
        }
    }
}

TEST(AtParser, HeaderWithoutPduLineIsTakenOnceWhenTheLineArrives) {
    // No command is begun here: notifications must also be recognised while the line is idle.
    ModemExchangeState s;
    EXPECT_TRUE(ReceiveModemData(s, QStringLiteral("\r\n+CMT: ,5\r\n")).notifications.isEmpty());
    // "0004AB" would pass as a whole PDU by its digits. Only the line end shows that it is
    // complete, so nothing may be handed out yet.
    EXPECT_TRUE(ReceiveModemData(s, QStringLiteral("0004AB")).notifications.isEmpty());
    EXPECT_FALSE(s.AckPending);
    EXPECT_EQ(ReceiveModemData(s, QStringLiteral("CD\r\n")).notifications,
              QStringList{QStringLiteral(",5\r\n0004ABCD")});
    // An empty read runs the parser over whatever is still buffered, which shows that the
    // notification was removed when it was taken and is not reported twice.
    EXPECT_TRUE(ReceiveModemData(s, QString()).notifications.isEmpty());
    // A blank line in front of a notification does not hide it.
    EXPECT_EQ(
        ReceiveModemData(s, QStringLiteral("\r\n\r\n+CMT: ,1\r\n00\r\n")).notifications.size(), 1);
}

TEST(AtParser, LateOkCompletesTheNextCommand) {
    ModemExchangeState s;
    BeginModemCommand(s);
    ReceiveModemData(s, QStringLiteral("\r\nSLOW MODEM\r\n"));
    EXPECT_FALSE(s.OkReceived);  // the first command timed out here
    // Beginning a command does not clear the lines already collected.
    BeginModemCommand(s);
    ReceiveModemData(s, QStringLiteral("\r\nOK\r\n"));
    EXPECT_TRUE(s.OkReceived);
    // The unfinished answer of the first command therefore stands in front of the second one's, so
    // InfoText may hold lines the current command did not ask for. AnswerField copes with this by
    // searching for its prefix.
    EXPECT_EQ(s.InfoText, QStringLiteral("\r\nSLOW MODEM\r\n"));
}

TEST(AtParser, ErrorDiscardsWhatPrecededIt) {
    ModemExchangeState s;
    ReceiveModemData(s, QStringLiteral("\r\n+CSMS: 0\r\n\r\nERROR\r\n"));
    EXPECT_TRUE(s.ErrorReceived);
    // Unlike a timeout, an error throws away the collected lines, so the next command's InfoText
    // starts empty.
    EXPECT_TRUE(s.ResponseBuffer.isEmpty());
    BeginModemCommand(s);
    ReceiveModemData(s, QStringLiteral("\r\nOK\r\n"));
    EXPECT_EQ(s.InfoText, QString());
}

TEST(AtParser, TextWithoutLineEndsIsDroppedAtTheBound) {
    ModemExchangeState s;
    const QString block(1000, QLatin1Char('x'));
    qsizetype dropped = 0;
    int reports = 0;
    // 70 blocks of 1000 make 70000 characters without a line end. The counts below depend on
    // kModemBufferLimit: the text must cross it exactly once, so a limit of 70000 or more, or a
    // much smaller one, breaks this test.
    for (int i = 0; i < 70; ++i) {
        const ReceiveResult r = ReceiveModemData(s, block);
        if (r.droppedCharacters > 0) ++reports;
        dropped += r.droppedCharacters;
        EXPECT_LE(s.ReceiveBuffer.size(), kModemBufferLimit);
    }
    EXPECT_EQ(reports, 1);
    // On overflow the whole buffered text goes, not just the part above the limit, which is why
    // the dropped count exceeds the limit.
    EXPECT_GT(dropped, kModemBufferLimit);
    // The line works again once the modem answers properly.
    BeginModemCommand(s);
    // The extra "\r\n" in front ends the run of x still in the buffer, so that OK stands on a line
    // of its own.
    ReceiveModemData(s, QStringLiteral("\r\n\r\nOK\r\n"));
    EXPECT_TRUE(s.OkReceived);
}

TEST(AtParser, LinesThatNeverMeetAFinalResultAreDroppedAtTheBound) {
    ModemExchangeState s;
    int reports = 0;
    // These lines are complete, so they pass from the receive buffer into ResponseBuffer and wait
    // there for a final result. At 12 characters each, 10000 of them make 120000, enough to cross
    // the bound once but not twice.
    for (int i = 0; i < 10000; ++i)
        if (ReceiveModemData(s, QStringLiteral("\r\n+CREG: 1\r\n")).droppedCharacters > 0)
            ++reports;
    EXPECT_EQ(reports, 1);
    EXPECT_LE(s.ResponseBuffer.size(), kModemBufferLimit);
}
