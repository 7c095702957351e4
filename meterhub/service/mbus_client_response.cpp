/*
 * Collects the typed arguments of a client answer in a growable per-block store and turns a row of
 * responseTable into the answer text, filling the row's placeholders from those arguments. Each
 * sender picks a row from the block's current command, the mode and ret, builds the text into
 * sendBuffer with a trailing newline and writes it to the client socket. The store in sndMsgArgv,
 * sndMsgArgc and sndMsgArgCapacity is freed only by deleteResponseArgs(), so arguments are added
 * before a send and can serve a second build. Numeric values are formatted into the block's single
 * argValueText buffer, which each format call overwrites.
 */
#include "mbus_client_response.h"

#include "mbus_alloc.h"
#include "mbus_client_communication.h"
#include "mbus_client_thread.h"
#include "mbus_control.h"
#include "mbus_log.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Slots the store gets on its first growth; each later growth doubles it, giving 16, 32, 64 and so
// on.
constexpr int FIRST_ARG_CAPACITY = 16;
const char *const kModule = "mbus_client_communication";

/* ---- The argument store ---------------------------------------------------------------------- */

char *copyText(TCPIoCtrl *block, const char *text)
{
    // Allocates strlen+1 so the terminator is copied too; a null result from myAlloc is returned
    // as is and callers treat it as out of memory.
    const size_t size = strlen(text) + 1;
    char *copy =
        static_cast<char *>(myAlloc(size, kModule, __LINE__, blockThreadName(block), "addClientResponseArg"));
    if (copy)
        memcpy(copy, text, size);
    return copy;
}

bool growArgumentStore(TCPIoCtrl *block)
{
    // Nothing changes while a free slot exists; otherwise a new array is allocated, the used
    // entries are copied bytewise (their name and text pointers move unchanged) and the old one is
    // freed. On allocation failure the old store stays intact.
    if (block->sndMsgArgc < block->sndMsgArgCapacity)
        return true;
    const int32_t capacity = block->sndMsgArgCapacity > 0 ? block->sndMsgArgCapacity * 2 : FIRST_ARG_CAPACITY;
    ClientResponseArg *store = static_cast<ClientResponseArg *>(
        myAlloc(sizeof(ClientResponseArg) * static_cast<size_t>(capacity), kModule, __LINE__,
                blockThreadName(block), "addClientResponseArg"));
    if (!store)
        return false;
    if (block->sndMsgArgc > 0)
        memcpy(store, block->sndMsgArgv, sizeof(ClientResponseArg) * static_cast<size_t>(block->sndMsgArgc));
    myFree(block->sndMsgArgv, kModule, __LINE__, blockThreadName(block), "addClientResponseArg");
    block->sndMsgArgv = store;
    block->sndMsgArgCapacity = capacity;
    return true;
}

bool isTextType(BusDataType type)
{
    // String and boolean values are held as allocated text (a boolean as "1" or "0"), so these two
    // types own value.text, which deleteResponseArgs() must free.
    return type == BusDataTypeString || type == BusDataTypeBoolean;
}

/* ---- The answer text --------------------------------------------------------------------------- */

/*
 * The answer under construction. fromTemplate marks every character that came from a template or
 * a group text; placeholders are looked for only there, so a value that happens to contain a
 * placeholder text is never replaced later. overflow is set by the first change that would make
 * the text longer than MBUS_MAX_ANSWER_LENGTH; that change is not made.
 */
struct AnswerText
{
    char text[MBUS_MAX_ANSWER_LENGTH + 1];
    // One flag per character of text: 1 for template characters, 0 for filled-in values. Every
    // append and replace keeps it in step with text.
    uint8_t fromTemplate[MBUS_MAX_ANSWER_LENGTH + 1];
    // Characters in text without the terminator; changes that would take it above
    // MBUS_MAX_ANSWER_LENGTH are refused.
    int length;
    bool overflow;
};

void answerAppend(AnswerText *answer, const char *text, bool fromTemplate)
{
    const int length = static_cast<int>(strlen(text));
    // All or nothing: text that does not fit in full is not appended in part. For example, at
    // length MAX-3, appending 5 characters sets overflow and leaves the text as it was.
    if (answer->length + length > MBUS_MAX_ANSWER_LENGTH) {
        answer->overflow = true;
        return;
    }
    memcpy(answer->text + answer->length, text, static_cast<size_t>(length));
    memset(answer->fromTemplate + answer->length, fromTemplate ? 1 : 0, static_cast<size_t>(length));
    answer->length += length;
    answer->text[answer->length] = '\0';
}

