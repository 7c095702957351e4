#ifndef MBUS_JOBS_P_H
#define MBUS_JOBS_P_H

/*
 * The pieces that the jobs of the executor (mbus_executor.cpp and the job files around it), the
 * primary-address management and the slave search share: the job's work buffers, one exchange of
 * each telegram kind with its answer check, the decoding and storing of an answer's records, and
 * the bounds of every loop that asks a meter for telegrams.
 *
 * Everything here runs inside a job, on the block of the job's thread, while the job holds the bus
 * semaphore (the search takes it per step).
 */

#include "mbus_common.h"
#include "mbus_decode.h"

#include <string>

/* The highest primary address a meter can have. */
constexpr int MBUS_HIGHEST_PRIMARY_ADDRESS = 250;
/* Every read stops after this many telegrams of one meter, whatever the meter announces. */
constexpr int MBUS_MAX_TELEGRAMS_PER_READ = 16;
/* The pause after a SND_UD that changed a meter's address, before the meter is talked to again. */
constexpr uint64_t MBUS_READDRESS_PAUSE_US = 250000;
/* Work buffers of a job frame: a secondary address text and a message text. */
constexpr int MBUS_JOB_SECONDARY_BUFFER_SIZE = 32;
constexpr int MBUS_JOB_MESSAGE_BUFFER_SIZE = 254;

/* The work buffers of one job, taken from the allocation tracker by the frame. */
struct JobBuffers
{
    char *secondary; /* MBUS_JOB_SECONDARY_BUFFER_SIZE */
    char *message;   /* MBUS_JOB_MESSAGE_BUFFER_SIZE */
};

