#ifndef MBUS_COMMON_H
#define MBUS_COMMON_H

/*
 * The records, codes and constants that the service core (meterhub/service) and the M-Bus engine
 * (meterhub/mbus) share, and the logging call that every module uses.
 *
 * Contents:
 *   1. sizes and limits
 *   2. result codes (RET_*)
 *   3. log levels, log domains and the logging call
 *   4. enumerations of the parsed command and of the answers
 *   5. thread states of the server main thread, the server thread and the client threads
 *   6. command and response ids, the table row record CommandInfo
 *   7. M-Bus records: MbusTelegram, MbusParameter, MbusDatapointInfo, MbusAddressList
 *   8. Modbus datapoint table, response arguments
 *   9. the client control block TCPIoCtrl
 *
 * Threads and the control block: the fields of TCPIoCtrl that one thread writes while another reads
 * them are AtomicField members (thread control flags, states, the connection socket and the links
 * between a client block and its background copy). Everything else belongs to the one thread that
 * works on the block. A block is copied with plain assignment (the atomic fields copy their current
 * values) only while no other thread works on it; it is never set with memset: clearTCPIoCtrl()
 * (mbus_client_thread.h) empties it.
 */

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

/* ---- 1. Sizes and limits ---------------------------------------------------------------------- */

constexpr int MBUS_SERVER_PORT = 15010;
/* The field separator "®" (U+00AE) of the client protocol, two bytes in UTF-8. */
#define MBUS_SEP "\xC2\xAE"
constexpr int MBUS_SEP_LENGTH = 2;
/* Every thread of meterhub runs on a stack of this size. */
constexpr size_t MBUS_THREAD_STACK_SIZE = 262144;
/* One client message: at most 20479 bytes, then its terminator. */
constexpr int MBUS_MAX_MESSAGE_LENGTH = 20479;
/* An answer text: at most 20480 characters before its line end. */
constexpr int MBUS_MAX_ANSWER_LENGTH = 20480;
constexpr int MBUS_MESSAGE_BUFFER_SIZE = 20481;
/* The longest answer text, its line end and a terminator. */
constexpr int MBUS_SEND_BUFFER_SIZE = MBUS_MAX_ANSWER_LENGTH + 2;
constexpr int MBUS_ADDRESS_LIST_SIZE = 251;
constexpr int MBUS_MAX_DATAPOINTS = 500;
/* A secondary address text: 31 characters and its terminator in a list cell. */
constexpr int MBUS_SEC_ADDR_CELL_SIZE = 32;
/* Secondary address, router prefix: 32 characters and the terminator. */
constexpr int MBUS_ADDRESS_TEXT_SIZE = 33;
constexpr int MBUS_SEARCH_MASK_SIZE = 9;
constexpr int MBUS_TEMPLATE_NAME_SIZE = 256;
constexpr int MBUS_TEST_STRING_SIZE = 129;
constexpr int MBUS_BYTE_LIST_SIZE = 262;
constexpr int MBUS_REGISTER_LIST_SIZE = 1024;
constexpr int MBUS_TELEGRAM_BUFFER_SIZE = 512;
/* Bytes kept of a received telegram. */
constexpr int MBUS_TELEGRAM_RX_STORED = 262;
constexpr int MBUS_BUS_PATH_SIZE = 256;
constexpr int MBUS_JOB_WORD_SIZE = 33;
constexpr int MBUS_JOB_ANSWER_SIZE = 512;
constexpr int MODBUS_DATAPOINT_PLACES = 1024;
constexpr int MODBUS_MAX_DATAPOINTS = 500;
/* The text of one numeric answer argument: a double with six decimals needs up to 317 characters. */
constexpr int MBUS_ARG_VALUE_TEXT_SIZE = 384;
/* Primary address that selects a meter by its secondary address, and the broadcast address. */
constexpr int MBUS_PRIMARY_ADDRESS_SELECTED = 253;
constexpr int MBUS_PRIMARY_ADDRESS_BROADCAST = 255;

/* ---- 2. Result codes ---------------------------------------------------------------------------- */

/* The one error channel of meterhub: every operation returns one of these, 0 is success.
 * mbusServerGetErrorTextFromInt() names them. */
