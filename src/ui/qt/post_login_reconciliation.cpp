#include "ui/qt/post_login_reconciliation.h"

#include "services/auth.h"
#include "ui/qt/main_window.h"

void fun_StartPostLoginReconciliation(AuthService& u_AuthService, MainWindow& u_MainPage) {
    // The session service does not offer the reconciliation yet; once it does, this is
    // the one place that calls it with the page's hub and services.
    (void)u_AuthService;
    (void)u_MainPage;
}
