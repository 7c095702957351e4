#ifndef SERVERPROCESS_H
#define SERVERPROCESS_H

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QThread>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <functional>

#include <signal.h>
#include <sys/types.h>

/*
 * One program of this project under test, started as a real process. Everything it writes to
 * standard output and standard error is collected; every wait has a deadline and returns false
 * when it runs out. The destructor stops a process that still runs (SIGTERM, then SIGKILL), and
 * fails the test when the program reported a sanitizer finding on its standard error (the
 * ASan+UBSan build), so that a finding in the program is not lost with its output.
 */
class ServerProcess
{
public:
    static constexpr int kDefaultWaitMs = 15000;

    /* The path of a program built into $ZOVA_BIN_DIR. */
    static QString binary(const QString &name)
    {
        return QString::fromLocal8Bit(qgetenv("ZOVA_BIN_DIR")) + QLatin1Char('/') + name;
    }

    explicit ServerProcess(const QString &program) : m_program(program)
    {
        m_environment = QProcessEnvironment::systemEnvironment();
        // Debug and fatal messages of the program must reach its standard error.
        m_environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("default.debug=true"));
        m_environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        m_process.setReadChannel(QProcess::StandardError);
    }

    ~ServerProcess()
    {
        stop();
        failOnSanitizerFinding();
    }

    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    void setEnv(const QString &name, const QString &value) { m_environment.insert(name, value); }
    void setWorkingDirectory(const QString &dir) { m_process.setWorkingDirectory(dir); }

    /* Starts the program; false when it could not be started. */
    bool start(const QStringList &arguments = QStringList())
    {
        m_process.setProcessEnvironment(m_environment);
        m_process.start(m_program, arguments);
        return m_process.waitForStarted(kDefaultWaitMs);
    }

    bool isRunning() const { return m_process.state() == QProcess::Running; }
    qint64 pid() const { return m_process.processId(); }

    /* Sends a signal to the running process; false when it does not run or the signal fails. */
    bool sendSignal(int signalNumber) const
    {
        return isRunning() && ::kill(pid_t(m_process.processId()), signalNumber) == 0;
    }

    /* Collects output until the condition holds. */
    bool waitFor(const std::function<bool()> &condition, int timeoutMs = kDefaultWaitMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!condition()) {
            if (deadline.hasExpired())
                return false;
            poll();
        }
        return true;
    }

    bool waitForFile(const QString &path, int timeoutMs = kDefaultWaitMs)
    {
        return waitFor([&] { return QFile::exists(path); }, timeoutMs);
    }

    /* Waits until a TCP connection to 127.0.0.1:port succeeds. */
    bool waitForPort(quint16 port, int timeoutMs = kDefaultWaitMs)
    {
        return waitFor(
            [port] {
                QTcpSocket socket;
                socket.connectToHost(QHostAddress::LocalHost, port);
                return socket.waitForConnected(100);
            },
            timeoutMs);
    }

    /* Waits until standard error holds the text at least count times. */
    bool waitForError(const QByteArray &text, int count = 1, int timeoutMs = kDefaultWaitMs)
    {
        return waitFor([&] { return m_stderr.count(text) >= count; }, timeoutMs);
    }

    bool waitForExit(int timeoutMs = kDefaultWaitMs)
    {
        return waitFor([this] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
    }

    /* After the exit: true when a signal ended the process. */
    bool crashed() const { return m_process.exitStatus() == QProcess::CrashExit; }
    int exitCode() const { return m_process.exitCode(); }

    QByteArray standardError()
    {
        collect();
        return m_stderr;
    }

    QByteArray standardOutput()
    {
        collect();
        return m_stdout;
    }

    /* SIGTERM (and SIGCONT, should it be stopped), then SIGKILL when it has not ended within timeoutMs. */
    void stop(int timeoutMs = 5000)
    {
        if (!isRunning())
            return;
        m_process.terminate();
        ::kill(pid_t(m_process.processId()), SIGCONT);
        if (!m_process.waitForFinished(timeoutMs)) {
            m_process.kill();
            m_process.waitForFinished(timeoutMs);
        }
        collect();
    }

private:
    /* Waits a little for output or the end of the process and collects what came. */
    void poll()
    {
        if (isRunning())
            m_process.waitForReadyRead(25);
        else
            QThread::msleep(10);
        collect();
    }

    void failOnSanitizerFinding()
    {
        collect();
        for (const char *marker : {"runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"}) {
            const int at = m_stderr.indexOf(marker);
            if (at >= 0) {
                ADD_FAILURE() << m_program.toStdString() << " reported:\n"
                              << m_stderr.mid(qMax(0, at - 200), 4000).toStdString();
                return;
            }
        }
    }

    void collect()
    {
        m_stderr += m_process.readAllStandardError();
        m_stdout += m_process.readAllStandardOutput();
    }

    QString m_program;
    QProcessEnvironment m_environment;
    QProcess m_process;
    QByteArray m_stdout;
    QByteArray m_stderr;
};

#endif // SERVERPROCESS_H
