#pragma once

#include <QDate>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

class QCalendarWidget;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

// The search row above a list: a text box, a filter choice and, for the date filter, a
// calendar pop-up. It filters nothing itself; it tells its page when to filter again.
class SearchFilterBar : public QWidget {
    Q_OBJECT
public:
    explicit SearchFilterBar(QWidget* u_Parent = nullptr,
                             const std::optional<QStringList>& a_FilterOptions = std::nullopt,
                             int i_DebounceMs = 300, const QString& s_CalendarStyleSheet = QString(),
                             const QString& s_MonthComboStyleSheet = QString(),
                             const QString& s_YearComboStyleSheet = QString());
    ~SearchFilterBar() override;

    QString met_GetSelectedFilter() const;
    QString met_GetSearchText() const;
    void met_StopDebounce();
    void met_EmitFilterRequested();
    void met_OnSearchTextChanged(const QString& s_Text);
    void met_OnSearchSubmit();
    void met_OnFilterChanged();
    void met_ShowCalendar();
    void _met_OnDateSelected(const QDate& d_Date, QCalendarWidget* u_Popup);

    QStringList a_FilterOptions;
    QTimer* u_DebounceTimer = nullptr;
    std::optional<QDate> _d_SelectedDate;
    QString s_CalendarStyleSheet;
    QString s_MonthComboStyleSheet;
    QString s_YearComboStyleSheet;
    QLabel* u_SearchIcon = nullptr;
    QPushButton* u_CalendarButton = nullptr;
    QLineEdit* u_SearchInput = nullptr;
    QComboBox* u_FilterCombo = nullptr;
    // The open pop-up, if any; it has no parent, so the bar closes it when it goes.
    QPointer<QCalendarWidget> u_CalendarPopup;

signals:
    void C_u_FilterRequested(const QString& s_Filter, const QString& s_Query);

private:
    bool met_IsDateFilter() const;
    void met_ReplaceMonthYearControls(QCalendarWidget* u_Calendar);
    void met_ShowFramed(QCalendarWidget* u_Calendar);
};
