#ifndef MBUS_JOBS_FIXTURE_H
#define MBUS_JOBS_FIXTURE_H

/*
 * What the end-to-end tests of meterhub's M-Bus jobs share: the running meterhub driving its M-Bus
 * line, the meter simulator of tools/ (its terminal linked at <root>/dev/ttymxc5 = bus_0, and a
 * router or gateway on a free loopback port that a command names in its address text); every
 * command goes through the client protocol on 127.0.0.1:15010, and what the meters got and how they
 * changed is read from what the simulator printed. A population of meters, and the answers
 * expected from the decoded reference telegrams of tests/data.
 */

#include "mbus_sim_peer.h"
#include "meterhub_test.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace mhtest {

/* A population on one line: two meters share primary address 3, two differ in their sixth
 * identification digit only, one answers with two telegrams; a DIZ meter with a load profile, and
 * a meter whose telegram always announces another one. */
inline std::vector<std::string> population()
{
    const char *source = getenv("ZOVA_SOURCE_DIR");
    const std::string made = std::string(source ? source : ".") + "/tests/data/mbus-sim/";
    return {
        "meter primary=1 secondary=12341000-KAM-8-4 "
        "telegrams=sontex_supercal_531_telegram1.hex,kamstrup_multical_601.hex",
        "meter primary=2 secondary=12342000-SIE-6-7 telegrams=siemens_water.hex",
        "meter primary=3 secondary=12343000-ACW-14-7 telegrams=ACW_Itron-CYBLE-M-Bus-14.hex",
        "meter primary=3 secondary=12344000-NZR-1-2 telegrams=nzr_dhz_5_63.hex",
        "meter primary=5 secondary=12345100-TEC-16-1 telegrams=tecson.hex",
        "meter primary=6 secondary=12345200-TEC-16-1 telegrams=tecson.hex",
        "meter primary=8 secondary=00623702-EMH-0-2 telegrams=emh_diz.hex after=5108FF48:" + made +
            "diz_profile_1.hex," + made + "diz_profile_2.hex after=51086D:" + made + "diz_clock.hex",
        "meter primary=12 secondary=55555555-ELV-1-27 telegrams=elv_temp_humid.hex",
    };
}

/* One datapoint of a decoded reference telegram. */
struct Datapoint
{
    std::string type;
    std::string value;
    std::string unit;
    std::string factor;
};

inline std::string quoted(const std::string &line, const std::string &key)
{
    const size_t start = line.find(key + ": \"");
    if (start == std::string::npos)
        return std::string();
    const size_t from = start + key.size() + 3;
    return line.substr(from, line.rfind('"') - from);
}

/* The datapoints of tests/data/mbus-decoded/<name>.txt, "telegram end" left out. */
inline std::vector<Datapoint> decoded(const std::string &name)
{
    const char *source = getenv("ZOVA_SOURCE_DIR");
    std::ifstream in(std::string(source ? source : ".") + "/tests/data/mbus-decoded/" + name + ".txt");
    std::vector<Datapoint> points;
    for (std::string line; std::getline(in, line);) {
        if (line.find("  type: ") == 0)
            points.push_back({quoted(line, "type"), "", "", ""});
        else if (line.find("  value: ") == 0 && !points.empty())
            points.back().value = quoted(line, "value");
        else if (line.find("  unit: ") == 0 && !points.empty())
            points.back().unit = quoted(line, "unit");
        else if (line.find("  factor: ") == 0 && !points.empty())
            points.back().factor = line.substr(10);
    }
    std::vector<Datapoint> kept;
    for (const Datapoint &point : points) {
        if (point.type != "telegram end")
            kept.push_back(point);
    }
    return kept;
}

/* "^type^value" for each datapoint, as CNTRVALS carries them. */
inline std::string values(const std::vector<std::string> &telegrams)
{
    std::string text;
    for (const std::string &name : telegrams) {
        for (const Datapoint &point : decoded(name))
            text += "^" + point.type + "^" + point.value;
    }
    return text;
}

