// Test entry of the suites that play or record sound through Qt Multimedia: the main queue runs on
// the Qt main thread as with qt_test_main, and the process ends without the libraries' static
// destructors (platform::EndProcess), whose sound engine teardown is not safe, once the shared
// sound server is stopped.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "MainExecutor.h"
#include "ProcessEnd.h"
#include "pulse_server.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    int rc = 0;
    {
        QCoreApplication app(argc, argv);
        rc = RUN_ALL_TESTS();
        platform::MainExecutor::Shutdown();
    }
    pulse_test::PulseServer::StopShared();
    platform::EndProcess(rc);
}
