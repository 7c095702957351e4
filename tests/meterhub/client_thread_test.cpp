/*
 * Tests the client communication code by putting one end of a Unix socket pair into a TCPIoCtrl
 * block as the client's socket, while the test keeps the other end as the peer that writes lines
 * and reads answers. The first group calls waitClientMessage directly and checks the line framing:
 * partial lines in partialLength, extra lines in surplusLength, NACK for overlong lines, the
 * separator alias, and BUSY refusals. The second group starts the client communication thread and
 * checks what it leaves in the block and in the server's pending restart and shutdown flags. The
 * third group runs the background thread that answers the client during a search, and checks that
 * the receive state it took over comes back whole. TearDown stops any running thread before
 * awaiting it, and closes the sockets only after that.
 */
#include "mbus_client_communication.h"
#include "mbus_client_response.h"
#include "mbus_client_thread.h"
#include "mbus_config.h"
#include "mbus_config_p.h"
#include "mbus_log.h"
#include "mbus_server.h"
#include "mbus_server_p.h"
#include "mh_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Two-byte field separator; when the alias switch is on, received messages have the alias replaced
// by it, and test messages with fields are joined with it.
const std::string kSep = "\xC2\xAE";

/* A client block whose connection is one end of a socket pair; the test holds the other end. */
class ClientThreadTest : public testing::Test
{
protected:
    // Settings and server requests are reset first, so an alias switch or pending restart left by
    // an earlier test cannot change this one.
    void SetUp() override
    {
        resetSettings();
        clearServerRequests();
        int fds[2];
        // SOCK_NONBLOCK makes a read on the block's end return at once when the peer has sent
        // nothing more, so a single waitClientMessage call can come back with only a partial line.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        block->threadName = "clientCommunicationThread";
        block->clientIndex = 1;
        block->newSocket = fds[0];
        block->clientConnected = 1;
        // The waiting state accepts any command; tests of busy states overwrite it afterwards.
        block->threadState = CTH_ST_WAIT_CLIENT_MESSAGE;
        // Tests that close the peer themselves set this to -1 before TearDown closes it.
        peer = fds[1];
    }

    void TearDown() override
    {
        // A thread is stopped and its socket shut down before it is awaited; tests that let a
        // thread end by itself still reach the await calls, which run whatever threadRuns says.
        if (block->threadRuns) {
            stopClientCommunicationThread(block.get());
            shutdownClientSocket(block.get());
        }
        awaitClientCommunicationThread(block.get());
        if (block->backgroundRuns) {
            stopClientBackgroundCommunicationThread(block.get());
            shutdownClientSocket(block.get());
        }
        awaitClientBackgroundCommunicationThread(block.get());
        // The socket and the response arguments are released only after both threads have been
        // awaited, so no thread is still using them.
        closeClientSocket(block.get());
        deleteResponseArgs(block.get());
        close(peer);
        clearServerRequests();
        resetSettings();
    }

    // An ASSERT inside this void helper ends only the helper, not the calling test.
    void write(const std::string &data) { ASSERT_TRUE(mhtest::sendAll(peer, data)); }
    // Reads one answer line from the peer; expected strings therefore include the trailing line
    // feed.
    std::string answer() { return mhtest::readLine(peer); }

    /* Calls waitClientMessage until a message has been parsed or the calls run out. */
    int nextMessage(int calls = 10)
    {
        // A single call may consume only part of the queued bytes (for example, a line of
        // MBUS_MAX_MESSAGE_LENGTH characters), so calls repeat until an error or a parsed message
        // (receiveSize > 0). RET_OK with receiveSize 0 means the calls ran out.
        int result = RET_OK;
        for (int i = 0; i < calls; ++i) {
            result = waitClientMessage(block.get());
            if (result != RET_OK || block->receiveSize > 0)
                break;
        }
        return result;
    }

    std::unique_ptr<TCPIoCtrl> block{new TCPIoCtrl()};
    int peer = -1;
};

TEST_F(ClientThreadTest, SplitLineIsHeldUntilItsLineEnd)
{
    // Three writes build one line: partialLength grows 3, then 5, receiveSize stays 0 until the
    // line feed arrives, and then the 7 characters are parsed with the line feed stripped and the
    // partial buffer cleared.
    write("RES");
    EXPECT_EQ(waitClientMessage(block.get()), RET_OK);
    EXPECT_EQ(block->receiveSize, 0);
    EXPECT_EQ(block->partialLength, 3);
    write("TA");
    EXPECT_EQ(waitClientMessage(block.get()), RET_OK);
    EXPECT_EQ(block->partialLength, 5);
    write("RT\n");
    EXPECT_EQ(waitClientMessage(block.get()), RET_OK);
    EXPECT_EQ(block->receiveSize, 7);
    EXPECT_STREQ(block->rcvMsgBuffer, "RESTART");
    EXPECT_EQ(block->partialLength, 0);
    EXPECT_EQ(block->restartServer, 1);
    EXPECT_EQ(answer(), "ACK\n");
}

