/*
 * Runs the whole meterhub program through the MeterhubTest fixture and talks to it over client
 * sockets. The tests check the answer lines, the console output in /meterhub.out and the log file
 * under the fixture's device root. The cases cover start-up without configuration, the refusal of
 * a second client, line framing across and within writes, overlong lines, restart, and the
 * commands that answer without any meter. Every case after the first ends with exitServer on its
 * served connection.
 */
#include "meterhub_test.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using mhtest::MeterhubTest;

TEST_F(MeterhubTest, MissingConfigurationEndsWithExitCode1)
{
    // Going by the case name, start(false) leaves the program without its configuration, so it
    // stops with exit code 1 and prints the readConf error.
    start(false);
    EXPECT_EQ(program->waitExit(), 1);
    EXPECT_NE(root.read("/meterhub.out").find("readConf: FEHLER: Konnte Datei"), std::string::npos);
}

TEST_F(MeterhubTest, ServesOneClientAndRefusesASecond)
{
    start();
    const int first = servedClient();
    ASSERT_GE(first, 0);
    const int second = connectClient();
    ASSERT_GE(second, 0);
    // The second connection is accepted at the socket level and then closed by the server, which
    // prints the warning that the client limit is reached.
    EXPECT_TRUE(mhtest::peerClosed(second));
    close(second);
    EXPECT_TRUE(
        outputHas("WARNUNG: die max. Zahl Client-Verbindungen erreicht - Anfragen werden ignoriert."));
    ASSERT_TRUE(mhtest::sendAll(first, "BAR\n"));
    EXPECT_EQ(mhtest::readLine(first), "NACK\n") << "the first client keeps being served";
    exitServer(first);
    EXPECT_NE(root.read("/var/opt/log/meterhub.log")
                  .find("mbusServerMainThread: NEUER SERVER-STATUS: SERVER_ST_RUNNING"),
              std::string::npos)
        << "the log file lies under the device root";
}

TEST_F(MeterhubTest, LineSplitOverSeveralWrites)
{
    start();
    const int fd = servedClient();
    ASSERT_GE(fd, 0);
    for (const char *piece : {"B", "A"}) {
        ASSERT_TRUE(mhtest::sendAll(fd, piece));
        // A short read timeout yields an empty string. Each piece without a newline must stay
        // unanswered, because the server answers only whole lines.
        EXPECT_EQ(mhtest::readLine(fd, 50), "") << "nothing is answered before the line end";
    }
    ASSERT_TRUE(mhtest::sendAll(fd, "Z\n"));
    EXPECT_EQ(mhtest::readLine(fd), "NACK\n");
    // The exit command itself is also sent in three writes, so the framing is tested once more on
    // the way out.
    exitServer(fd, {"EX", "IT", "\n"});
}

TEST_F(MeterhubTest, TwoLinesInOneWriteThenRestartServesANewClient)
{
    start();
    const int fd = servedClient();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(mhtest::sendAll(fd, "FOO\nRESTART\n"));
    // Both lines of a single write are answered in order: FOO is unknown, and RESTART is
    // acknowledged before the server closes the connection.
    EXPECT_EQ(mhtest::readLine(fd), "NACK\n");
    EXPECT_EQ(mhtest::readLine(fd), "ACK\n");
    EXPECT_TRUE(mhtest::peerClosed(fd));
    close(fd);
    EXPECT_TRUE(outputHas("NEUER SERVER-STATUS: SERVER_ST_RESTART"));
    const int next = servedClient();
    ASSERT_GE(next, 0) << "the restarted server serves a new client";
    exitServer(next);
}

TEST_F(MeterhubTest, OverlongLineIsNackedAndTheNextLineServed)
{
    start();
    const int fd = servedClient();
    ASSERT_GE(fd, 0);
    // A 30000-character line is refused as a whole, and the FOO after it is still framed and
    // answered on its own.
    ASSERT_TRUE(mhtest::sendAll(fd, std::string(30000, 'A') + "\nFOO\n"));
    EXPECT_EQ(mhtest::readLine(fd), "NACK\n");
    EXPECT_EQ(mhtest::readLine(fd), "NACK\n");
    exitServer(fd);
}

