#include "ui/qt/components/search_filter_bar.h"

#include <QAbstractItemView>
#include <QCalendarWidget>
#include <QComboBox>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPixmap>
#include <QPolygonF>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QTextCharFormat>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include <algorithm>
#include <memory>

#include "ui/qt/translucency.h"
#include "ui/resources.h"
#include "utils/date_time.h"

namespace {

const QLocale& fun_UsLocale() {
    static const QLocale u_Locale(QLocale::English, QLocale::UnitedStates);
    return u_Locale;
}

// The same day in another month, or that month's last day when it is shorter.
QDate fun_ClampedDate(int i_Year, int i_Month, int i_Day) {
    const QDate d_First(i_Year, i_Month, 1);
    if (!d_First.isValid()) return {};
    return QDate(i_Year, i_Month, std::min(i_Day, d_First.daysInMonth()));
}

// The text box has no frame of its own: while it has the focus, the search box around it
// carries the property inputFocus, which the pages' sheets draw as its border.
class FocusShownOnBox : public QObject {
public:
    FocusShownOnBox(QWidget* u_Input, QWidget* u_TheBox) : QObject(u_Input), u_Box(u_TheBox) {
        u_Input->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* u_Event) override {
        if (u_Event->type() == QEvent::FocusIn || u_Event->type() == QEvent::FocusOut) {
            u_Box->setProperty("inputFocus", u_Event->type() == QEvent::FocusIn);
            u_Box->style()->unpolish(u_Box);
            u_Box->style()->polish(u_Box);
            u_Box->update();
        }
        return false;
    }

private:
    QWidget* u_Box;
};

}  // namespace