void answerSet(AnswerText *answer, const char *text)
{
    // Starts a new answer from a template; all of its characters count as template text, so its
    // placeholders can be filled.
    answer->length = 0;
    answer->text[0] = '\0';
    answerAppend(answer, text, true);
}

/* The next occurrence of the placeholder at or behind from that lies wholly in template text. */
char *findPlaceholder(AnswerText *answer, const char *placeholder, int from)
{
    const size_t length = strlen(placeholder);
    // A hit counts only if no character in its range has a 0 flag, meaning none came from a filled
    // value. The search goes on from the next character, so overlapping hits are tried too.
    for (char *hit = strstr(answer->text + from, placeholder); hit; hit = strstr(hit + 1, placeholder)) {
        const int start = static_cast<int>(hit - answer->text);
        if (memchr(answer->fromTemplate + start, 0, length) == nullptr)
            return hit;
    }
    return nullptr;
}

/* Replaces every template occurrence of the placeholder by the value (null: removes them), all or
 * none; false when there is none. */
bool answerReplace(AnswerText *answer, const char *placeholder, const char *value)
{
    const int placeholderLength = static_cast<int>(strlen(placeholder));
    const int valueLength = value ? static_cast<int>(strlen(value)) : 0;
    // The first pass only counts hits, so the length check below covers all replacements together
    // and either every one is made or none is.
    int count = 0;
    for (char *hit = findPlaceholder(answer, placeholder, 0); hit;
         hit = findPlaceholder(answer, placeholder, static_cast<int>(hit - answer->text) + placeholderLength))
        ++count;
    if (count == 0)
        return false;
    // For example, two hits of "<REASON>" (8 characters) replaced by "timeout" (7) change the
    // length by 2*(7-8) = -2. On overflow true is still returned, so the caller does not also
    // report a missing placeholder.
    if (answer->length + count * (valueLength - placeholderLength) > MBUS_MAX_ANSWER_LENGTH) {
        answer->overflow = true;
        return true;
    }
    int from = 0;
    for (char *hit = findPlaceholder(answer, placeholder, from); hit;
         hit = findPlaceholder(answer, placeholder, from)) {
        const int start = static_cast<int>(hit - answer->text);
        const int tail = answer->length - start - placeholderLength;
        // Moves the tail, terminator included, to where the value will end, then writes the value.
        // The tail's flags move with it and the value's flags become 0, so later searches skip the
        // inserted text.
        memmove(answer->text + start + valueLength, hit + placeholderLength, static_cast<size_t>(tail) + 1);
        memmove(answer->fromTemplate + start + valueLength, answer->fromTemplate + start + placeholderLength,
                static_cast<size_t>(tail));
        if (valueLength > 0)
            memcpy(answer->text + start, value, static_cast<size_t>(valueLength));
        memset(answer->fromTemplate + start, 0, static_cast<size_t>(valueLength));
        answer->length += valueLength - placeholderLength;
        // The search resumes behind the inserted value, so a placeholder text inside the value is
        // not matched.
        from = start + valueLength;
    }
    return true;
}

void answerRemove(AnswerText *answer, const char *placeholder)
{
    // Drops an unfilled placeholder from the answer; finding none is not an error here.
    answerReplace(answer, placeholder, nullptr);
}

/* ---- Filling rules ----------------------------------------------------------------------------- */

struct Builder
{
    TCPIoCtrl *block;
    AnswerText *answer;
    // Template named in the report of an unmatched argument; some rows swap in their own fixed
    // template before filling.
    const char *templateText;
};

const ClientResponseArg &argumentAt(const Builder &b, int index)
{
    return b.block->sndMsgArgv[index];
}

int argumentCount(const Builder &b)
{
    return b.block->sndMsgArgc;
}

bool isNamed(const ClientResponseArg &argument, const char *name)
{
    return strcmp(argument.name, name) == 0;
}

void reportNoPlaceholder(const Builder &b, const ClientResponseArg &argument, const char *value)
{
    TCPIoCtrl *block = b.block;
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                   "Kein passender Platzhalter für { \"%s\", \"%s\" } im Template \"%s\" gefunden.\n",
                   argument.name, value, b.templateText);
    // The answer is still built and sent; only block->ret records the bad argument, and
    // buildRow()'s result does not depend on it.
    block->ret = RET_ERROR_INV_ARG;
}

/* Fills the placeholder named by the argument with the given text (its value when null). */
void fillNamed(const Builder &b, const ClientResponseArg &argument, const char *text = nullptr)
{
    // For numeric arguments, value points into block->argValueText, so it must be used before the
    // next format call.
    const char *value = text ? text : formatClientResponseArg(b.block, &argument);
    // The placeholder searched for is the argument's own name: an argument named "<UNIT>" fills
    // "<UNIT>".
    if (!answerReplace(b.answer, argument.name, value))
        reportNoPlaceholder(b, argument, value);
}