TEST_F(ClientThreadTest, TwoLinesInOneWriteAreParsedOneAfterTheOther)
{
    // One read brings both lines: the first call parses ABORT and keeps the remaining 8 bytes
    // "RESTART\n" as surplus, and the second call parses them from there.
    write("ABORT\nRESTART\n");
    EXPECT_EQ(waitClientMessage(block.get()), RET_OK);
    EXPECT_STREQ(block->rcvMsgBuffer, "ABORT");
    EXPECT_EQ(block->surplusLength, 8);
    EXPECT_EQ(waitClientMessage(block.get()), RET_OK);
    EXPECT_STREQ(block->rcvMsgBuffer, "RESTART");
    EXPECT_EQ(block->surplusLength, 0);
    EXPECT_EQ(block->restartServer, 1);
    EXPECT_EQ(answer(), "ACK\n");
    EXPECT_EQ(answer(), "ACK\n");
}

TEST_F(ClientThreadTest, OverlongLineIsAnsweredNackAndDroppedToItsLineEnd)
{
    // Exactly MBUS_MAX_MESSAGE_LENGTH characters without a line end already overflow: a NACK is
    // sent and nothing is parsed.
    write(std::string(MBUS_MAX_MESSAGE_LENGTH, 'A'));
    EXPECT_EQ(nextMessage(3), RET_OK);
    EXPECT_EQ(block->receiveSize, 0);
    EXPECT_EQ(answer(), "NACK\n");
    // The rest of the overlong line is dropped up to its line feed however long it is, and the
    // line after it is parsed normally.
    write(std::string(30000, 'A') + "\nRESTART\n");
    EXPECT_EQ(nextMessage(), RET_OK);
    EXPECT_STREQ(block->rcvMsgBuffer, "RESTART");
    EXPECT_EQ(answer(), "ACK\n");
}

TEST_F(ClientThreadTest, LongestLineIsOneMessage)
{
    // MBUS_MAX_MESSAGE_LENGTH - 1 characters plus a line feed still fit. The message is kept whole
    // and then rejected as an invalid telegram only because it is no command.
    write(std::string(MBUS_MAX_MESSAGE_LENGTH - 1, 'B') + "\n");
    EXPECT_EQ(nextMessage(), RET_ERROR_INV_TELEGRAM);
    EXPECT_EQ(block->receiveSize, MBUS_MAX_MESSAGE_LENGTH - 1);
    EXPECT_EQ(strlen(block->rcvMsgBuffer), static_cast<size_t>(MBUS_MAX_MESSAGE_LENGTH - 1));
}

TEST_F(ClientThreadTest, OnlyTheLineFeedIsRemoved)
{
    // The carriage return stays in the message, so "RESTART\r" matches no command and sets no
    // restart.
    write("RESTART\r\n");
    EXPECT_EQ(nextMessage(), RET_ERROR_INV_TELEGRAM);
    EXPECT_STREQ(block->rcvMsgBuffer, "RESTART\r");
    EXPECT_EQ(block->restartServer, 0);
}

TEST_F(ClientThreadTest, SeparatorAliasIsReplacedWhenSwitchedOn)
{
    // With the alias switch off, '@' passes through unchanged.
    write("LL@4\n");
    nextMessage();
    EXPECT_STREQ(block->rcvMsgBuffer, "LL@4");
    mbusServerUseSeparatorAlias.store(true);
    write("LL@4\n");
    nextMessage();
    // Replacing one alias byte with the two-byte separator makes "LL@4" grow from 4 to 5 bytes.
    EXPECT_EQ(block->rcvMsgBuffer, "LL" + kSep + "4");
    EXPECT_EQ(block->receiveSize, 5);
}

TEST_F(ClientThreadTest, PeerClosingMidLineIsDetected)
{
    write("PAR");
    EXPECT_EQ(waitClientMessage(block.get()), RET_OK);
    EXPECT_EQ(block->partialLength, 3);
    // Closing the peer while a partial line is held makes the next call report a connection error,
    // close the block's socket (newSocket -1) and clear clientConnected.
    close(peer);
    peer = -1;
    EXPECT_EQ(waitClientMessage(block.get()), RET_ERROR_TCP_CONNECTION);
    EXPECT_EQ(block->newSocket, -1);
    EXPECT_EQ(block->clientConnected, 0);
}

