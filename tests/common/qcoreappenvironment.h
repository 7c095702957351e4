#ifndef QCOREAPPENVIRONMENT_H
#define QCOREAPPENVIRONMENT_H

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <memory>

/*
 * Gives a test program the QCoreApplication that event loops, sockets and timers need. Register it
 * once per program at namespace scope:
 *   const auto *const kQtApp = ::testing::AddGlobalTestEnvironment(new QCoreAppEnvironment);
 */
class QCoreAppEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { m_app = std::make_unique<QCoreApplication>(m_argc, m_argv); }
    void TearDown() override { m_app.reset(); }

private:
    char m_name[5] = "test";
    char *m_argv[2] = {m_name, nullptr};
    int m_argc = 1;
    std::unique_ptr<QCoreApplication> m_app;
};

#endif // QCOREAPPENVIRONMENT_H