/* Each argument's value fills placeholder in turn; separatorAndPlaceholder opens the next one. */
void fillSequence(const Builder &b, const char *placeholder, const char *separatorAndPlaceholder)
{
    // Names are ignored here: the i-th argument fills whatever template occurrence of placeholder
    // exists. With "<BYTE>", separator " <BYTE>" and values 68 and 0A, the text goes "<BYTE>" →
    // "68" → "68 <BYTE>" → "68 0A". With no arguments the template's placeholder is simply
    // removed.
    const int count = argumentCount(b);
    for (int i = 0; i < count; ++i) {
        answerReplace(b.answer, placeholder, formatClientResponseArg(b.block, &argumentAt(b, i)));
        if (i < count - 1)
            answerAppend(b.answer, separatorAndPlaceholder, true);
    }
    answerRemove(b.answer, placeholder);
}

void fillReasonList(const Builder &b)
{
    fillSequence(b, "<REASON>", MBUS_SEP "<REASON>");
}

bool isOneOf(const ClientResponseArg &argument, const char *const *names, int count)
{
    for (int i = 0; i < count; ++i) {
        if (isNamed(argument, names[i]))
            return true;
    }
    return false;
}

void fillAddressList(const Builder &b)
{
    // Each argument fills the placeholder of its own name. A "<SEC_ADDR>" that is not the last
    // argument closes one group and appends a new empty group, so pairs given as <PRI_ADDR>,
    // <SEC_ADDR> yield one group each.
    const int count = argumentCount(b);
    for (int i = 0; i < count; ++i) {
        const ClientResponseArg &argument = argumentAt(b, i);
        fillNamed(b, argument);
        if (isNamed(argument, "<SEC_ADDR>") && i < count - 1)
            answerAppend(b.answer, MBUS_SEP "COUNTER" MBUS_SEP "<PRI_ADDR>" MBUS_SEP "<SEC_ADDR>", true);
    }
    // The group text is removed only while it is still wholly unfilled template text, for example
    // a group that no argument reached.
    answerRemove(b.answer, MBUS_SEP "COUNTER" MBUS_SEP "<PRI_ADDR>" MBUS_SEP "<SEC_ADDR>");
}

void fillDatapointGroups(const Builder &b, int row)
{
    static const char *const kGroup =
        MBUS_SEP "DP" MBUS_SEP "<TYPENAME>" MBUS_SEP "<FACTOR>" MBUS_SEP "<UNIT>" MBUS_SEP "<TELE>";
    const char *const counterNames[] = {"<PRI_ADDR>", "<SEC_ADDR>", "<TYPENAME>", "<FACTOR>", "<UNIT>"};
    const char *const datapointNames[] = {"<ADDR_TYPE>", "<ADDR>", "<TYPENAME>", "<FACTOR>", "<UNIT>"};
    // Counter rows fill the two meter addresses and other rows the address type and address; both
    // fill type name, factor and unit.
    const char *const *filled = row == MSG_ID_RSP_COUNTER ? counterNames : datapointNames;
    const int count = argumentCount(b);
    // With fewer than two arguments nothing is filled at all.
    for (int i = 0; count >= 2 && i < count; ++i) {
        const ClientResponseArg &argument = argumentAt(b, i);
        if (isOneOf(argument, filled, 5)) {
            fillNamed(b, argument);
        } else if (isNamed(argument, "<TELE>")) {
            fillNamed(b, argument);
            if (i < count - 1)
                answerAppend(b.answer, kGroup, true);
        }
    }
    answerRemove(b.answer, kGroup);
}

/* The address of a value answer on the M-Bus, completed by the meter's other address. */
void fillMeterAddress(const Builder &b, const ClientResponseArg &argument)
{
    TCPIoCtrl *block = b.block;
    char completed[MBUS_ADDRESS_TEXT_SIZE * 3 + 16];
    const char *value = formatClientResponseArg(block, &argument);
    const MbusParameter &job = block->mbusParameter;
    // With a secondary address, the primary one is added, taken from the permanent list when
    // primAdr holds MBUS_PRIMARY_ADDRESS_SELECTED. For example, value V and primary 5 give
    // "V®PA®5".
    if (block->addressMode == BusAddressModeSecondary) {
        const int primary = job.primAdr == MBUS_PRIMARY_ADDRESS_SELECTED
                                ? getPrimaryAdrFromList(block, MBUS_LIST_PERMANENT, job.secAdr)
                                : job.primAdr;
        snprintf(completed, sizeof completed, "%s" MBUS_SEP "PA" MBUS_SEP "%d", value, primary);
        fillNamed(b, argument, completed);
        return;
    }
    // Only primary addresses up to 250 are looked up. Any other mode or address, or a meter
    // missing from the list, leaves the plain value.
    const char *secondary = block->addressMode == BusAddressModePrimary && job.primAdr <= 250
                                ? getSecondaryAdrFromList(block, MBUS_LIST_PERMANENT, job.primAdr)
                                : nullptr;
    if (!secondary) {
        fillNamed(b, argument);
        return;
    }
    char listed[MBUS_SEC_ADDR_CELL_SIZE];
    // Copied so cleaning does not change the list entry itself; snprintf cuts it to the cell size.
    snprintf(listed, sizeof listed, "%s", secondary);
    /* The list holds what the meter reported. */
    cleanMeterText(listed);
    snprintf(completed, sizeof completed, "%s" MBUS_SEP "SA" MBUS_SEP "%s", value, listed);
    fillNamed(b, argument, completed);
}