/* "^DP^type^factor^unit^telegram" for each datapoint, as DATAPOINTS and COUNTER carry them. */
inline std::string groups(const std::vector<std::string> &telegrams)
{
    std::string text;
    int tele = 0;
    for (const std::string &name : telegrams) {
        ++tele;
        for (const Datapoint &point : decoded(name))
            text += "^DP^" + point.type + "^" + point.factor + "^" + point.unit + "^" + std::to_string(tele);
    }
    return text;
}

const std::vector<std::string> kTwoTelegrams = {"sontex_supercal_531_telegram1", "kamstrup_multical_601"};

inline std::string counterLine(int primary, const std::string &secondary,
                               const std::vector<std::string> &telegrams)
{
    return "COUNTER^" + std::to_string(primary) + "^" + secondary + groups(telegrams);
}

/* The COUNTER lines of the population of population() found whole, meter 4 at address 4. */
inline std::vector<std::string> populationCounters()
{
    return {counterLine(1, "12341000-KAM-8-4", kTwoTelegrams),
            counterLine(2, "12342000-SIE-6-7", {"siemens_water"}),
            counterLine(3, "12343000-ACW-14-7", {"ACW_Itron-CYBLE-M-Bus-14"}),
            counterLine(4, "12344000-NZR-1-2", {"nzr_dhz_5_63"}),
            counterLine(5, "12345100-TEC-16-1", {"tecson"}),
            counterLine(6, "12345200-TEC-16-1", {"tecson"})};
}

class MbusJobsE2eTest : public mhtest::MeterhubTest
{
protected:
    /* The simulator with the items on its terminal and a free port, and meterhub on the terminal
     * (or, with throughGateway, on the simulator's port as its gateway) with one try per search step
     * and re-addressed meters from address 4 on. */
    void startLine(const std::vector<std::string> &items, const std::string &settings = "",
                   bool throughGateway = false)
    {
        root.mkdirs("/dev");
        root.mkdirs("/var/run/meterhub");
        sim.reset();
        sim.reset(new MeterSimulator(root.file("/dev/ttymxc5"), true, items));
        ASSERT_TRUE(sim->ready());
        const std::string gateway = throughGateway ? "bus_0=:" + std::to_string(sim->port()) + "\n" : "";
        start(true, "bus_0=/dev/ttymxc5 path_output=/var/run/meterhub\n"
                    "mbus_server_search_req_ud2_tries=1 mbus_server_search_select_tries=1\n"
                    "mbus_server_primary_address_start=4\n" +
                        gateway + settings);
        client = servedClient();
        ASSERT_GE(client, 0);
    }

    void TearDown() override
    {
        if (client >= 0)
            exitServer(client);
    }

    std::string router() const { return "127.0.0.1:" + std::to_string(sim->port()); }

    /* What the simulator printed from its line `from` on, a line each: its view of a failed case. */
    std::string printedSince(size_t from)
    {
        const std::vector<std::string> printed = sim->lines();
        std::string text;
        for (size_t i = from; i < printed.size(); ++i)
            text += printed[i] + "\n";
        return text;
    }

    /* One command and its answer; a command that comes while the last search's reader still runs
     * is answered BUSY and sent again. */
    std::string command(const std::string &message, int timeoutMs = 20000)
    {
        std::string answer;
        mhtest::waitFor([&] { return (answer = ask(client, message, timeoutMs)) != "BUSY"; }, 10000);
        return answer;
    }

    /* Every answer line of a search up to "SEARCH^END" or a refusal. */
    std::vector<std::string> searchAnswers(const std::string &first, int timeoutMs = 60000)
    {
        std::vector<std::string> lines{first};
        while (lines.back() != "SEARCH^END" && lines.back().find("NACK") == std::string::npos &&
               !lines.back().empty()) {
            lines.push_back(mhtest::plain(mhtest::readLine(client, timeoutMs)));
            sim->drain();
        }
        return lines;
    }

    std::vector<std::string> search(const std::string &message) { return searchAnswers(command(message)); }

    std::unique_ptr<MeterSimulator> sim;
    int client = -1;
};

inline std::vector<std::string> starting(const std::vector<std::string> &lines, const std::string &prefix)
{
    std::vector<std::string> found;
    for (const std::string &line : lines) {
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    }
    return found;
}

} // namespace mhtest

#endif // MBUS_JOBS_FIXTURE_H
