#pragma once

// Starting the session service's post-login reconciliation for a freshly shown main
// page: it runs on a background thread of its own and this call returns at once.

#include <functional>

class AuthService;
class MainWindow;

using PostLoginReconciliationStarter = std::function<void(AuthService&, MainWindow&)>;

// Hands the page's hub and both synchronisation services to the session service.
void fun_StartPostLoginReconciliation(AuthService& u_AuthService, MainWindow& u_MainPage);
