// The main of every interface test: the offscreen platform unless another one was
// asked for, the locale and time zone the program and the tests assume, one QApplication.

#include <QApplication>
#include <QLocale>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsSet("DISPLAY")) qputenv("QT_QPA_OFFSCREEN_NO_GLX", "1");
    if (qEnvironmentVariableIsEmpty("TZ")) qputenv("TZ", "Europe/Madrid");
    tzset();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QApplication u_App(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
