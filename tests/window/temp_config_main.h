#pragma once
// main() for the window tests: the settings file goes to a fresh
// XDG_CONFIG_HOME and the journal to a fresh XDG_STATE_HOME, set before the
// application starts, and both are gone after.

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>

#define TARVEX_TEST_MAIN(TestClass)                                                                \
    int main(int argc, char** argv) {                                                              \
        QTemporaryDir config;                                                                      \
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());                                   \
        QTemporaryDir state;                                                                       \
        qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());                                     \
        QApplication application(argc, argv);                                                      \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