TEST_F(MeterhubTest, ClientLeavingMidLineFreesTheSlot)
{
    start();
    const int first = servedClient();
    ASSERT_GE(first, 0);
    ASSERT_TRUE(mhtest::sendAll(first, "PART"));
    // Closing while a partial line is pending must free the single client slot.
    close(first);
    const int next = servedClient();
    ASSERT_GE(next, 0) << "the slot is free again";
    exitServer(next);
}

/* The commands that need no meter, against the program with its own engine layer. */
TEST_F(MeterhubTest, CommandsThatNeedNoMeter)
{
    start();
    const int fd = servedClient();
    ASSERT_GE(fd, 0);
    const auto send = [&](const std::string &message) {
        EXPECT_TRUE(mhtest::sendAll(fd, mhtest::wire(message) + "\n"));
    };
    const auto answer = [&] { return mhtest::plain(mhtest::readLine(fd)); };
    const std::string logFile = "/var/opt/log/meterhub.log";

    send("MEM");
    // The MEM listing is a header line, then entries that each contain ": Eintrag Nr. ", then the
    // trailer line. The loop stops after 1000 lines so that a missing trailer cannot hang the
    // test.
    EXPECT_EQ(answer().rfind(
                  "Liste der dynamisch allokierten Speicherblöcke, Zahl der aktuell genutzten Blöcke = ", 0),
              0u);
    std::string line;
    for (int i = 0; i < 1000 && (line = answer()).rfind("Liste der nicht mehr genutzten", 0) != 0; ++i)
        EXPECT_NE(line.find(": Eintrag Nr. "), std::string::npos) << line;
    EXPECT_EQ(line.rfind("Liste der nicht mehr genutzten Speicherblöcke (Anzeige nur ab Log-Level FINE)", 0),
              0u);

    send("LOGDOMAIN^TCP_COMM^1");
    EXPECT_EQ(answer(), "ACK");
    // A level name in lowercase is accepted.
    send("ll^fine");
    EXPECT_EQ(answer(), "ACK");
    send("GETADDRLIST^MBUS");
    EXPECT_EQ(answer(), "ADDRLIST");
    EXPECT_TRUE(outputHas("Gefundene Nachricht (über Kommandotext: 10"))
        << "FINE lines of TCP_COMM are logged";

    send("LOGLEVEL^NOTICE");
    EXPECT_EQ(answer(), "ACK");
    send("RA^MBUS");
    EXPECT_EQ(answer(), "ADDRESSLIST DELETED");
    // At NOTICE the FINE lookup line for the short form RA must not appear, which shows that the
    // level change took effect.
    EXPECT_EQ(root.read("/meterhub.out").find("Gefundene Nachricht (über Kurztext): 11"), std::string::npos);
    send("RESETADDRLIST^MBUS^1");
    // RESETADDRLIST needs the bus, so without a meter line the command fails with the generic
    // error.
    EXPECT_EQ(answer(), "NACK^COMMON_ERROR") << "without a bus the broadcast reset cannot be sent";
    send("LOGLEVEL^9");
    EXPECT_EQ(answer(), "Ungültiger Wert für Log-Level: \"9\".");
    EXPECT_EQ(answer(), "Erlaubte Werte: 0 - 7, OFF, ERROR, WARNING, NOTICE, INFO, FINE, SUPERFINE, DYNMEM.");
    EXPECT_EQ(answer(), "NACK^INVALID_LOGLEVEL");
    send("LOGDOMAIN^MBUS");
    EXPECT_EQ(answer(), "NACK^MISSING_DELIMITER");

    send("FILELOG^0");
    EXPECT_EQ(answer(), "ACK");
    const size_t closedSize = root.read(logFile).size();
    send("LOGLEVEL^9");
    // The invalid level still produces its three answer lines, as the cases above show. Only the
    // last line is checked here.
    EXPECT_EQ(answers(fd, 3).back(), "NACK^INVALID_LOGLEVEL");
    EXPECT_EQ(root.read(logFile).size(), closedSize) << "nothing is written to a closed log file";
    // FL is the short form of FILELOG and accepts "true".
    send("FL^true");
    EXPECT_EQ(answer(), "ACK");
    send("GA^MBUS");
    EXPECT_EQ(answer(), "ADDRLIST");
    // Polls because the write to the file need not be done by the time the answer arrives.
    EXPECT_TRUE(mhtest::waitFor([&] { return root.read(logFile).size() > closedSize; }));

    send("HELLO^WORLD");
    EXPECT_EQ(answer(), "NACK");
    exitServer(fd);
}

} // namespace
