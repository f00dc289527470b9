/*
 * A single forwarding call: the main page supplies the hub and both services as arguments, and the
 * session service does the work from there.
 */
#include "ui/qt/post_login_reconciliation.h"

#include "services/auth.h"
#include "ui/qt/main_window.h"

void fun_StartPostLoginReconciliation(AuthService& u_AuthService, MainWindow& u_MainPage) {
    // Starts the background thread and returns at once.
    u_AuthService.met_PerformPostLoginReconciliation(u_MainPage.met_GetFilesChangedSignal(),
                                                     u_MainPage.met_GetSyncService(),
                                                     u_MainPage.met_GetRemoteSyncService());
}