/* One log line of a job under the executor's name. */
#define JOB_LOG(block, level, format, ...)                                                                   \
    MBUS_LOG_AS((block), LogDomain::MBUS, (level), "getMbusParameter", format, ##__VA_ARGS__)

/* ---- Exchanges (mbus_job_steps.cpp) ------------------------------------------------------------ */

/* Results of an acknowledgement check: a single E5, nothing at all, anything else. */
constexpr int MBUS_ACK = 1;
constexpr int MBUS_NOTHING = 0;
constexpr int MBUS_GARBLED = -1;

/* Exchanges the telegram the encoder put into tx and checks the answer as an acknowledgement. A
 * telegram that could not be built (tx empty) is not sent and counts as nothing received. */
int exchangeForAck(TCPIoCtrl *block);
/* SND_NKE to the address (sets the frame count bit): the acknowledgement check. */
int sendSndNke(TCPIoCtrl *block, int primAdr);
/* SELECT by the secondary address text, or (text null) by the 8-byte pattern in display order. */
int sendSelect(TCPIoCtrl *block, const char *secAdr, const uint8_t *pattern);
/* SELECT by the text; when nothing came back, once more with the identification bytes just sent
 * and wildcards for manufacturer, version and medium (a meter whose other fields changed). */
int selectWithPartialWildcard(TCPIoCtrl *block, const char *secAdr, const char *operation);

/* The primary address to the selected meter (EMU meters above their id limit take their own
 * telegram): the acknowledgement check. */
int sendAddressToSelected(TCPIoCtrl *block, const char *secAdr, int primAdr);

/* Results of a data request. */
constexpr int MBUS_DATA_VALID = 1;
constexpr int MBUS_DATA_NONE = 0;
constexpr int MBUS_DATA_INVALID = -1;

/* REQ_UD2 to the address with the stored frame count bit; the answer checked against the address
 * (253 checks none). */
int requestData(TCPIoCtrl *block, int primAdr);
/* Empties the receive buffer, so that nothing is read from an answer that is not there. */
void clearAnswer(TCPIoCtrl *block);

/* The job's primary and secondary address and baud rate taken from the command (the jobs that
 * follow the command's address mode), logged. */
void takeCommandAddress(TCPIoCtrl *block);

/* True when a permanent-list entry of another meter than secAdr holds the primary address. */
bool primaryAddressHeldByAnother(TCPIoCtrl *block, const char *secAdr, int primAdr);

/* True (logged) once the client asked to abort the running command. */
bool jobAbortRequested(TCPIoCtrl *block, const char *operation);

/* ---- Records of an answer (mbus_job_steps.cpp) -------------------------------------------------- */

/* The header of the valid answer in rx: its secondary address text and its A field. */
struct AnswerHeader
{
    std::string secondary;
    int primAdr;
};
AnswerHeader answerHeader(TCPIoCtrl *block);

/* How a read logs each record. */
enum RecordLogStyle {
    RECORDS_OF_READING,   /* a reading job */
    RECORDS_OF_PRIMARY,   /* a step of the primary search */
    RECORDS_OF_SECONDARY, /* a step of the secondary search */
    RECORDS_OF_CLEAN_UP,  /* the search's clean-up of addresses */
};

/* Where and how the records of one answer are stored. */
struct RecordTarget
{
    int list;              /* MBUS_LIST_PERMANENT or MBUS_LIST_SEARCH */
    bool byPrimary;        /* by primAdr, else by secAdr */
    int primAdr;           /* the meter in the list */
    const char *secAdr;    /* the meter in the list */
    bool timestamp;        /* a date with time in record 0 first becomes a "Time Stamp" datapoint */
    bool store;            /* false: decoded and logged only */
    RecordLogStyle style;  /* the log lines */
    const char *operation; /* the log prefix's name */
    const char *jobWord;   /* for the lines that name the job */
    bool more;             /* logged with RECORDS_OF_PRIMARY */
};

/* What the storing of one read came to. */
struct StoreTally
{
    int saved = 0;
    int lost = 0;
    int lastError = RET_OK;
    bool tableFull = false;
};

/*
 * Splits the answer in rx into records. Returns whether the meter announces a further telegram;
 * *decoderError receives the decoder's error for a malformed answer (0 for none), which the
 * decoder leaves in the block's ret: ret is cleared again.
 */
bool analyzeAnswer(TCPIoCtrl *block, MbusRecordInfo *records, int *count, int *decoderError);

/* Decodes each record and stores every one that is not "telegram end" with telegram number tele;
 * the tally counts what was stored and what was lost. */
void storeRecords(TCPIoCtrl *block, const MbusRecordInfo *records, int count, int tele,
                  const RecordTarget &target, StoreTally *tally);

/* Logs a tally with losses: what could not be stored of the meter. */
void logStoreLosses(TCPIoCtrl *block, const StoreTally &tally, const char *operation, const char *meter);

/* True when the read must stop asking for more telegrams: the table is full or tele telegrams were
 * read already (each logged). */
bool readLimitReached(TCPIoCtrl *block, const StoreTally &tally, int tele, const char *operation);

/* ---- Jobs (their files) -------------------------------------------------------------------------- */

/* mbus_jobs_address.cpp */
void jobCheckSecAddress(TCPIoCtrl *block, JobBuffers *buffers);
void jobSetSecAddress(TCPIoCtrl *block, JobBuffers *buffers);
void jobSetPrimaryAddress(TCPIoCtrl *block, JobBuffers *buffers);
void jobSetPrimaryAddressManual(TCPIoCtrl *block, JobBuffers *buffers);
void jobResetPrimaryAddress(TCPIoCtrl *block, JobBuffers *buffers);
void jobHallo(TCPIoCtrl *block, JobBuffers *buffers);
void jobHalloExt(TCPIoCtrl *block, JobBuffers *buffers);
void jobSetBaudrate(TCPIoCtrl *block, JobBuffers *buffers);
void jobTestBaudrate(TCPIoCtrl *block, JobBuffers *buffers);
void jobFreezeData(TCPIoCtrl *block, JobBuffers *buffers);

/* mbus_jobs_sndud.cpp: the SND_UD family and FILE. */
void jobSndUd(TCPIoCtrl *block, JobBuffers *buffers);
void jobFile(TCPIoCtrl *block, JobBuffers *buffers);

/* mbus_reading.cpp */
void jobGetData(TCPIoCtrl *block, JobBuffers *buffers);
void jobGetRawData(TCPIoCtrl *block, JobBuffers *buffers);
void jobGetStructData(TCPIoCtrl *block, JobBuffers *buffers);

/* mbus_search.cpp */
void jobSlaveSearch(TCPIoCtrl *block, JobBuffers *buffers);

#endif // MBUS_JOBS_P_H
