/*
 * Runs the tests under one Qt application object, with event-log capture switched on.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "eventlog.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    kestrins::SetEventLogCapture(true);
    return RUN_ALL_TESTS();
}