TEST_F(ClientThreadTest, RunningCommandRefusesAllButAbort)
{
    // Mimics a client thread waiting for the M-Bus during a GETVALS command.
    block->threadState = CTH_ST_CMD_GETVALS_WAIT_MBUS;
    block->clientCommand = &commandTable[MSG_ID_CMD_GETVALS_MBUS];
    write("RESTART\n");
    EXPECT_EQ(nextMessage(), RET_ERROR_COMMAND_BUSY);
    EXPECT_EQ(answer(), "BUSY\n");
    EXPECT_EQ(block->clientCommand.load(), &commandTable[MSG_ID_CMD_GETVALS_MBUS])
        << "a refusal leaves the block";
    EXPECT_EQ(block->restartServer, 0);
    write("TESTALIVE" + kSep + "MBUS\n");
    EXPECT_EQ(nextMessage(), RET_ERROR_COMMAND_BUSY);
    // A refused TESTALIVE gets an answer that repeats its own name before BUSY, unlike the plain
    // BUSY for RESTART.
    EXPECT_EQ(answer(), "TESTALIVE" + kSep + "BUSY\n");
    // A lowercase "a" is accepted as abort even while busy: the running state is saved in
    // oldThreadState and the block returns to waiting.
    write("a\n");
    EXPECT_EQ(nextMessage(), RET_OK);
    EXPECT_EQ(answer(), "ACK\n");
    EXPECT_EQ(block->abortRequested, 1);
    EXPECT_EQ(block->threadState, CTH_ST_WAIT_CLIENT_MESSAGE);
    EXPECT_EQ(block->oldThreadState, CTH_ST_CMD_GETVALS_WAIT_MBUS);
}

/* ---- The client communication thread ---------------------------------------------------------- */

TEST_F(ClientThreadTest, ThreadServesUntilRestartAndRecordsIt)
{
    // Inside the thread, an unknown line gets NACK and RESTART gets ACK, after which the thread
    // closes the connection, frees the block (clientIndex 0, newSocket -1) and records a pending
    // restart on the server.
    ASSERT_EQ(startClientCommunicationThread(block.get()), RET_OK);
    write("FOO\nRESTART\n");
    EXPECT_EQ(answer(), "NACK\n");
    EXPECT_EQ(answer(), "ACK\n");
    EXPECT_TRUE(mhtest::peerClosed(peer));
    awaitClientCommunicationThread(block.get());
    EXPECT_EQ(block->threadRuns, 0);
    EXPECT_EQ(block->clientIndex, 0);
    EXPECT_EQ(block->newSocket, -1);
    EXPECT_EQ(serverRestartPending(), 1);
    EXPECT_EQ(serverShutdownPending(), 0);
}

TEST_F(ClientThreadTest, ThreadAnswersExitAndRecordsIt)
{
    ASSERT_EQ(startClientCommunicationThread(block.get()), RET_OK);
    // EXIT split over two writes is still parsed as one command.
    write("EX");
    write("IT\n");
    EXPECT_EQ(answer(), "ACK\n");
    EXPECT_TRUE(mhtest::peerClosed(peer));
    awaitClientCommunicationThread(block.get());
    EXPECT_EQ(serverShutdownPending(), 1);
}

TEST_F(ClientThreadTest, ThreadServesTheLineAfterAnOverlongOne)
{
    ASSERT_EQ(startClientCommunicationThread(block.get()), RET_OK);
    // After the NACK for the overlong line, "X" is acknowledged and leaves a server shutdown
    // pending, as EXIT does.
    write(std::string(MBUS_MAX_MESSAGE_LENGTH + 100, 'A') + "\nX\n");
    EXPECT_EQ(answer(), "NACK\n");
    EXPECT_EQ(answer(), "ACK\n");
    awaitClientCommunicationThread(block.get());
    EXPECT_EQ(serverShutdownPending(), 1);
}

TEST_F(ClientThreadTest, PeerLeavingMidLineFreesTheBlock)
{
    ASSERT_EQ(startClientCommunicationThread(block.get()), RET_OK);
    write("PAR");
    // Closing mid-line ends the thread by itself; the block is freed and neither restart nor
    // shutdown is recorded.
    close(peer);
    peer = -1;
    ASSERT_TRUE(mhtest::waitFor([&] { return block->threadRuns == 0; }));
    awaitClientCommunicationThread(block.get());
    EXPECT_EQ(block->clientIndex, 0);
    EXPECT_EQ(block->clientConnected, 0);
    EXPECT_EQ(block->newSocket, -1);
    EXPECT_EQ(serverShutdownPending() + serverRestartPending(), 0);
}