void fillValueGroups(Builder &b, int row)
{
    TCPIoCtrl *block = b.block;
    const char *group = MBUS_SEP "<TYPENAME>" MBUS_SEP "<VALUE>";
    // The template depends on the target bus, not only on the row. On the M-Bus both counter-value
    // rows use the M-Bus template and the clock rows their own. On the Modbus every row uses the
    // Modbus template with <REGISTER> groups.
    if (block->targetBus == BusTypeMBus) {
        const bool counterValues =
            row == MSG_ID_RSP_CNTRVALS_MBUS_ACK || row == MSG_ID_RSP_CNTRVALS_MODBUS_ACK;
        b.templateText = responseTable[counterValues ? MSG_ID_RSP_CNTRVALS_MBUS_ACK : row].commandText;
    } else if (block->targetBus == BusTypeModbus) {
        b.templateText = responseTable[MSG_ID_RSP_CNTRVALS_MODBUS_ACK].commandText;
        group = MBUS_SEP "<REGISTER>" MBUS_SEP "<VALUE>";
    } else {
        // Unknown bus: the answer is the M-Bus template with its "MBUS" text turned into
        // "<BUS_TYPE>", no argument is filled and ret carries the fault.
        answerSet(b.answer, responseTable[MSG_ID_RSP_CNTRVALS_MBUS_ACK].commandText);
        answerReplace(b.answer, "MBUS", "<BUS_TYPE>");
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Nicht unterstützter Bus-Typ: %d.\n",
                       block->targetBus);
        block->ret = RET_ERROR_INV_TARGETBUS;
        return;
    }
    answerSet(b.answer, b.templateText);
    const char *const simpleNames[] = {"<ADDR_TYPE>", "<CID>", "<TYPENAME>", "<REGISTER>"};
    const int count = argumentCount(b);
    for (int i = 0; i < count; ++i) {
        const ClientResponseArg &argument = argumentAt(b, i);
        if (isOneOf(argument, simpleNames, 4)) {
            fillNamed(b, argument);
        } else if (isNamed(argument, "<ADDR>")) {
            if (block->targetBus == BusTypeMBus)
                fillMeterAddress(b, argument);
            else
                fillNamed(b, argument);
        } else if (isNamed(argument, "<VALUE>")) {
            // "<VALUE>" closes a group; if more arguments follow, a new group of the bus's kind is
            // appended for them.
            fillNamed(b, argument);
            if (i < count - 1)
                answerAppend(b.answer, group, true);
        }
    }
    answerRemove(b.answer, group);
}

void fillGetValsRefusal(Builder &b)
{
    const int count = argumentCount(b);
    // No argument gives a bare "NACK". A single argument must be named "<REASON>"; otherwise it is
    // reported and the placeholder is removed.
    if (count == 0) {
        answerSet(b.answer, "NACK");
        return;
    }
    if (count == 1) {
        b.templateText = "NACK" MBUS_SEP "<REASON>";
        answerSet(b.answer, b.templateText);
        const ClientResponseArg &argument = argumentAt(b, 0);
        if (isNamed(argument, "<REASON>"))
            fillNamed(b, argument);
        else
            reportNoPlaceholder(b, argument, formatClientResponseArg(b.block, &argument));
        answerRemove(b.answer, "<REASON>");
        return;
    }
    // Two or more arguments use the row's own template, each filling the placeholder of its own
    // name.
    answerSet(b.answer, b.templateText);
    for (int i = 0; i < count; ++i)
        fillNamed(b, argumentAt(b, i));
    answerRemove(b.answer, "<REASON>");
}