enum MbusResultCode : int {
    RET_OK = 0,
    RET_ERROR = -1,
    RET_ERROR_INSUFFICIENT_MEM = -2,
    RET_ERROR_POINTER_EXCEEDS_MEM = -3,
    RET_ERROR_NULL_POINTER = -4,
    RET_ERROR_FILE_NOT_FOUND = -5,
    RET_ERROR_DUP_COMMAND_ID = -6,
    RET_ERROR_DUP_COMMAND = -7,
    RET_ERROR_DUP_COMMAND_ST = -8,
    RET_ERROR_DUP_RESPONSE_ID = -9,
    RET_ERROR_INV_LOGLEVEL = -10,
    RET_ERROR_INV_IP_ADDRESS = -11,
    RET_ERROR_INV_IP_PORT = -12,
    RET_ERROR_TCP_OPEN = -20,
    RET_ERROR_TCP_NO_PORT = -21,
    RET_ERROR_TCP_NO_SOCK = -22,
    RET_ERROR_TCP_SOCK_OPTIONS = -23,
    RET_ERROR_TCP_CONNECTION = -24,
    RET_ERROR_THREAD_RUNNING = -30,
    RET_ERROR_COMMAND_BUSY = -31,
    RET_ERROR_RECEIVE_MESSAGE = -40,
    RET_ERROR_NO_ANSWER = -41,
    RET_ERROR_COLLISION = -42,
    RET_ERROR_FROM_BUS = -43,
    RET_ERROR_NO_ACK_ON_REQ = -44,
    RET_ERROR_SEND_MESSAGE = -50,
    RET_ERROR_SYNTAX = -100,
    RET_ERROR_MISSING_DELIMITER = -101,
    RET_ERROR_INV_ARG = -102,
    RET_ERROR_INV_ARG_TYPE = -103,
    RET_ERROR_INV_TELEGRAM = -104,
    RET_ERROR_INV_TARGETBUS = -110,
    RET_ERROR_MISSING_TARGETBUS = -111,
    RET_ERROR_INV_BAUDRATE = -112,
    RET_ERROR_MISSING_BAUDRATE = -113,
    RET_ERROR_INV_ADDRESSTYPE = -114,
    RET_ERROR_MISSING_ADDRESSTYPE = -115,
    RET_ERROR_INV_PRIMADDR = -117,
    RET_ERROR_INV_SECADDR = -118,
    RET_ERROR_UNKNOWN_PRIMADDR = -119,
    RET_ERROR_UNKNOWN_SECADDR = -120,
    RET_ERROR_MISSING_PRIMADDR = -121,
    RET_ERROR_MISSING_SECADDR = -122,
    RET_ERROR_DUP_PRIMADDR = -123,
    RET_ERROR_DUP_SECADDR = -124,
    RET_ERROR_INV_TELEGRAM_TYPE = -126,
    RET_ERROR_MISSING_TELEGRAM_TYPE = -127,
    RET_ERROR_SLAVE_NOT_FOUND = -128,
    RET_ERROR_INV_DP_INDEX = -129,
    RET_ERROR_TOO_MANY_DP = -130,
    RET_ERROR_TOO_MANY_DP_GROUPS = -131,
    RET_ERROR_INV_TEMPLATENAME = -132,
    RET_ERROR_INV_REG_LIST = -133,
    RET_ERROR_MISSING_REG_LIST = -134,
    RET_ERROR_INV_BYTE_LIST = -135,
    RET_ERROR_MISSING_BYTE_LIST = -136,
    RET_ERROR_INV_DOMFLAG_LIST = -137,
    RET_ERROR_MISSING_DOMFLAG_LIST = -138,
    RET_ERROR_MISSING_DOMFLAG_VALUE = -139,
    RET_ERROR_MISSING_TEST_STRING = -145,
    RET_ERROR_MISSING_TIMESTAMP = -146,
    RET_ERROR_INV_PROTOCOL_ID = -147,
    RET_ERROR_INV_TID = -148,
    RET_ERROR_INV_TEST_COMMAND = -149,
    RET_ERROR_INV_FUNCTION_CODE = -150,
    RET_ERROR_UNKNOWN_REGADDR = -151,
    RET_ERROR_INSUFFICIENT_RESP = -152,
    RET_ERROR_DATALEN_MISMATCH = -153,
    RET_ERROR_MISSING_ARGUMENT = -154,
    RET_ERROR_INV_ARGUMENT = -155,
};

/* ---- 3. Logging --------------------------------------------------------------------------------- */

/* Log levels: a line is written at its own level; the set level is the highest level that passes.
 * FORCE (and anything above) passes whatever the set level is. */
enum LogLevel : int {
    OFF = 0,
    ERROR = 1,
    WARNING = 2,
    NOTICE = 3,
    INFO = 4,
    FINE = 5,
    SUPERFINE = 6,
    DYNMEM = 7,
    FORCE = 8,
};

