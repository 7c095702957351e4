#ifndef ENGINE_DOUBLE_H
#define ENGINE_DOUBLE_H

/*
 * A test double of the M-Bus engine's job executor (getMbusParameter of mbus_control.h): it records
 * every job and runs what the test scripted for its job word. A job without a script ends with
 * RET_ERROR_NO_ANSWER, as the line would stay silent. The address lists and datapoint tables are the
 * engine's own.
 *
 * Scripts run in the thread that runs the job (client or background thread); the script table and
 * the job record are guarded by a mutex, so the test thread may script and read them at any time.
 */

#include "mbus_common.h"

#include <functional>
#include <string>
#include <vector>

namespace enginedouble {

/* A job as the service core handed it over. */
struct Job
{
    std::string command;
    int baudrate;
    int primAdr;
    std::string secAdr;
    int param;
    int parsedBool;
};

/* Runs in place of the engine for one job word; returns the job's error. */
using Script = std::function<int(TCPIoCtrl *block)>;

void reset();
void onJob(const std::string &command, Script script);
std::vector<Job> jobs();

/* An entry of a list (MBUS_LIST_PERMANENT or MBUS_LIST_SEARCH), as the engine stores a meter it found. */
void addMeter(TCPIoCtrl *block, int list, int primAdr, const char *secAdr);
/* A datapoint in the table of the list entry with that primary address (created on first use). */
void addDatapoint(TCPIoCtrl *block, int list, int primAdr, const char *type, const char *value,
                  const char *unit, double factor, int tele);

} // namespace enginedouble

#endif // ENGINE_DOUBLE_H