void fillTestAliveAck(const Builder &b)
{
    TCPIoCtrl *block = b.block;
    // Only M-Bus answers carry the primary address, appended as "®PA®<number>"; the 64-character
    // buffer cuts a longer result.
    if (block->targetBus != BusTypeMBus) {
        answerSet(b.answer, b.templateText);
        return;
    }
    const MbusParameter &job = block->mbusParameter;
    const int primary = job.primAdr == MBUS_PRIMARY_ADDRESS_SELECTED
                            ? getPrimaryAdrFromList(block, MBUS_LIST_PERMANENT, job.secAdr)
                            : job.primAdr;
    char text[64];
    snprintf(text, sizeof text, "%s" MBUS_SEP "PA" MBUS_SEP "%d", b.templateText, primary);
    answerSet(b.answer, text);
}

void fillSingleArgumentRow(const Builder &b, const char *placeholder, bool nameMustBePlaceholder)
{
    answerSet(b.answer, b.templateText);
    // Only exactly one argument is used; with none or several, nothing is filled and the
    // placeholder is removed.
    if (argumentCount(b) == 1) {
        const ClientResponseArg &argument = argumentAt(b, 0);
        // Without the name check the argument still fills the placeholder of its own name. One
        // named otherwise is therefore reported unless the template contains that name too.
        if (!nameMustBePlaceholder || isNamed(argument, placeholder))
            fillNamed(b, argument);
        else
            reportNoPlaceholder(b, argument, formatClientResponseArg(b.block, &argument));
    }
    answerRemove(b.answer, placeholder);
}

void fillRow(Builder &b, int row)
{
    b.templateText = responseTable[row].commandText;
    switch (row) {
    case MSG_ID_RSP_NACK:
        // NACK without reasons is the bare word. With reasons, the fixed "NACK®<REASON>" replaces
        // the row's template and each argument becomes one reason field.
        if (argumentCount(b) == 0) {
            answerSet(b.answer, "NACK");
            return;
        }
        b.templateText = "NACK" MBUS_SEP "<REASON>";
        answerSet(b.answer, b.templateText);
        fillReasonList(b);
        return;
    case MSG_ID_RSP_COMMON_ERROR:
        answerSet(b.answer, b.templateText);
        // Filled first, so fillReasonList(), finding neither placeholder nor argument, leaves the
        // default reason in place.
        if (argumentCount(b) == 0)
            answerReplace(b.answer, "<REASON>", "unknown reason");
        fillReasonList(b);
        return;
    case MSG_ID_RSP_TELEGRAM_NACK:
    case MSG_ID_RSP_SETBAUD_NACK:
    case MSG_ID_RSP_TESTALIVE_NACK:
    case MSG_ID_RSP_ASSIGN_NACK:
    case MSG_ID_RSP_FREEZE_NACK:
    case MSG_ID_RSP_TMCONFIG_NACK:
    case MSG_ID_RSP_SMCONFIG_NACK:
    case MSG_ID_RSP_DIZCONFIG_NACK:
    case MSG_ID_RSP_DATAPOINTS_NACK:
    case MSG_ID_RSP_DIZGETCLOCK_NACK:
    case MSG_ID_RSP_DIZSETCLOCK_NACK:
        answerSet(b.answer, b.templateText);
        fillReasonList(b);
        return;
    case MSG_ID_RSP_FREE_TEXT:
        // Without arguments a fixed text goes out instead of the template; otherwise each argument
        // becomes one <TEXT> field.
        answerSet(b.answer, argumentCount(b) == 0 ? "emtpy message" : b.templateText);
        fillSequence(b, "<TEXT>", MBUS_SEP "<TEXT>");
        return;
    case MSG_ID_RSP_TEST_RECEIVE:
        fillSingleArgumentRow(b, "<MESSAGE>", false);
        return;
    case MSG_ID_RSP_TELEGRAM_ACK:
        answerSet(b.answer, b.templateText);
        fillSequence(b, "<BYTE>", " <BYTE>");
        return;
    case MSG_ID_RSP_SEARCH_PROGRESS:
        fillSingleArgumentRow(b, "<PATTERN>", true);
        return;
    case MSG_ID_RSP_GETADDRLIST:
        answerSet(b.answer, b.templateText);
        fillAddressList(b);
        return;
    case MSG_ID_RSP_COUNTER:
    case MSG_ID_RSP_DATAPOINTS:
        answerSet(b.answer, b.templateText);
        fillDatapointGroups(b, row);
        return;
    case MSG_ID_RSP_CNTRVALS_MBUS_ACK:
    case MSG_ID_RSP_CNTRVALS_MODBUS_ACK:
    case MSG_ID_RSP_DIZGETCLOCK:
    case MSG_ID_RSP_DIZSETCLOCK_ACK:
        fillValueGroups(b, row);
        return;
    case MSG_ID_RSP_CNTRVALS_MBUS_NACK:
    case MSG_ID_RSP_CNTRVALS_MODBUS_NACK:
        fillGetValsRefusal(b);
        return;
    case MSG_ID_RSP_TESTALIVE_ACK:
        fillTestAliveAck(b);
        return;
    default:
        // Any other row: the template is used as is and arguments are ignored.
        answerSet(b.answer, b.templateText);
        return;
    }
}

