#include "main/startup.h"

#include <QApplication>
#include <QLocale>

#include <cstdio>
#include <cstdlib>

#include "net/http_request.h"
#include "ui/qt/app_shell_window.h"
#include "ui/qt/login_window.h"
#include "utils/heap_arenas.h"

bool fun_IsLegacyWindowFlowValue(const std::optional<QByteArray>& s_Value) {
    return s_Value.has_value() && *s_Value == "1";
}

bool fun_IsLegacyWindowFlow() {
    if (!qEnvironmentVariableIsSet("QUORVEL_LEGACY_WINDOW_FLOW")) return false;
    return fun_IsLegacyWindowFlowValue(qgetenv("QUORVEL_LEGACY_WINDOW_FLOW"));
}

void fun_PrepareQt() {
    qputenv("QT_AUTO_SCREEN_SCALE_FACTOR", "1");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}

std::unique_ptr<QWidget> fun_CreateRootWindow() {
    if (fun_IsLegacyWindowFlow()) return std::make_unique<LoginWindow>();
    return std::make_unique<AppShellWindow>();
}

int fun_Main(int argc, char** argv) {
    fun_ShareOneHeapArena();
    // libcurl's global set-up is not safe while other threads run; the toolkit starts its own.
    fun_HttpGlobalInit();
    fun_PrepareQt();
    QApplication u_App(argc, argv);
    std::unique_ptr<QWidget> u_Root = fun_CreateRootWindow();
    u_Root->show();
    // A window manager gives a new window the keyboard; without one nothing does, and the window
    // would stay inactive until a click (no focus shows, the application has no focus widget).
    u_Root->activateWindow();
    const int i_Code = QApplication::exec();
    // Background threads of the session may still run; they must not meet the
    // destruction of the windows and statics, so the process ends here.
    std::fflush(stdout);
    std::quick_exit(i_Code);
}
