// Test entry of the suites that need the Qt main thread: the main queue runs on it, and tests pump
// it with main_pump.h.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "MainExecutor.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    int rc = RUN_ALL_TESTS();
    platform::MainExecutor::Shutdown();
    return rc;
}