/* Log domains: bits of the 64-bit domain mask. A line passes when its domain set meets the mask. */
namespace LogDomain {
constexpr uint64_t LOG = 1ULL << 0;
constexpr uint64_t SERIAL = 1ULL << 1;
constexpr uint64_t FILE_IO = 1ULL << 2;
constexpr uint64_t CONTROL = 1ULL << 3;
constexpr uint64_t DECODE = 1ULL << 4;
constexpr uint64_t ENCODE = 1ULL << 5;
constexpr uint64_t TRANSCEIVER = 1ULL << 6;
constexpr uint64_t TCP_CONN = 1ULL << 7;
constexpr uint64_t TCP_COMM = 1ULL << 8;
constexpr uint64_t MBUS = 1ULL << 9;
constexpr uint64_t MODBUS = 1ULL << 10;
constexpr uint64_t THREAD = 1ULL << 11;
constexpr uint64_t STH = 1ULL << 12;
constexpr uint64_t CTH = 1ULL << 13;
constexpr uint64_t DYNMEM = 1ULL << 63;
constexpr uint64_t ALL = ~0ULL;
} // namespace LogDomain

/*
 * Writes one log line (printf format) when its domain set meets the domain mask and its level
 * passes: to syslog, to standard output and, when file logging is on, to the log file. The line
 * conventions: client-side routines begin with "%s->%s(%d): " (thread name, function, client
 * index), all others with "%s: " (function). Never blocks beyond the log-file lock. (mbus_log.cpp)
 */