TEST_F(ClientThreadTest, StopRequestEndsAnIdleThread)
{
    ASSERT_EQ(startClientCommunicationThread(block.get()), RET_OK);
    // A second start while the thread runs is refused and leaves the running thread untouched.
    EXPECT_EQ(startClientCommunicationThread(block.get()), RET_ERROR_THREAD_RUNNING);
    stopClientCommunicationThread(block.get());
    awaitClientCommunicationThread(block.get());
    EXPECT_EQ(block->threadRuns, 0);
    EXPECT_TRUE(mhtest::peerClosed(peer));
}

/* ---- The background communication thread ---------------------------------------------------- */

class BackgroundThreadTest : public ClientThreadTest
{
protected:
    /* The test stands in for a client thread that runs a search. */
    void runSearch()
    {
        // Sets the state and command that a client thread running a search would have, so the
        // background thread has a command to report as busy.
        block->threadState = CTH_ST_CMD_SEARCH_WAIT_MBUS;
        block->clientCommand = &commandTable[MSG_ID_CMD_SEARCH];
    }
};

TEST_F(BackgroundThreadTest, TakesOverTheReceiveStateAndHandsItBack)
{
    runSearch();
    // A partial line is read into the block before the background thread starts, to check the
    // handover.
    write("ABO");
    EXPECT_EQ(waitClientMessage(block.get()), RET_OK);
    ASSERT_EQ(block->partialLength, 3);

    // Starting the background thread moves the partial line into its own copy of the receive
    // state.
    ASSERT_EQ(startClientBackgroundCommunicationThread(block.get()), RET_OK);
    EXPECT_EQ(block->partialLength, 0) << "the partial line went to the copy";
    write("RT\n");
    EXPECT_EQ(answer(), "ACK\n");
    EXPECT_TRUE(mhtest::waitFor([&] { return block->abortRequested == 1; }))
        << "ABORT reaches the running search";

    // During the search, other commands are answered BUSY and unknown lines NACK, also after the
    // ABORT.
    write("SEARCH" + kSep + "MBUS" + kSep + "2400\n");
    EXPECT_EQ(answer(), "BUSY\n");
    write("FOO\n");
    EXPECT_EQ(answer(), "NACK\n") << "messages after an ABORT are still answered";

    // RESTART ends the background thread, and the trailing "PAR" goes back to the block with the
    // receive state.
    write("RESTART\nPAR");
    EXPECT_EQ(answer(), "ACK\n");
    ASSERT_TRUE(mhtest::waitFor([&] { return block->backgroundRuns == 0; }));
    awaitClientBackgroundCommunicationThread(block.get());
    EXPECT_EQ(block->restartServer, 1) << "RESTART takes effect in the client block";
    EXPECT_EQ(block->psLocalTCPIoCtrl.load(), nullptr);

    // Back in the waiting state, the client path completes the returned "PAR" with "T" into
    // "PART".
    block->threadState = CTH_ST_WAIT_CLIENT_MESSAGE;
    write("T\n");
    EXPECT_EQ(nextMessage(), RET_ERROR_INV_TELEGRAM);
    EXPECT_STREQ(block->rcvMsgBuffer, "PART") << "no byte is lost or read twice";
}

TEST_F(BackgroundThreadTest, EndsWhenThePeerCloses)
{
    runSearch();
    ASSERT_EQ(startClientBackgroundCommunicationThread(block.get()), RET_OK);
    // Unlike the client thread, a second start of a running background thread returns RET_OK.
    EXPECT_EQ(startClientBackgroundCommunicationThread(block.get()), RET_OK) << "a running one is left alone";
    close(peer);
    peer = -1;
    ASSERT_TRUE(mhtest::waitFor([&] { return block->backgroundRuns == 0; }));
    awaitClientBackgroundCommunicationThread(block.get());
    EXPECT_EQ(block->clientConnected, 0);
    // The background thread clears clientConnected but leaves the socket open.
    EXPECT_GE(block->newSocket, 0) << "the client thread closes its socket itself";
}

TEST_F(BackgroundThreadTest, EndsOnRequest)
{
    runSearch();
    ASSERT_EQ(startClientBackgroundCommunicationThread(block.get()), RET_OK);
    write("FOO\n");
    EXPECT_EQ(answer(), "NACK\n");
    stopClientBackgroundCommunicationThread(block.get());
    ASSERT_TRUE(mhtest::waitFor([&] { return block->backgroundRuns == 0; }));
    awaitClientBackgroundCommunicationThread(block.get());
    // A stop request ends the background thread and clears the request flag, while the client
    // stays connected.
    EXPECT_EQ(block->backgroundStopRequested, 0);
    EXPECT_EQ(block->clientConnected, 1);
}

} // namespace
