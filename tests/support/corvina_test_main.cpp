// Test entry of the application's suites: a QApplication (widgets under the offscreen platform),
// and a home of its own in a temporary folder, so that no test reads or writes the real user's
// settings, caches or documents.
#include <QApplication>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "MainExecutor.h"
#include "temp_home.h"
#include "test_files.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::TempDir home;
    testsupport::UseTempHome(home);
    // Also when the test list is read at build time, where no display exists.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    int rc = RUN_ALL_TESTS();
    platform::MainExecutor::Shutdown();
    return rc;
}
