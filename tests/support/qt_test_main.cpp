// Test entry of the suites that need the Qt main thread: the main queue runs on it, and tests pump
// it with main_pump.h. Built a second time with QT_TEST_MAIN_SOUND for the suites that play or
// record sound through Qt Multimedia: their process ends without the libraries' static
// destructors (platform::EndProcess), whose sound engine teardown is not safe, once the shared
// sound server is stopped. That server starts before any test: Qt Multimedia connects to a server
// once, at its first use, and a test that runs first without asking for the server (the order is
// shuffled) would leave it connected to none for every later one.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "MainExecutor.h"
#ifdef QT_TEST_MAIN_SOUND
#include "ProcessEnd.h"
#include "pulse_server.h"
#endif

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
#ifdef QT_TEST_MAIN_SOUND
    if (!GTEST_FLAG_GET(list_tests)) {
        pulse_test::PulseServer::Shared();
    }
#endif
    int rc = 0;
    {
        QCoreApplication app(argc, argv);
        rc = RUN_ALL_TESTS();
        platform::MainExecutor::Shutdown();
    }
#ifdef QT_TEST_MAIN_SOUND
    pulse_test::PulseServer::StopShared();
    platform::EndProcess(rc);
#else
    return rc;
#endif
}