/* The response row of the mode for the block's command; -1 when the command has none. */
int rowForMode(const TCPIoCtrl *block, int mode)
{
    const CommandInfo *command = block->clientCommand.load();
    // With no command the generic NACK row is chosen for every mode, free text included.
    if (!command)
        return MSG_ID_RSP_NACK;
    if (mode == ResponseModeFreeText)
        return MSG_ID_RSP_FREE_TEXT;
    // Out-of-range modes also yield the generic NACK row.
    if (mode < ResponseModeAckNack || mode > ResponseModeFinal)
        return MSG_ID_RSP_NACK;
    // A fault in ret turns every mode except free text into the command's NACK row.
    if (block->ret != RET_OK)
        return command->responseIdNACK;
    // Indexed by the mode value itself; an entry may be -1 when the command has no such answer.
    const int32_t ids[] = {command->responseIdACK, command->responseIdProgress, command->responseIdRegular,
                           command->responseIdFinal};
    return ids[mode];
}

/* Builds the answer of the row into sendBuffer: 0, RET_ERROR_POINTER_EXCEEDS_MEM when it would be
 * too long, RET_ERROR_INSUFFICIENT_MEM without work memory. */
int buildRow(TCPIoCtrl *block, int row)
{
    // The work text is heap-allocated fresh for each build and freed before returning.
    AnswerText *answer = static_cast<AnswerText *>(
        myAlloc(sizeof(AnswerText), kModule, __LINE__, blockThreadName(block), "buildClientResponseMessage"));
    if (!answer) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Ungenügend Speicher für workBuf.\n");
        return RET_ERROR_INSUFFICIENT_MEM;
    }
    answer->length = 0;
    answer->overflow = false;
    answer->text[0] = '\0';
    // A row outside the table, such as -1 from rowForMode(), builds a plain "NACK" and leaves
    // clientResponse unchanged.
    if (row < 0 || row > MSG_ID_RSP_BUSY) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                       "FEHLER: ungültige Nachrichten-ID %d für Antwort.\n", row);
        answerSet(answer, "NACK");
    } else {
        block->clientResponse = &responseTable[row];
        Builder builder{block, answer, responseTable[row].commandText};
        fillRow(builder, row);
    }
    // Faults recorded in block->ret while filling do not change this result.
    int result = RET_OK;
    // An overflowing answer leaves sendBuffer and sendSize as they were.
    if (answer->overflow) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                       "FEHLER: Antwort %s wäre länger als %d Zeichen und wird nicht gesendet.\n",
                       getResponseIdName(row), MBUS_MAX_ANSWER_LENGTH);
        result = RET_ERROR_POINTER_EXCEEDS_MEM;
    } else {
        memcpy(block->sendBuffer, answer->text, static_cast<size_t>(answer->length));
        // sendSize counts the newline but not the terminator: "NACK" (4 characters) gives sendSize
        // 5.
        block->sendBuffer[answer->length] = '\n';
        block->sendBuffer[answer->length + 1] = '\0';
        block->sendSize = answer->length + 1;
    }
    myFree(answer, kModule, __LINE__, blockThreadName(block), "buildClientResponseMessage");
    return result;
}

int writeAnswer(TCPIoCtrl *block)
{
    if (isLogEnabled(LogDomain::TCP_COMM, FINE))
        dumpBytes(block->sendBuffer, block->sendSize);
    // Writes exactly sendSize bytes, so the terminator is not sent.
    return writeClientSocket(block, block->sendBuffer, static_cast<size_t>(block->sendSize));
}

int sendRow(TCPIoCtrl *block, int row)
{
    const int built = buildRow(block, row);
    return built != RET_OK ? built : writeAnswer(block);
}

/* A sender of a mode whose row may be missing: warns and sends nothing then. */
int sendOptionalRow(TCPIoCtrl *block, int mode, const char *warning, const char *function)
{
    const CommandInfo *command = block->clientCommand.load();
    const int row = rowForMode(block, mode);
    // Nothing is sent when there is no command or the row is -1, yet RET_OK is returned.
    if (!command || row < 0) {
        mbusServerLogD(LogDomain::TCP_COMM, WARNING, warning, blockThreadName(block), function,
                       block->clientIndex.load(), command ? command->commandText : "NULL");
        return RET_OK;
    }
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, FINE, "Sende Antwort %s.\n", getResponseIdName(row));
    return sendRow(block, row);
}

} // namespace