SearchFilterBar::SearchFilterBar(QWidget* u_Parent, const std::optional<QStringList>& a_Options,
                                 int i_DebounceMs, const QString& s_CalendarSheet,
                                 const QString& s_MonthSheet, const QString& s_YearSheet)
    : QWidget(u_Parent),
      a_FilterOptions(
          a_Options && !a_Options->isEmpty()
              ? *a_Options
              : QStringList{QStringLiteral("Name"), QStringLiteral("Date"), QStringLiteral("Status")}),
      s_CalendarStyleSheet(s_CalendarSheet),
      s_MonthComboStyleSheet(s_MonthSheet),
      s_YearComboStyleSheet(s_YearSheet) {
    u_DebounceTimer = new QTimer(this);
    u_DebounceTimer->setSingleShot(true);
    u_DebounceTimer->setInterval(std::max(0, i_DebounceMs));
    connect(u_DebounceTimer, &QTimer::timeout, this, [this] { met_EmitFilterRequested(); });

    auto* u_Layout = new QHBoxLayout(this);
    u_Layout->setContentsMargins(0, 0, 0, 0);
    u_Layout->setSpacing(0);

    auto* u_SearchBox = new QWidget(this);
    u_SearchBox->setObjectName(QStringLiteral("searchBox"));
    u_SearchBox->setMinimumWidth(300);
    u_SearchBox->setMaximumWidth(750);
    u_SearchBox->setFixedHeight(40);
    auto* u_BoxLayout = new QHBoxLayout(u_SearchBox);
    u_BoxLayout->setContentsMargins(12, 0, 12, 0);
    u_BoxLayout->setSpacing(8);
    u_Layout->addWidget(u_SearchBox);

    u_SearchIcon = new QLabel(u_SearchBox);
    u_SearchIcon->setObjectName(QStringLiteral("searchIcon"));
    bool b_HasImage = false;
    try {
        const QString s_IconPath = fun_GetImagePath(QStringLiteral("search.png"));
        if (QFileInfo::exists(s_IconPath)) {
            const QPixmap u_Image(s_IconPath);
            if (!u_Image.isNull()) {
                const qreal f_Ratio = std::max<qreal>(1.0, devicePixelRatioF());
                QPixmap u_Scaled =
                    u_Image.scaled(QSize(16, 16) * f_Ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
                u_Scaled.setDevicePixelRatio(f_Ratio);
                u_SearchIcon->setPixmap(u_Scaled);
                b_HasImage = true;
            }
        }
    } catch (...) {
    }
    if (!b_HasImage) u_SearchIcon->setText(QStringLiteral(u"\U0001F50D"));
    u_BoxLayout->addWidget(u_SearchIcon);

    u_CalendarButton = new QPushButton(QStringLiteral(u"\U0001F4C5"), u_SearchBox);
    u_CalendarButton->setObjectName(QStringLiteral("calendarButton"));
    u_CalendarButton->setFixedSize(20, 20);
    u_CalendarButton->setCursor(Qt::PointingHandCursor);
    u_CalendarButton->hide();
    u_BoxLayout->addWidget(u_CalendarButton);

    u_SearchInput = new QLineEdit(u_SearchBox);
    u_SearchInput->setObjectName(QStringLiteral("searchInput"));
    u_SearchInput->setPlaceholderText(QStringLiteral("Search"));
    u_BoxLayout->addWidget(u_SearchInput, 1);
    new FocusShownOnBox(u_SearchInput, u_SearchBox);

    auto* u_FilterLabel = new QLabel(QStringLiteral("Filter:"), u_SearchBox);
    u_FilterLabel->setObjectName(QStringLiteral("filterLabel"));
    u_BoxLayout->addWidget(u_FilterLabel);

    u_FilterCombo = new QComboBox(u_SearchBox);
    u_FilterCombo->setObjectName(QStringLiteral("filterDropdown"));
    u_FilterCombo->addItems(a_FilterOptions);
    u_FilterCombo->setCurrentIndex(0);
    u_FilterCombo->setFixedSize(80, 26);
    u_BoxLayout->addWidget(u_FilterCombo);

    // Programmatic changes count too (a picked day, the clearing on a filter change).
    connect(u_SearchInput, &QLineEdit::textChanged, this, &SearchFilterBar::met_OnSearchTextChanged);
    connect(u_SearchInput, &QLineEdit::returnPressed, this, &SearchFilterBar::met_OnSearchSubmit);
    connect(u_FilterCombo, &QComboBox::currentIndexChanged, this, [this](int) { met_OnFilterChanged(); });
    connect(u_CalendarButton, &QPushButton::clicked, this, &SearchFilterBar::met_ShowCalendar);

    met_OnFilterChanged();
}

SearchFilterBar::~SearchFilterBar() {
    if (u_CalendarPopup) u_CalendarPopup->close();
}

QString SearchFilterBar::met_GetSelectedFilter() const {
    const QString s_Filter = u_FilterCombo->currentText().trimmed();
    return s_Filter.isEmpty() ? QStringLiteral("Name") : s_Filter;
}

QString SearchFilterBar::met_GetSearchText() const {
    return u_SearchInput->text().trimmed();
}

void SearchFilterBar::met_StopDebounce() {
    if (u_DebounceTimer->isActive()) u_DebounceTimer->stop();
}

void SearchFilterBar::met_EmitFilterRequested() {
    emit C_u_FilterRequested(met_GetSelectedFilter(), met_GetSearchText());
}

void SearchFilterBar::met_OnSearchTextChanged(const QString&) {
    u_DebounceTimer->start();
}

void SearchFilterBar::met_OnSearchSubmit() {
    met_StopDebounce();
    met_EmitFilterRequested();
}

bool SearchFilterBar::met_IsDateFilter() const {
    return met_GetSelectedFilter() == QLatin1String("Date");
}

void SearchFilterBar::met_OnFilterChanged() {
    const bool b_Date = met_IsDateFilter();
    u_SearchIcon->setVisible(!b_Date);
    u_CalendarButton->setVisible(b_Date);
    u_SearchInput->setPlaceholderText(b_Date ? QStringLiteral("DD-MM-YYYY or select from calendar")
                                             : QStringLiteral("Search"));
    _d_SelectedDate.reset();
    u_SearchInput->clear();
    met_StopDebounce();
    met_EmitFilterRequested();
}

void SearchFilterBar::met_ShowCalendar() {
    if (!met_IsDateFilter()) return;
    try {
        if (u_CalendarPopup) u_CalendarPopup->close();
        // No parent, so that the page's style sheet does not cascade into the pop-up.
        auto* u_Calendar = new QCalendarWidget(nullptr);
        u_Calendar->setAttribute(Qt::WA_DeleteOnClose);
        u_Calendar->setLocale(fun_UsLocale());
        u_Calendar->setFirstDayOfWeek(fun_UsLocale().firstDayOfWeek());
        u_Calendar->setObjectName(QStringLiteral("dateCalendar"));
        u_Calendar->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
        u_Calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
        if (!s_CalendarStyleSheet.isEmpty()) u_Calendar->setStyleSheet(s_CalendarStyleSheet);
        // Weekend days take their colour from the calendar's text formats, not from the sheet.
        QTextCharFormat u_Weekend;
        u_Weekend.setForeground(QColor(0x1b, 0x30, 0x47));
        u_Calendar->setWeekdayTextFormat(Qt::Saturday, u_Weekend);
        u_Calendar->setWeekdayTextFormat(Qt::Sunday, u_Weekend);
        for (QAbstractItemView* u_View : u_Calendar->findChildren<QAbstractItemView*>()) {
            u_View->setMouseTracking(true);
            if (u_View->viewport()) u_View->viewport()->setMouseTracking(true);
        }
        u_CalendarPopup = u_Calendar;

        if (_d_SelectedDate) {
            u_Calendar->setSelectedDate(*_d_SelectedDate);
        } else {
            const QString s_Typed = u_SearchInput->text().replace(QLatin1Char('/'), QLatin1Char('-'));
            if (const auto d_Typed = fun_ParseFormat(s_Typed, QStringLiteral("%d-%m-%Y"))) {
                const QDate d_Date(d_Typed->i_Year, d_Typed->i_Month, d_Typed->i_Day);
                if (d_Date.isValid()) u_Calendar->setSelectedDate(d_Date);
            }
        }

        met_ReplaceMonthYearControls(u_Calendar);

        connect(u_Calendar, &QCalendarWidget::clicked, this,
                [this, u_Calendar](QDate d_Date) { _met_OnDateSelected(d_Date, u_Calendar); });

        u_Calendar->winId();  // makes the window, so that its transient parent can be set
        if (QWindow* u_Handle = u_Calendar->windowHandle()) {
            if (QWidget* u_Top = window(); u_Top && u_Top->windowHandle()) {
                u_Handle->setTransientParent(u_Top->windowHandle());
            }
        }
        met_ShowFramed(u_Calendar);
        u_Calendar->move(u_SearchInput->mapToGlobal(u_SearchInput->rect().bottomLeft()));
        u_Calendar->show();
    } catch (...) {
        if (u_CalendarPopup) u_CalendarPopup->close();
    }
}

namespace {
// A white chevron for the month arrows: the style's own arrows are green and ignore the sheet.
QIcon chevronIcon(bool b_Left, qreal f_Ratio) {
    const int i_Side = 16;
    QPixmap u_Pixmap(QSize(i_Side, i_Side) * f_Ratio);
    u_Pixmap.setDevicePixelRatio(f_Ratio);
    u_Pixmap.fill(Qt::transparent);
    QPainter u_Painter(&u_Pixmap);
    u_Painter.setRenderHint(QPainter::Antialiasing);
    u_Painter.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const qreal f_Tip = b_Left ? 5.0 : 11.0;
    const qreal f_Back = b_Left ? 10.5 : 5.5;
    u_Painter.drawPolyline(QPolygonF({QPointF(f_Back, 3.0), QPointF(f_Tip, 8.0), QPointF(f_Back, 13.0)}));
    return QIcon(u_Pixmap);
}
}  // namespace

void SearchFilterBar::met_ShowFramed(QCalendarWidget* u_Calendar) {
    // The sheet's border lies on the calendar itself: its parts stand inside it, and the
    // window takes the border's rounded outline, so that the corners show on any desktop.
    u_Calendar->setAttribute(Qt::WA_StyledBackground, true);
    if (QLayout* u_Layout = u_Calendar->layout()) u_Layout->setContentsMargins(2, 2, 2, 2);
    // The calendar's own size hint leaves its layout's margins out: room for the border on top.
    u_Calendar->ensurePolished();
    u_Calendar->resize(u_Calendar->sizeHint() + QSize(4, 4));
    fun_KeepRoundedWindowMask(u_Calendar, 8);
}

void SearchFilterBar::met_ReplaceMonthYearControls(QCalendarWidget* u_Calendar) {
    auto* u_NavBar = u_Calendar->findChild<QWidget*>(QStringLiteral("qt_calendar_navigationbar"));
    if (!u_NavBar) return;
    const qreal f_Ratio = u_Calendar->devicePixelRatioF();
    for (const auto& [s_Name, b_Left] :
         {std::pair{"qt_calendar_prevmonth", true}, {"qt_calendar_nextmonth", false}}) {
        if (auto* u_Arrow = u_Calendar->findChild<QToolButton*>(QLatin1String(s_Name))) {
            u_Arrow->setIcon(chevronIcon(b_Left, f_Ratio));
            u_Arrow->setIconSize(QSize(16, 16));
        }
    }
    auto* u_NavLayout = qobject_cast<QBoxLayout*>(u_NavBar->layout());

    auto* u_MonthButton = u_Calendar->findChild<QToolButton*>(QStringLiteral("qt_calendar_monthbutton"));
    auto* u_YearButton = u_Calendar->findChild<QToolButton*>(QStringLiteral("qt_calendar_yearbutton"));
    for (QSpinBox* u_Spin : u_Calendar->findChildren<QSpinBox*>()) {
        u_Spin->hide();
        u_Spin->setEnabled(false);
    }
    if (u_YearButton) {
        u_YearButton->hide();
        u_YearButton->setEnabled(false);
    }
    for (QLineEdit* u_Edit : u_Calendar->findChildren<QLineEdit*>()) {
        u_Edit->hide();
        u_Edit->setEnabled(false);
    }
    if (u_MonthButton) {
        u_MonthButton->hide();
        u_MonthButton->setEnabled(false);
    }

    const QDate d_Selected = u_Calendar->selectedDate();

    auto* u_MonthCombo = new QComboBox(u_NavBar);
    u_MonthCombo->setObjectName(QStringLiteral("monthComboBox"));
    if (!s_MonthComboStyleSheet.isEmpty()) u_MonthCombo->setStyleSheet(s_MonthComboStyleSheet);
    u_MonthCombo->setMaxVisibleItems(12);
    QStringList a_Months;
    for (int i_Month = 1; i_Month <= 12; ++i_Month) {
        a_Months.append(fun_UsLocale().standaloneMonthName(i_Month, QLocale::LongFormat));
    }
    if (a_Months.contains(QString())) {
        a_Months = {QStringLiteral("January"), QStringLiteral("February"), QStringLiteral("March"),
                    QStringLiteral("April"),   QStringLiteral("May"),      QStringLiteral("June"),
                    QStringLiteral("July"),    QStringLiteral("August"),   QStringLiteral("September"),
                    QStringLiteral("October"), QStringLiteral("November"), QStringLiteral("December")};
    }
    u_MonthCombo->addItems(a_Months);
    u_MonthCombo->setCurrentIndex(d_Selected.month() - 1);
    // Wide enough for the longest month name with the sheet's padding and arrow,
    // never narrower than the bar's 70 px.
    u_MonthCombo->ensurePolished();
    u_MonthCombo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    u_MonthCombo->setFixedWidth(std::max(70, u_MonthCombo->sizeHint().width()));

    auto* u_YearCombo = new QComboBox(u_NavBar);
    u_YearCombo->setObjectName(QStringLiteral("yearComboBox"));
    u_YearCombo->setFixedWidth(70);
    if (!s_YearComboStyleSheet.isEmpty()) u_YearCombo->setStyleSheet(s_YearComboStyleSheet);
    u_YearCombo->setMaxVisibleItems(12);
    const int i_ThisYear = fun_NowLocal().i_Year;
    for (int i_Year = i_ThisYear; i_Year >= i_ThisYear - 30; --i_Year) {
        u_YearCombo->addItem(QString::number(i_Year));
    }
    if (const int i_Index = u_YearCombo->findText(QString::number(d_Selected.year())); i_Index >= 0) {
        u_YearCombo->setCurrentIndex(i_Index);
    }

    if (u_NavLayout) {
        int i_MonthAt = u_MonthButton ? u_NavLayout->indexOf(u_MonthButton) : -1;
        if (i_MonthAt < 0 && u_YearButton) i_MonthAt = u_NavLayout->indexOf(u_YearButton);
        u_NavLayout->insertWidget(i_MonthAt, u_MonthCombo);
        int i_YearAt = u_YearButton ? u_NavLayout->indexOf(u_YearButton) : -1;
        if (i_YearAt < 0 && u_MonthButton) {
            i_YearAt = u_NavLayout->indexOf(u_MonthCombo);
            if (i_YearAt >= 0) i_YearAt += 1;
        }
        u_NavLayout->insertWidget(i_YearAt, u_YearCombo);
    }

    // Month, year and shown page follow one another; the flag stops the echo of our own
    // changes without hiding the page change that paging with the arrows needs to follow.
    auto b_Syncing = std::make_shared<bool>(false);
    auto fun_ShowMonth = [u_Calendar](int i_Year, int i_Month, QComboBox* u_Combo) {
        const QDate d_Current = u_Calendar->selectedDate();
        const QDate d_New = fun_ClampedDate(i_Year, i_Month, d_Current.isValid() ? d_Current.day() : 1);
        if (d_New.isValid()) u_Calendar->setSelectedDate(d_New);
        u_Calendar->setCurrentPage(i_Year, i_Month);
        u_Combo->clearFocus();
        u_Combo->update();
    };
    connect(u_MonthCombo, &QComboBox::currentIndexChanged, this,
            [u_Calendar, u_MonthCombo, fun_ShowMonth, b_Syncing](int i_Index) {
                if (*b_Syncing || i_Index < 0) return;
                int i_Year = u_Calendar->yearShown();
                if (i_Year <= 0) i_Year = u_Calendar->selectedDate().year();
                *b_Syncing = true;
                fun_ShowMonth(i_Year, i_Index + 1, u_MonthCombo);
                *b_Syncing = false;
            });
    connect(u_YearCombo, &QComboBox::currentIndexChanged, this,
            [u_Calendar, u_YearCombo, fun_ShowMonth, b_Syncing](int i_Index) {
                if (*b_Syncing || i_Index < 0) return;
                bool b_Ok = false;
                const int i_Year = u_YearCombo->itemText(i_Index).toInt(&b_Ok);
                if (!b_Ok) return;
                *b_Syncing = true;
                fun_ShowMonth(i_Year, u_Calendar->monthShown(), u_YearCombo);
                *b_Syncing = false;
            });
    connect(u_Calendar, &QCalendarWidget::currentPageChanged, this,
            [u_MonthCombo, u_YearCombo, b_Syncing](int i_Year, int i_Month) {
                if (*b_Syncing) return;
                u_MonthCombo->setCurrentIndex(i_Month - 1);
                if (const int i_Index = u_YearCombo->findText(QString::number(i_Year)); i_Index >= 0) {
                    u_YearCombo->setCurrentIndex(i_Index);
                }
            });
}

void SearchFilterBar::_met_OnDateSelected(const QDate& d_Date, QCalendarWidget* u_Popup) {
    _d_SelectedDate = d_Date;
    if (d_Date.isValid()) {
        u_SearchInput->setText(d_Date.toString(QStringLiteral("dd-MM-yyyy")));
    } else {
        u_SearchInput->clear();
    }
    if (u_Popup) u_Popup->close();
    met_OnSearchSubmit();
}
