/*
 * Keeps a process-wide table of scripts keyed by job word and a record of every job, both behind
 * one mutex, and supplies getMbusParameter for the client code to call. Each job appends its
 * fields to the record, takes a copy of its script while locked and runs that copy after the lock
 * is released. Because of this a script may block, or call onJob, without holding the mutex.
 */
#include "engine_double.h"

#include "mbus_control.h"

#include <map>
#include <mutex>

namespace {

std::mutex sMutex;
std::map<std::string, enginedouble::Script> sScripts;
std::vector<enginedouble::Job> sJobs;

} // namespace

namespace enginedouble {

void reset()
{
    std::lock_guard<std::mutex> lock(sMutex);
    sScripts.clear();
    sJobs.clear();
}

void onJob(const std::string &command, Script script)
{
    std::lock_guard<std::mutex> lock(sMutex);
    // A later script for the same job word replaces the earlier one.
    sScripts[command] = std::move(script);
}

std::vector<Job> jobs()
{
    std::lock_guard<std::mutex> lock(sMutex);
    return sJobs;
}

void addMeter(TCPIoCtrl *block, int list, int primAdr, const char *secAdr)
{
    setManualPrimaryAddressToList(block, list, secAdr, static_cast<uint8_t>(primAdr), 0);
}

void addDatapoint(TCPIoCtrl *block, int list, int primAdr, const char *type, const char *value,
                  const char *unit, double factor, int tele)
{
    saveDatapointInfoByPrimaryAddress(block, list, primAdr, factor, type, value, unit, tele);
}

} // namespace enginedouble

void getMbusParameter(TCPIoCtrl *block)
{
    MbusParameter &job = block->mbusParameter;
    enginedouble::Script script;
    {
        std::lock_guard<std::mutex> lock(sMutex);
        sJobs.push_back({job.command, job.baudrate, job.primAdr, job.secAdr, job.param, block->parsedBool});
        const auto found = sScripts.find(job.command);
        if (found != sScripts.end())
            script = found->second;
    }
    job.error = script ? script(block) : RET_ERROR_NO_ANSWER;
}