int addClientResponseArg(TCPIoCtrl *block, const char *name, const void *value, BusDataType type)
{
    // Only types from BusDataTypeString through BusDataTypeBoolean in enum order pass, and a value
    // is required.
    if (type < BusDataTypeString || type > BusDataTypeBoolean || !value) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR,
                       "Ungültiger Typ für Argument { name = \"%.30s\", typ = %s (%d), value = <none> }.\n",
                       name ? name : "", getBusDataTypeName(type), static_cast<int>(type));
        return RET_ERROR_INV_ARG_TYPE;
    }
    // Room is made before anything is allocated for the argument, so a failed growth leaves
    // nothing to free.
    if (!growArgumentStore(block)) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Ungenügend Speicher für Wert.\n");
        return RET_ERROR_INSUFFICIENT_MEM;
    }
    ClientResponseArg argument{};
    argument.type = type;
    argument.name = copyText(block, name ? name : "");
    if (!argument.name) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Ungenügend Speicher für Name.\n");
        return RET_OK;
    }
    // value is read according to the type: text is copied, a boolean is an int32_t stored as "1"
    // or "0", integers are read as int64_t or uint64_t, and any other type in range as a double.
    if (type == BusDataTypeString)
        argument.value.text = copyText(block, static_cast<const char *>(value));
    else if (type == BusDataTypeBoolean)
        argument.value.text = copyText(block, *static_cast<const int32_t *>(value) ? "1" : "0");
    else if (type == BusDataTypeInteger)
        argument.value.integer = *static_cast<const int64_t *>(value);
    else if (type == BusDataTypeUnsignedInteger)
        argument.value.unsignedInteger = *static_cast<const uint64_t *>(value);
    else
        argument.value.real = *static_cast<const double *>(value);
    if (isTextType(type) && !argument.value.text) {
        myFree(argument.name, kModule, __LINE__, blockThreadName(block), __func__);
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, ERROR, "Ungenügend Speicher für Wert.\n");
        return RET_ERROR_INSUFFICIENT_MEM;
    }
    // growArgumentStore() guaranteed a free slot, so the index stays below capacity.
    block->sndMsgArgv[block->sndMsgArgc++] = argument;
    if (isLogEnabled(LogDomain::TCP_COMM, FINE))
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, FINE,
                       "Argument { name = \"%s\", typ = %s (%d), value = \"%.60s\" } hinzugefügt.\n",
                       argument.name, getBusDataTypeName(type), static_cast<int>(type),
                       formatClientResponseArg(block, &block->sndMsgArgv[block->sndMsgArgc - 1]));
    return RET_OK;
}

int addClientResponseMeterText(TCPIoCtrl *block, const char *name, const char *text)
{
    const int32_t before = block->sndMsgArgc;
    const int result = addClientResponseArg(block, name, text ? text : "", BusDataTypeString);
    // Cleans only when an argument was actually appended, so a failed add never alters an older
    // entry.
    if (block->sndMsgArgc > before)
        cleanMeterText(block->sndMsgArgv[before].value.text);
    return result;
}

char *cleanMeterText(char *text)
{
    char *out = text;
    for (const char *in = text; *in; ++in) {
        // A separator becomes one space; this extra step plus the loop's own step moves past two
        // characters. CR and LF also become spaces. The text never grows, so it is rewritten in
        // place.
        if (strncmp(in, MBUS_SEP, MBUS_SEP_LENGTH) == 0) {
            *out++ = ' ';
            ++in;
        } else {
            *out++ = (*in == '\r' || *in == '\n') ? ' ' : *in;
        }
    }
    *out = '\0';
    return text;
}

void deleteResponseArgs(TCPIoCtrl *block)
{
    for (int i = 0; i < block->sndMsgArgc; ++i) {
        ClientResponseArg &argument = block->sndMsgArgv[i];
        myFree(argument.name, kModule, __LINE__, blockThreadName(block), __func__);
        // Only text-type arguments own their value; numeric ones hold it inline.
        if (isTextType(argument.type))
            myFree(argument.value.text, kModule, __LINE__, blockThreadName(block), __func__);
    }
    myFree(block->sndMsgArgv, kModule, __LINE__, blockThreadName(block), __func__);
    // Reset so the next addClientResponseArg() starts a new store of 16 slots.
    block->sndMsgArgv = nullptr;
    block->sndMsgArgc = 0;
    block->sndMsgArgCapacity = 0;
}

