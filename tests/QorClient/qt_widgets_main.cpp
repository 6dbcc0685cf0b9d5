// Test entry of the QorClient suites that paint widgets: a QApplication on the offscreen platform
// (also when test discovery runs the program without the suite's environment).
#include <QApplication>

#include <gtest/gtest.h>

#include "MainExecutor.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    int rc = RUN_ALL_TESTS();
    platform::MainExecutor::Shutdown();
    return rc;
}
