#pragma once

// The folder choice page: the one local folder to back up, typed or picked,
// checked, confirmed and stored through the session service.

#include <QMainWindow>
#include <QString>

#include <memory>
#include <optional>

class AuthService;
class PageNavigator;
class QCloseEvent;
class QLabel;
class QLineEdit;
class QPushButton;
struct PageMetrics;

// The checks a folder must pass before it is offered for confirmation, in their
// order. Answers the message of the first that fails, none when all pass. The
// path is taken as given (absolute).
std::optional<QString> fun_CheckSyncFolder(const QString& s_AbsolutePath);

// Creates, writes, closes and deletes a probe file directly inside the folder;
// true only when every step succeeded.
bool fun_ProbeFolderWritable(const QString& s_Folder);

// A typed path made absolute (against the working folder) and normalised.
QString fun_AbsoluteFolderPath(const QString& s_Path);

class SelectFolderWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit SelectFolderWindow(QWidget* parent = nullptr, std::shared_ptr<AuthService> service = nullptr,
                                PageNavigator* u_Navigator = nullptr, bool b_Embedded = false);
    ~SelectFolderWindow() override;

    std::optional<QString> met_SelectedFolder() const { return _selected_folder; }

    std::shared_ptr<AuthService> u_AuthService;
    PageNavigator* u_Navigator = nullptr;
    bool b_Embedded = false;

signals:
    void finished(const QString& s_FolderPath);

public slots:
    void met_OnOkClicked();
    void met_OnExploreClicked();
    void met_OnLogoutClicked();
    void met_FinishLogout();

protected:
    void closeEvent(QCloseEvent* u_Event) override;

private:
    void met_BuildPage();
    QWidget* met_BuildCard(const PageMetrics& u_Metrics);
    void met_ShowError(const QString& s_Text);

    QLineEdit* u_FolderInput = nullptr;
    QLabel* u_ErrorLabel = nullptr;
    QPushButton* u_ExploreButton = nullptr;
    QPushButton* u_ConfirmButton = nullptr;
    std::optional<QString> _selected_folder;
};