const char *formatClientResponseArg(TCPIoCtrl *block, const ClientResponseArg *argument)
{
    char *text = block->argValueText;
    const size_t size = sizeof block->argValueText;
    switch (argument->type) {
    case BusDataTypeString:
    case BusDataTypeBoolean:
        // Text types return the argument's own text; a null text yields the empty string.
        return argument->value.text ? argument->value.text : "";
    case BusDataTypeInteger:
        // Numeric types write into the block's single argValueText buffer, so each call overwrites
        // the previous result.
        snprintf(text, size, "%" PRId64, argument->value.integer);
        break;
    case BusDataTypeUnsignedInteger:
        snprintf(text, size, "%" PRIu64, argument->value.unsignedInteger);
        break;
    case BusDataTypeFloat:
        // "%lf" prints six decimals: 2.5 gives "2.500000".
        snprintf(text, size, "%lf", argument->value.real);
        break;
    default:
        snprintf(text, size, "Ungültiger Datentyp: %d", static_cast<int>(argument->type));
        break;
    }
    return text;
}

const char *buildClientResponseMessage(TCPIoCtrl *block, int mode)
{
    // Returns sendBuffer, holding the answer with its newline, or null when the build failed.
    return buildRow(block, rowForMode(block, mode)) == RET_OK ? block->sendBuffer : nullptr;
}

int sendClientACKResponse(TCPIoCtrl *block)
{
    const CommandInfo *command = block->clientCommand.load();
    if (!command || command->responseIdACK < 0) {
        MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, WARNING,
                       "WARNUNG: keine ACK-Antwort für Kommando \"%s\" definiert.\n",
                       command ? command->commandText : "NULL");
        return RET_OK;
    }
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, FINE, "Sende ACK für Kommando \"%s\".\n",
                   command->commandText);
    // rowForMode() still checks ret: with a fault set, the command's NACK row is sent instead of
    // the ACK row.
    return sendRow(block, rowForMode(block, ResponseModeAckNack));
}

int sendClientNACKResponse(TCPIoCtrl *block)
{
    const CommandInfo *command = block->clientCommand.load();
    // The generic NACK row serves when no command is set.
    const int row = command ? command->responseIdNACK : MSG_ID_RSP_NACK;
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, FINE, "Sende NACK (%s).\n",
                   mbusServerGetErrorTextFromInt(block->ret));
    int result = buildRow(block, row);
    if (result != RET_OK) {
        /* The refusal itself always goes out, without its reasons when they do not fit. */
        deleteResponseArgs(block);
        result = buildRow(block, row);
    }
    // The command is cleared before the write, even when building failed.
    block->clientCommand = nullptr;
    if (result == RET_OK)
        result = writeAnswer(block);
    // ret is reset only after a successful write, so a failed send keeps the fault code.
    if (result == RET_OK)
        block->ret = RET_OK;
    return result;
}

int sendClientBUSYResponse(TCPIoCtrl *block)
{
    const CommandInfo *command = block->clientCommand.load();
    // Fixed text, built neither from the table nor in sendBuffer; a TESTALIVE answer carries its
    // keyword first.
    const char *text =
        command && command->id == MSG_ID_CMD_TESTALIVE ? "TESTALIVE" MBUS_SEP "BUSY\n" : "BUSY\n";
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, FINE, "Sende BUSY.\n");
    // Cleared so later answers see no command.
    block->clientCommand = nullptr;
    return writeClientSocket(block, text, strlen(text));
}

int sendClientProgressResponse(TCPIoCtrl *block)
{
    // Progress answers are optional per command: when none is defined, a warning is logged and
    // RET_OK returned.
    return sendOptionalRow(
        block, ResponseModeProgress,
        "%s->%s(%d): WARNUNG: keine Fortschrittsnachricht für Kommando \"%s\" definiert.\n", __func__);
}

int sendClientRegularResponse(TCPIoCtrl *block)
{
    return sendOptionalRow(block, ResponseModeRegular,
                           "%s->%s(%d): WARNUNG: keine reguläre Antwort für Kommando \"%s\" definiert.\n",
                           __func__);
}

int sendClientFinalResponse(TCPIoCtrl *block)
{
    return sendOptionalRow(
        block, ResponseModeFinal,
        "%s->%s(%d): WARNUNG: keine abschließende Antwort für Kommando \"%s\" definiert.\n", __func__);
}

int sendClientFreeTextResponse(TCPIoCtrl *block)
{
    MBUS_LOG_BLOCK(block, LogDomain::TCP_COMM, FINE, "Sende freien Text.\n");
    // With no command set, rowForMode() yields the NACK row instead of the free-text row.
    return sendRow(block, rowForMode(block, ResponseModeFreeText));
}