void mbusServerLogD(uint64_t domains, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* 1 when a line of that domain set and level would be written, else 0; ask it before building
 * expensive log texts. (mbus_log.cpp) */
int isLogEnabled(uint64_t domains, int level);

/* ---- 4. Enumerations of the parsed command and of the answers --------------------------------- */

enum BusType : int32_t {
    BusTypeNone = 0,
    BusTypeMBus = 1,
    BusTypeModbus = 2,
    BusTypeS0Bus = 3,
};

enum BusDataType : int32_t {
    BusDataTypeNone = 0,
    BusDataTypeString = 1,
    BusDataTypeInteger = 2,
    BusDataTypeUnsignedInteger = 3,
    BusDataTypeFloat = 4,
    BusDataTypeBoolean = 5,
};

enum BusTelegramType : int32_t {
    BusTelegramTypeNone = 0,
    BusTelegramTypeRaw = 1,
    BusTelegramTypeMBusSingleChar = 2,
    BusTelegramTypeMBusShort = 3,
    BusTelegramTypeMBusControl = 4,
    BusTelegramTypeMBusLong = 5,
    BusTelegramTypeModbus = 6,
};

/* Whether a command needs an address. */
enum AddressMode : int32_t {
    AddressModeNone = 0,
    AddressModeMandatory = 1,
    AddressModeOptional = 2,
    AddressModeMax = 3,
};

enum BusAddressMode : int32_t {
    BusAddressModeNone = 0,
    BusAddressModePrimary = 1,
    BusAddressModeSecondary = 2,
    BusAddressModeMax = 3,
};

enum BusTestCommand : int32_t {
    BusTestCommandNone = 0,
    BusTestCommandTransmit = 1,
    BusTestCommandReceive = 2,
    BusTestCommandMax = 3,
};

/* Which answer row of a command the answer builder uses. */
enum ResponseMode : int32_t {
    ResponseModeAckNack = 0,
    ResponseModeProgress = 1,
    ResponseModeRegular = 2,
    ResponseModeFinal = 3,
    ResponseModeFreeText = 4,
};

/* Expected answer of an M-Bus telegram (MbusTelegram::answerType). */
enum MBusAnswerType : int32_t {
    MBusAnswerNone = 0,
    MBusAnswerACK = 1,
    MBusAnswerData = 2,
    MBusAnswerTest = 3,
    MBusAnswerMultiACK = 4,
};

/* List selection of the address-list operations: TCPIoCtrl::permanentAddressList (0) or
 * TCPIoCtrl::searchList (1). */
enum MbusListSelection : int32_t {
    MBUS_LIST_PERMANENT = 0,
    MBUS_LIST_SEARCH = 1,
};

/* ---- 5. Thread states ------------------------------------------------------------------------- */

enum ServerMainState : int32_t {
    SERVER_ST_IDLE = 0,
    SERVER_ST_RUNNING = 1,
    SERVER_ST_QUIT = 2, /* never entered */
    SERVER_ST_RESTART_PENDING = 3,
    SERVER_ST_SHUTDOWN_PENDING = 4,
    SERVER_ST_RESTART = 5,
    SERVER_ST_SHUTDOWN = 6,
    SERVER_ST_EXIT = 7,
};

enum ServerThreadState : int32_t {
    STH_ST_IDLE = 0,
    STH_ST_OPEN_SOCKET = 1,
    STH_ST_WAIT_CONNECTION_REQ = 2,
    STH_ST_CLOSE_CONNECTIONS = 3,
    STH_ST_EXIT = 4,
};

/* States of a client thread (threadState); each command runs through its RECEIVED, forward, wait
 * and REPLY_TO_CLIENT states. */
enum ClientThreadState : int32_t {
    CTH_ST_IDLE = 0,
    CTH_ST_TO_BE_CANCELLED = 1,
    CTH_ST_WAIT_CLIENT_MESSAGE = 2,
    CTH_ST_CMD_TEST_TRANSMIT_RECEIVED = 3,
    CTH_ST_CMD_TEST_TRANSMIT_FWD_TO_MBUS = 4,
    CTH_ST_CMD_TEST_TRANSMIT_WAIT_MBUS = 5,
    CTH_ST_CMD_TEST_TRANSMIT_REPLY_TO_CLIENT = 6,
    CTH_ST_CMD_TEST_RECEIVE_RECEIVED = 7,
    CTH_ST_CMD_TEST_RECEIVE_FWD_TO_MBUS = 8,
    CTH_ST_CMD_TEST_RECEIVE_WAIT_MBUS = 9,
    CTH_ST_CMD_TEST_RECEIVE_REPLY_TO_CLIENT = 10,
    CTH_ST_CMD_TELEGRAM_RECEIVED = 11,
    CTH_ST_CMD_TELEGRAM_FWD_TO_MBUS = 12,
    CTH_ST_CMD_TELEGRAM_WAIT_MBUS = 13,
    CTH_ST_CMD_TELEGRAM_REPLY_TO_CLIENT = 14,
    CTH_ST_CMD_SEARCH_RECEIVED = 15,
    CTH_ST_CMD_SEARCH_FWD_TO_MBUS = 16,
    CTH_ST_CMD_SEARCH_WAIT_MBUS = 17,
    CTH_ST_CMD_SEARCH_REPLY_TO_CLIENT = 18,
    CTH_ST_CMD_GETADDRLIST_RECEIVED = 19,
    CTH_ST_CMD_GETADDRLIST_FWD_TO_MBUS = 20,
    CTH_ST_CMD_GETADDRLIST_WAIT_MBUS = 21,
    CTH_ST_CMD_GETADDRLIST_REPLY_TO_CLIENT = 22,
    CTH_ST_CMD_RESETADDRLIST_RECEIVED = 23,
    CTH_ST_CMD_RESETADDRLIST_FWD_TO_MBUS = 24,
    CTH_ST_CMD_RESETADDRLIST_WAIT_MBUS = 25,
    CTH_ST_CMD_RESETADDRLIST_REPLY_TO_CLIENT = 26,
    CTH_ST_CMD_GETVALS_RECEIVED = 27,
    CTH_ST_CMD_GETVALS_FWD_TO_MBUS = 28,
    CTH_ST_CMD_GETVALS_FWD_TO_MODBUS = 29,
    CTH_ST_CMD_GETVALS_WAIT_MBUS = 30,
    CTH_ST_CMD_GETVALS_WAIT_MODBUS = 31,
    CTH_ST_CMD_GETVALS_REPLY_TO_CLIENT_MBUS = 32,
    CTH_ST_CMD_GETVALS_REPLY_TO_CLIENT_MODBUS = 33,
    CTH_ST_CMD_SETBAUD_RECEIVED = 34,
    CTH_ST_CMD_SETBAUD_FWD_TO_MBUS = 35,
    CTH_ST_CMD_SETBAUD_WAIT_MBUS = 36,
    CTH_ST_CMD_SETBAUD_REPLY_TO_CLIENT = 37,
    CTH_ST_CMD_TESTALIVE_RECEIVED = 38,
    CTH_ST_CMD_TESTALIVE_FWD_TO_MBUS = 39,
    CTH_ST_CMD_TESTALIVE_FWD_TO_MODBUS = 40,
    CTH_ST_CMD_TESTALIVE_WAIT_MBUS = 41,
    CTH_ST_CMD_TESTALIVE_WAIT_MODBUS = 42,
    CTH_ST_CMD_TESTALIVE_REPLY_TO_CLIENT = 43,
    CTH_ST_CMD_ASSIGN_RECEIVED = 44,
    CTH_ST_CMD_ASSIGN_FWD_TO_MBUS = 45,
    CTH_ST_CMD_ASSIGN_WAIT_MBUS = 46,
    CTH_ST_CMD_ASSIGN_REPLY_TO_CLIENT = 47,
    CTH_ST_CMD_FREEZE_RECEIVED = 48,
    CTH_ST_CMD_FREEZE_FWD_TO_MBUS = 49,
    CTH_ST_CMD_FREEZE_WAIT_MBUS = 50,
    CTH_ST_CMD_FREEZE_REPLY_TO_CLIENT = 51,
    CTH_ST_CMD_TMCONFIG_RECEIVED = 52,
    CTH_ST_CMD_TMCONFIG_FWD_TO_MBUS = 53,
    CTH_ST_CMD_TMCONFIG_WAIT_MBUS = 54,
    CTH_ST_CMD_TMCONFIG_REPLY_TO_CLIENT = 55,
    CTH_ST_CMD_SMCONFIG_RECEIVED = 56,
    CTH_ST_CMD_SMCONFIG_FWD_TO_MBUS = 57,
    CTH_ST_CMD_SMCONFIG_WAIT_MBUS = 58,
    CTH_ST_CMD_SMCONFIG_REPLY_TO_CLIENT = 59,
    CTH_ST_CMD_DIZCONFIG_RECEIVED = 60,
    CTH_ST_CMD_DIZCONFIG_FWD_TO_MBUS = 61,
    CTH_ST_CMD_DIZCONFIG_WAIT_MBUS = 62,
    CTH_ST_CMD_DIZCONFIG_REPLY_TO_CLIENT = 63,
    CTH_ST_CMD_DATAPOINTS_RECEIVED = 64,
    CTH_ST_CMD_DATAPOINTS_FWD_TO_MBUS = 65,
    CTH_ST_CMD_DATAPOINTS_WAIT_MBUS = 66,
    CTH_ST_CMD_DATAPOINTS_REPLY_TO_CLIENT = 67,
    CTH_ST_CMD_DIZGETCLOCK_RECEIVED = 68,
    CTH_ST_CMD_DIZGETCLOCK_FWD_TO_MBUS = 69,
    CTH_ST_CMD_DIZGETCLOCK_WAIT_MBUS = 70,
    CTH_ST_CMD_DIZGETCLOCK_REPLY_TO_CLIENT = 71,
    CTH_ST_CMD_DIZSETCLOCK_RECEIVED = 72,
    CTH_ST_CMD_DIZSETCLOCK_FWD_TO_MBUS = 73,
    CTH_ST_CMD_DIZSETCLOCK_WAIT_MBUS = 74,
    CTH_ST_CMD_DIZSETCLOCK_REPLY_TO_CLIENT = 75,
    CTH_ST_SEND_BUSY_REPLY_TO_CLIENT = 76,
};
constexpr int CTH_ST_COUNT = 77;

/* ---- 6. Command and response ids, table rows ---------------------------------------------------- */

/* Rows of commandTable (25 rows, id = position). */
enum MsgIdCmd : int32_t {
    MSG_ID_CMD_EXIT = 0,
    MSG_ID_CMD_RESTART = 1,
    MSG_ID_CMD_ABORT = 2,
    MSG_ID_CMD_LOGLEVEL = 3,
    MSG_ID_CMD_LOGDOMAIN = 4,
    MSG_ID_CMD_FILELOG = 5,
    MSG_ID_CMD_MEM = 6,
    MSG_ID_CMD_TEST = 7,
    MSG_ID_CMD_TELEGRAM = 8,
    MSG_ID_CMD_SEARCH = 9,
    MSG_ID_CMD_GETADDRLIST = 10,
    MSG_ID_CMD_RESETADDRLIST = 11,
    MSG_ID_CMD_GETVALS_MBUS = 12,
    MSG_ID_CMD_GETVALS_MODBUS = 13,
    MSG_ID_CMD_SETBAUD = 14,
    MSG_ID_CMD_TESTALIVE = 15,
    MSG_ID_CMD_ASSIGN = 16,
    MSG_ID_CMD_FREEZE = 17,
    MSG_ID_CMD_TMCONFIG = 18,
    MSG_ID_CMD_SMCONFIG = 19,
    MSG_ID_CMD_DIZCONFIG = 20,
    MSG_ID_CMD_DATAPOINTS = 21,
    MSG_ID_CMD_DIZGETCLOCK = 22,
    MSG_ID_CMD_DIZSETCLOCK = 23,
    MSG_ID_CMD_NONE = 24,
};
constexpr int MSG_ID_CMD_COUNT = 25;

/* Rows of responseTable (39 rows, id = position). */
enum MsgIdRsp : int32_t {
    MSG_ID_RSP_ACK = 0,
    MSG_ID_RSP_NACK = 1,
    MSG_ID_RSP_COMMON_ERROR = 2,
    MSG_ID_RSP_FREE_TEXT = 3,
    MSG_ID_RSP_TEST_RECEIVE = 4,
    MSG_ID_RSP_TELEGRAM_ACK = 5,
    MSG_ID_RSP_TELEGRAM_NACK = 6,
    MSG_ID_RSP_SEARCH_START = 7,
    MSG_ID_RSP_SEARCH_PROGRESS = 8,
    MSG_ID_RSP_SEARCH_END = 9,
    MSG_ID_RSP_GETADDRLIST = 10,
    MSG_ID_RSP_RESETADDRLIST = 11,
    MSG_ID_RSP_COUNTER = 12,
    MSG_ID_RSP_CNTRVALS_MBUS_ACK = 13,
    MSG_ID_RSP_CNTRVALS_MBUS_NACK = 14,
    MSG_ID_RSP_CNTRVALS_MODBUS_ACK = 15,
    MSG_ID_RSP_CNTRVALS_MODBUS_NACK = 16,
    MSG_ID_RSP_SETBAUD_ACK = 17,
    MSG_ID_RSP_SETBAUD_NACK = 18,
    MSG_ID_RSP_TESTALIVE_ACK = 19,
    MSG_ID_RSP_TESTALIVE_NACK = 20,
    MSG_ID_RSP_ASSIGN_ACK = 21,
    MSG_ID_RSP_ASSIGN_NACK = 22,
    MSG_ID_RSP_FREEZE_ACK = 23,
    MSG_ID_RSP_FREEZE_NACK = 24,
    MSG_ID_RSP_TMCONFIG_ACK = 25,
    MSG_ID_RSP_TMCONFIG_NACK = 26,
    MSG_ID_RSP_SMCONFIG_ACK = 27,
    MSG_ID_RSP_SMCONFIG_NACK = 28,
    MSG_ID_RSP_DIZCONFIG_ACK = 29,
    MSG_ID_RSP_DIZCONFIG_NACK = 30,
    MSG_ID_RSP_DATAPOINTS = 31,
    MSG_ID_RSP_DATAPOINTS_NACK = 32,
    MSG_ID_RSP_DIZGETCLOCK = 33,
    MSG_ID_RSP_DIZGETCLOCK_NACK = 34,
    MSG_ID_RSP_DIZSETCLOCK_ACK = 35,
    MSG_ID_RSP_DIZSETCLOCK_NACK = 36,
    MSG_ID_RSP_BUSY = 37,
    MSG_ID_RSP_NONE = 38,
};
constexpr int MSG_ID_RSP_COUNT = 39;

/* One row of the command table or of the response table; "-1" stands for "no such answer". */
struct CommandInfo
{
    int32_t id;
    int32_t responseIdACK;
    int32_t responseIdNACK;
    int32_t responseIdProgress;
    int32_t responseIdRegular;
    int32_t responseIdFinal;
    /* Command table: the keyword ("®" at its end when the command takes parameters).
     * Response table: the answer template. */
    const char *commandText;
    /* Command table: the short form. Response table: "<keine Antwort>". */
    const char *commandShortText;
};

/* ---- 7. M-Bus records --------------------------------------------------------------------------- */

/* The telegram of the running M-Bus job: the encoder writes tx, the link layer sends it and fills
 * rx, the decoder reads rx. The raw answer of a TELEGRAM command lands in rx/len_rx as well. */
struct MbusTelegram
{
    char bus[MBUS_TELEGRAM_BUFFER_SIZE];
    int32_t baudrate;
    int32_t answerType; /* MBusAnswerType */
    uint8_t tx[MBUS_TELEGRAM_BUFFER_SIZE];
    int32_t len_tx;
    uint8_t rx[MBUS_TELEGRAM_BUFFER_SIZE]; /* at most MBUS_TELEGRAM_RX_STORED bytes are stored */
    int32_t len_rx;                        /* bytes received since the telegram start */
};

/* One M-Bus job; the service core clears and fills it, getMbusParameter() runs it and leaves its
 * result code in error (0 = success). */
struct MbusParameter
{
    char BUS[MBUS_BUS_PATH_SIZE];
    int32_t id; /* always 1 from the service core */
    int32_t baudrate;
    uint8_t primAdr; /* 253: addressed by secAdr; 255: broadcast */
    char secAdr[MBUS_ADDRESS_TEXT_SIZE];
    char command[MBUS_JOB_WORD_SIZE]; /* the job word, e.g. "GET_DATA" */
    int32_t param;
    int32_t fd; /* router or gateway socket of the job, -1 when none is open */
    int32_t error;
    char answer[MBUS_JOB_ANSWER_SIZE];
};

/* The datapoint table of one meter: one heap block (allocation tracker, module "mbus_control"),
 * zero-filled when created; every text is its own heap copy owned by the table. */
struct MbusDatapointInfo
{
    int32_t count;
    char *descriptor[MBUS_MAX_DATAPOINTS]; /* the type name of the answers */
    char *value[MBUS_MAX_DATAPOINTS];
    char *unit[MBUS_MAX_DATAPOINTS];
    double factor[MBUS_MAX_DATAPOINTS];
    int32_t tele[MBUS_MAX_DATAPOINTS]; /* number of the answer telegram that carried it */
};

/* A list of meters as parallel columns; entries are cells 0..count-1. An entry is empty when its
 * primary address is 0 and its secondary address is empty. The list owns the tables it refers to. */
struct MbusAddressList
{
    int32_t count;
    char secAdr[MBUS_ADDRESS_LIST_SIZE][MBUS_SEC_ADDR_CELL_SIZE];
    uint8_t primAdr[MBUS_ADDRESS_LIST_SIZE];
    int32_t isNotUnique[MBUS_ADDRESS_LIST_SIZE];
    MbusDatapointInfo *datapointInfo[MBUS_ADDRESS_LIST_SIZE];
};

/* ---- 8. Modbus datapoint table, response arguments ---------------------------------------------- */

/* The Modbus datapoints of one unit, read by GETVALS on the Modbus; texts are own heap copies. */
struct ModbusDatapointInfo
{
    int32_t unitIdNotSet;
    uint8_t unitId;
    int32_t count; /* at most MODBUS_MAX_DATAPOINTS */
    /* The register numbers as the command named them: template numbers such as 400001 do not fit
     * 16 bits, only the protocol address (number - "AddressBase") does. */
    int32_t registerNumber[MODBUS_DATAPOINT_PLACES];
    char *descriptor[MODBUS_DATAPOINT_PLACES];
    char *value[MODBUS_DATAPOINT_PLACES];
    char *unit[MODBUS_DATAPOINT_PLACES];
};

/* One named answer argument: the placeholder it fills (e.g. "<REASON>"), its type and an own copy
 * of its value. */
struct ClientResponseArg
{
    char *name;
    BusDataType type;
    union {
        char *text; /* BusDataTypeString, BusDataTypeBoolean ("0" or "1") */
        int64_t integer;
        uint64_t unsignedInteger;
        double real;
    } value;
};

/* ---- 9. The client control block ---------------------------------------------------------------- */

/*
 * A field shared between threads: every read and write is atomic. Copying a record that holds
 * one copies its current value, so control blocks keep plain copy semantics.
 */
template <typename T>
struct AtomicField
{
    std::atomic<T> value{};

    constexpr AtomicField() = default;
    constexpr AtomicField(T v) : value(v) {}
    AtomicField(const AtomicField &other) : value(other.value.load()) {}
    AtomicField &operator=(const AtomicField &other)
    {
        value.store(other.value.load());
        return *this;
    }
    AtomicField &operator=(T v)
    {
        value.store(v);
        return *this;
    }
    operator T() const { return value.load(); }
    T load() const { return value.load(); }
    T exchange(T v) { return value.exchange(v); }
    T operator->() const { return value.load(); }
};

/*
 * The per-client control block. The client thread works on the process's one client block; the
 * background thread works on its own heap copy (parentBlock points back); waitClientMessage parses
 * on a scratch copy. Field groups follow the order: thread control, connection, buffers, links,
 * parsed command, address lists, M-Bus job, Modbus table, counters and answer arguments.
 */
struct TCPIoCtrl
{
    /* 1. Thread control */
    const char *threadName;              /* first "%s" of the block's log lines */
    int32_t ret;                         /* current result code */
    AtomicField<int32_t> clientIndex;    /* 1 while a client is served, 0 when the block is free */
    AtomicField<int32_t> threadRuns;     /* the client communication thread runs */
    AtomicField<int32_t> backgroundRuns; /* the background thread runs */
    AtomicField<int32_t> stopRequested;
    AtomicField<int32_t> backgroundStopRequested;
    AtomicField<int32_t> clientConnected;
    AtomicField<int32_t> restartServer;  /* the client asked for RESTART */
    AtomicField<int32_t> shutdownServer; /* the client asked for EXIT */
    AtomicField<int32_t> abortRequested; /* ABORT of the running command; the engine watches it */
    int32_t shortFormUsed;
    int32_t primaryAddressing;
    AtomicField<int32_t> threadState; /* ClientThreadState */
    AtomicField<int32_t> oldThreadState;
    /* Written by the thread that starts the client (background) thread after it has started,
     * read when it is joined. */
    AtomicField<pthread_t> threadId;
    AtomicField<int32_t> threadJoinPending; /* a client thread was started and not yet joined */
    int32_t threadNum;                      /* clientIndex + 1 */
    AtomicField<pthread_t> backgroundThreadId;
    AtomicField<int32_t> backgroundJoinPending;
    int32_t backgroundThreadNum; /* clientIndex + 1001 */

    /* 2. Connection ("no socket" is -1) */
    int32_t createSocket = -1;          /* listening socket */
    AtomicField<int32_t> newSocket{-1}; /* connection socket, owned and closed by the client thread */
    int32_t lastAcceptResult;           /* the last accept result and error number, to log a cause once */
    int32_t lastAcceptErrno;
    socklen_t addrLen;
    struct sockaddr_in socketAddress; /* the peer */

    /* 3. Buffers */
    char rcvMsgBuffer[MBUS_MESSAGE_BUFFER_SIZE];
    char surplusBuffer[MBUS_MESSAGE_BUFFER_SIZE];
    char sendBuffer[MBUS_SEND_BUFFER_SIZE]; /* the answer text with its line end */
    MbusTelegram telegram;                  /* the raw telegram buffer of the M-Bus job */

    /* 4. Links */
    TCPIoCtrl *parentBlock;                         /* in a background copy: its client block */
    AtomicField<TCPIoCtrl *> psLocalTCPIoCtrl;      /* in a client block: its background copy */
    const CommandInfo *clientEvent;                 /* event row of the answers */
    AtomicField<const CommandInfo *> clientCommand; /* commandTable row of the active command */
    const CommandInfo *clientResponse;              /* responseTable row being sent */

    /* 5. The parsed command, cleared before each parse. waitClientMessage() parses on a scratch copy
     * and copies the parse result back field by field (copyParseResult, mbus_client_thread.cpp):
     * a field added to this group or written by a parser must be added there. */
    BusType targetBus;
    BusTestCommand testCommand;
    BusTelegramType telegramType;
    int32_t baudrate;
    int32_t primAdr;
    int32_t searchFrom; /* -1 when not given */
    int32_t searchTo;
    BusAddressMode addressMode;
    char searchMask[MBUS_SEARCH_MASK_SIZE];
    char secAdr[MBUS_ADDRESS_TEXT_SIZE];
    char routerPrefix[MBUS_ADDRESS_TEXT_SIZE]; /* router or gateway address of the command */
    char templateName[MBUS_TEMPLATE_NAME_SIZE];
    char testString[MBUS_TEST_STRING_SIZE];
    int32_t byteCount;
    int32_t byteList[MBUS_BYTE_LIST_SIZE];
    int32_t registerCount;
    int32_t registerList[MBUS_REGISTER_LIST_SIZE];
    int32_t counterId;
    uint64_t domainFlags; /* LOGDOMAIN mask; the 48-bit clock value of DIZSETCLOCK */
    int32_t parsedInteger;
    int32_t parsedBool;
    /* Written and read only by the M-Bus engine: talk by primary address (1) or to the selected
     * meter (0), and whether that is settled in the permanent list. */
    int32_t addressModePrimary;
    int32_t primAdrKnown;
    /* Step of a command that runs its forward state more than once (TMCONFIG: 1 after the sensor
     * telegram); not part of the parse. */
    int32_t commandPass;

    /* 6. Address lists with their datapoint tables */
    MbusAddressList permanentAddressList;
    MbusAddressList searchList;

    /* 7. The M-Bus job */
    MbusParameter mbusParameter;

    /* 8. Modbus */
    ModbusDatapointInfo modbusDatapointInfo;
    int32_t modbusExceptionCode; /* the last Modbus exception code, kept for the caller */

    /* 9. Counters and answer arguments */
    int32_t receiveSize;    /* bytes of the current message */
    int32_t partialLength;  /* bytes of an incomplete line held in rcvMsgBuffer */
    int32_t surplusLength;  /* bytes in surplusBuffer, received behind a line end */
    int32_t discardingLine; /* an over-long line is being dropped up to its line end */
    int32_t sendSize;
    /* The answer arguments in the order they were added; the store grows as needed and
     * deleteResponseArgs() releases it. */
    ClientResponseArg *sndMsgArgv;
    int32_t sndMsgArgc;
    int32_t sndMsgArgCapacity;
    /* The text form of a numeric or boolean argument (formatClientResponseArg); room for any
     * double written with six decimals. */
    char argValueText[MBUS_ARG_VALUE_TEXT_SIZE];
};

/* The block's thread name for the first "%s" of its log lines; "" when it has none. */
inline const char *blockThreadName(const TCPIoCtrl *block)
{
    return block && block->threadName ? block->threadName : "";
}

#endif // MBUS_COMMON_H
