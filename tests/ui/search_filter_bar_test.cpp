// The search bar: when it asks its page to filter again, and its calendar pop-up.

#include <QApplication>
#include <QCalendarWidget>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "assets/calendar_styles.h"
#include "ui/qt/components/search_filter_bar.h"
#include "utils/date_time.h"

// The calendar's fonts make fontconfig resolve family fallbacks whose patterns it keeps for the
// process's life; the leak checker of the sanitizer build is told they are not ours.
extern "C" const char* __lsan_default_suppressions() {
    // The sanitizer calls this by its exact C name, and the text holds one pattern per line. A
    // leak is dropped when a frame of its allocation stack matches the library, so a block of ours
    // allocated through fontconfig would go unreported too.
    return "leak:libfontconfig.so\n";
}

namespace {

// A shown bar together with a spy on its requests. The spy is declared after the bar, so it
// connects once the bar is fully built, misses whatever the constructor emits, and is destroyed
// before the bar it watches.
struct Bar {
    explicit Bar(int i_DebounceMs = 100)
        : u_Bar(nullptr, std::nullopt, i_DebounceMs, CALENDAR_STYLESHEET, MONTH_COMBO_STYLESHEET,
                YEAR_COMBO_STYLESHEET),
          u_Spy(&u_Bar, &SearchFilterBar::C_u_FilterRequested) {
        u_Bar.show();
    }
    // Needs at least one recorded request, since last() on an empty list is undefined; callers
    // check the count first. Argument 0 is the filter's name, argument 1 the search text.
    QList<QVariant> met_Last() const { return u_Spy.last(); }
    // Changing the filter emits a request at once, so the spy is cleared afterwards and a test
    // counts from zero. Tests that open the calendar call this first, because the button is hidden
    // under the initial filter.
    void met_ChooseDateFilter() {
        u_Bar.u_FilterCombo->setCurrentText(QStringLiteral("Date"));
        u_Spy.clear();
    }
    // Goes through the button, as a user would, and returns null when no pop-up was created. The
    // result is a plain pointer that dangles once the pop-up is deleted; a test that outlives the
    // pop-up keeps a QPointer instead.
    QCalendarWidget* met_OpenCalendar() {
        u_Bar.u_CalendarButton->click();
        return u_Bar.u_CalendarPopup.data();
    }
    SearchFilterBar u_Bar;
    QSignalSpy u_Spy;
};

// Looks a combo box up by object name among all descendants of the calendar; the result is null
// when none has that name.
QComboBox* fun_Choice(QCalendarWidget* u_Calendar, const char* s_Name) {
    return u_Calendar->findChild<QComboBox*>(QString::fromLatin1(s_Name));
}

}  // namespace

TEST(SearchFilterBarTest, TypingEmitsOnceAfterTheLastChange) {
    constexpr int C_i_DebounceMs = 400;
    Bar u_Bar(C_i_DebounceMs);
    // The construction's request went out while it ran, before anyone could connect: nothing
    // of it is left pending for a receiver connected afterwards.
    EXPECT_FALSE(u_Bar.u_Bar.u_DebounceTimer->isActive());
    // Runs whatever is already queued, so a request posted during construction would show in the
    // count before the first key.
    QCoreApplication::processEvents();
    EXPECT_EQ(u_Bar.u_Spy.count(), 0);
    // The keys come with more time between the first and the last than the interval, but the
    // event loop does not run in between: no time-out can be delivered early, however slow
    // the machine, and only a debounce restarted by every key is still pending at the end.
    QElapsedTimer u_SinceLastKey;
    // The QByteArray keeps the loop to the six letters; iterating over the literal itself would
    // also send its terminating zero as a key.
    for (const char c : QByteArray("report")) {
        u_SinceLastKey.start();  // before the key, so that it never runs behind the debounce
        QTest::keyClick(u_Bar.u_Bar.u_SearchInput, c);
        // With 100 ms after each key, the sixth comes at least 500 ms after the first. A 400 ms
        // timer started by the first key alone would be overdue by then.
        std::this_thread::sleep_for(std::chrono::milliseconds(C_i_DebounceMs / 4));
    }
    EXPECT_EQ(u_Bar.u_Spy.count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(u_Bar.u_Spy.count(), 1, 10000);
    // A coarse timer may fire up to 5 % early.
    EXPECT_GE(u_SinceLastKey.elapsed(), C_i_DebounceMs * 95 / 100);
    EXPECT_EQ(u_Bar.met_Last().at(0).toString(), QStringLiteral("Name"));
    EXPECT_EQ(u_Bar.met_Last().at(1).toString(), QStringLiteral("report"));
    // Waits one whole interval and a margin, so a repeating timer would have raised the count to
    // 2.
    QTest::qWait(C_i_DebounceMs + 100);
    EXPECT_EQ(u_Bar.u_Spy.count(), 1);
}

TEST(SearchFilterBarTest, EnterAndFilterChangesEmitAtOnceAndCancelThePendingRequest) {
    Bar u_Bar(150);
    // The blanks around the word show that the request carries trimmed text.
    QTest::keyClicks(u_Bar.u_Bar.u_SearchInput, QStringLiteral("  abc "));
    QTest::keyClick(u_Bar.u_Bar.u_SearchInput, Qt::Key_Return);
    ASSERT_EQ(u_Bar.u_Spy.count(), 1);
    EXPECT_EQ(u_Bar.met_Last().at(1).toString(), QStringLiteral("abc"));
    // 250 ms outlasts the 150 ms debounce the typing started: a timer that Enter left running
    // would emit a second time here.
    QTest::qWait(250);
    EXPECT_EQ(u_Bar.u_Spy.count(), 1);

    // This key leaves a request pending when the filter changes. The change empties the field and
    // emits straight away with no text, and the wait below shows that neither the key nor the
    // clearing emits later.
    QTest::keyClicks(u_Bar.u_Bar.u_SearchInput, QStringLiteral("x"));
    u_Bar.u_Bar.u_FilterCombo->setCurrentText(QStringLiteral("Status"));
    ASSERT_EQ(u_Bar.u_Spy.count(), 2);
    EXPECT_EQ(u_Bar.met_Last().at(0).toString(), QStringLiteral("Status"));
    EXPECT_EQ(u_Bar.met_Last().at(1).toString(), QString());
    EXPECT_TRUE(u_Bar.u_Bar.u_SearchInput->text().isEmpty());
    QTest::qWait(250);
    EXPECT_EQ(u_Bar.u_Spy.count(), 2);

    QTest::keyClicks(u_Bar.u_Bar.u_SearchInput, QStringLiteral("y"));
    // Drops the pending "y" without sending it, so the count stays at 2.
    u_Bar.u_Bar.met_StopDebounce();  // the page closed
    QTest::qWait(250);
    EXPECT_EQ(u_Bar.u_Spy.count(), 2);
}

TEST(SearchFilterBarTest, ZeroAndNegativeDebounceEmitOnTheNextTurn) {
    for (const int i_Debounce : {0, -50}) {
        Bar u_Bar(i_Debounce);
        // A negative interval is raised to 0. Even then the timer fires only from the event loop,
        // which is why the count is still 0 right after the text is set.
        EXPECT_EQ(u_Bar.u_Bar.u_DebounceTimer->interval(), 0);
        u_Bar.u_Bar.u_SearchInput->setText(QStringLiteral("q"));
        EXPECT_EQ(u_Bar.u_Spy.count(), 0);
        QTRY_COMPARE(u_Bar.u_Spy.count(), 1);
    }
}

TEST(SearchFilterBarTest, TheCalendarBelongsToTheDateFilterOnly) {
    Bar u_Bar;
    // isHidden() reads the widget's own state, whether or not its parents are on screen.
    EXPECT_TRUE(u_Bar.u_Bar.u_CalendarButton->isHidden());
    EXPECT_FALSE(u_Bar.u_Bar.u_SearchIcon->isHidden());
    EXPECT_EQ(u_Bar.u_Bar.u_SearchInput->placeholderText(), QStringLiteral("Search"));
    // Called directly, past the hidden button: the method itself refuses to open a pop-up under
    // another filter.
    u_Bar.u_Bar.met_ShowCalendar();
    EXPECT_TRUE(u_Bar.u_Bar.u_CalendarPopup.isNull());

    u_Bar.met_ChooseDateFilter();
    EXPECT_FALSE(u_Bar.u_Bar.u_CalendarButton->isHidden());
    EXPECT_TRUE(u_Bar.u_Bar.u_SearchIcon->isHidden());
    EXPECT_EQ(u_Bar.u_Bar.u_SearchInput->placeholderText(),
              QStringLiteral("DD-MM-YYYY or select from calendar"));
    EXPECT_EQ(u_Bar.u_Bar.u_FilterCombo->count(), 3);
}

TEST(SearchFilterBarTest, ThePopUpOpensOnTheTypedDayOrToday) {
    struct Case {
        QString s_Typed;
        QDate d_Expected;
    };
    const QDate d_Today = QDate::currentDate();
    // Slashes and dashes are both read day first, so 3/7/2024 is 3 July. A date with the year
    // first is not understood and falls back to today, just like plain text.
    for (const Case& u_Case : std::vector<Case>{{"3/7/2024", QDate(2024, 7, 3)},
                                                {"03-07-2024", QDate(2024, 7, 3)},
                                                {"2024-07-03", d_Today},
                                                {"abc", d_Today}}) {
        Bar u_Bar;
        u_Bar.met_ChooseDateFilter();
        u_Bar.u_Bar.u_SearchInput->setText(u_Case.s_Typed);
        QCalendarWidget* u_Calendar = u_Bar.met_OpenCalendar();
        ASSERT_NE(u_Calendar, nullptr);
        EXPECT_EQ(u_Calendar->objectName(), QStringLiteral("dateCalendar"));
        EXPECT_TRUE(u_Calendar->isVisible());
        // Without a parent the pop-up is a window of its own, so Qt's parent ownership does not
        // delete it along with the bar.
        EXPECT_EQ(u_Calendar->parentWidget(), nullptr);
        EXPECT_EQ(u_Calendar->selectedDate(), u_Case.d_Expected) << u_Case.s_Typed.toStdString();
        EXPECT_EQ(u_Calendar->verticalHeaderFormat(), QCalendarWidget::NoVerticalHeader);
        EXPECT_EQ(u_Calendar->firstDayOfWeek(), Qt::Sunday);
        u_Calendar->close();
    }
}

TEST(SearchFilterBarTest, MonthAndYearChoicesReplaceQtsOwnAndFollowThePage) {
    Bar u_Bar;
    u_Bar.met_ChooseDateFilter();
    // The 31st is chosen because the next month lacks it.
    u_Bar.u_Bar.u_SearchInput->setText(QStringLiteral("31-01-2024"));
    QCalendarWidget* u_Calendar = u_Bar.met_OpenCalendar();
    ASSERT_NE(u_Calendar, nullptr);
    QComboBox* u_Month = fun_Choice(u_Calendar, "monthComboBox");
    QComboBox* u_Year = fun_Choice(u_Calendar, "yearComboBox");
    ASSERT_NE(u_Month, nullptr);
    ASSERT_NE(u_Year, nullptr);
    // Qt's own buttons still exist under their internal names and are merely hidden.
    EXPECT_FALSE(u_Calendar->findChild<QToolButton*>(QStringLiteral("qt_calendar_monthbutton"))->isVisible());
    EXPECT_FALSE(u_Calendar->findChild<QToolButton*>(QStringLiteral("qt_calendar_yearbutton"))->isVisible());
    EXPECT_EQ(u_Month->count(), 12);
    EXPECT_EQ(u_Month->itemText(0), QStringLiteral("January"));
    EXPECT_EQ(u_Month->itemText(11), QStringLiteral("December"));
    const int i_ThisYear = fun_NowLocal().i_Year;
    // This year and the 30 before it, newest first: in 2025 the list would run from 2025 down to
    // 1995.
    EXPECT_EQ(u_Year->count(), 31);
    EXPECT_EQ(u_Year->itemText(0), QString::number(i_ThisYear));
    EXPECT_EQ(u_Year->itemText(30), QString::number(i_ThisYear - 30));
    EXPECT_EQ(u_Month->currentIndex(), 0);
    EXPECT_EQ(u_Year->currentText(), QStringLiteral("2024"));

    u_Month->setCurrentIndex(1);  // February: the 31st does not exist
    // 2024 is a leap year, so the day is cut to 29. It stays 29 when paging on to March instead of
    // returning to 31.
    EXPECT_EQ(u_Calendar->selectedDate(), QDate(2024, 2, 29));
    EXPECT_EQ(u_Calendar->monthShown(), 2);
    u_Calendar->findChild<QToolButton*>(QStringLiteral("qt_calendar_nextmonth"))->click();
    EXPECT_EQ(u_Calendar->monthShown(), 3);
    EXPECT_EQ(u_Month->currentIndex(), 2);
    EXPECT_EQ(u_Calendar->selectedDate(), QDate(2024, 3, 29));

    // Last year is used so that paging past December further down lands on this year, which the
    // list still holds.
    u_Year->setCurrentText(QString::number(i_ThisYear - 1));
    EXPECT_EQ(u_Calendar->yearShown(), i_ThisYear - 1);
    EXPECT_EQ(u_Calendar->selectedDate(), QDate(i_ThisYear - 1, 3, 29));

    // Paging from December into January moves the year choice too.
    u_Month->setCurrentIndex(11);
    u_Calendar->findChild<QToolButton*>(QStringLiteral("qt_calendar_nextmonth"))->click();
    EXPECT_EQ(u_Month->currentIndex(), 0);
    EXPECT_EQ(u_Year->currentText(), QString::number(i_ThisYear));
    u_Calendar->close();
}

TEST(SearchFilterBarTest, YearsOutsideTheListShowTheCurrentYear) {
    const int i_ThisYear = fun_NowLocal().i_Year;
    // The nearest years on either side of the list, whose oldest entry is this year minus 30.
    for (const int i_Year : {i_ThisYear - 31, i_ThisYear + 1}) {
        Bar u_Bar;
        u_Bar.met_ChooseDateFilter();
        u_Bar.u_Bar.u_SearchInput->setText(QStringLiteral("15-06-%1").arg(i_Year));
        QCalendarWidget* u_Calendar = u_Bar.met_OpenCalendar();
        ASSERT_NE(u_Calendar, nullptr);
        EXPECT_EQ(fun_Choice(u_Calendar, "yearComboBox")->currentText(), QString::number(i_ThisYear));
        u_Calendar->close();
    }
}

TEST(SearchFilterBarTest, PickingADayWritesItEmitsOnceAndIsRememberedUntilTheFilterChanges) {
    Bar u_Bar(100);
    u_Bar.met_ChooseDateFilter();
    u_Bar.u_Bar.u_SearchInput->setText(QStringLiteral("05-03-2024"));
    u_Bar.u_Spy.clear();
    // Setting the text started a debounce; stopping it leaves the pick as the only source of the
    // request counted below.
    u_Bar.u_Bar.met_StopDebounce();
    QPointer<QCalendarWidget> u_Calendar = u_Bar.met_OpenCalendar();
    ASSERT_FALSE(u_Calendar.isNull());
    // Emitting the signal by hand stands in for a mouse click on the day's cell.
    emit u_Calendar->clicked(QDate(2024, 3, 5));
    ASSERT_EQ(u_Bar.u_Spy.count(), 1);
    EXPECT_EQ(u_Bar.met_Last().at(0).toString(), QStringLiteral("Date"));
    EXPECT_EQ(u_Bar.met_Last().at(1).toString(), QStringLiteral("05-03-2024"));
    EXPECT_EQ(u_Bar.u_Bar.u_SearchInput->text(), QStringLiteral("05-03-2024"));
    QTest::qWait(200);
    EXPECT_EQ(u_Bar.u_Spy.count(), 1);  // writing the date restarted the debounce; it emitted nothing more
    QTRY_VERIFY(u_Calendar.isNull());   // closed and gone

    // A hand-typed date does not replace the picked one as the pop-up's start...
    u_Bar.u_Bar.u_SearchInput->setText(QStringLiteral("01-01-2020"));
    QCalendarWidget* u_Again = u_Bar.met_OpenCalendar();
    // The remembered pick wins over the text now in the field.
    EXPECT_EQ(u_Again->selectedDate(), QDate(2024, 3, 5));
    u_Again->close();
    // ...until the filter changes.
    u_Bar.u_Bar.u_FilterCombo->setCurrentText(QStringLiteral("Name"));
    u_Bar.u_Bar.u_FilterCombo->setCurrentText(QStringLiteral("Date"));
    u_Bar.u_Bar.u_SearchInput->setText(QStringLiteral("01-01-2020"));
    QCalendarWidget* u_Third = u_Bar.met_OpenCalendar();
    EXPECT_EQ(u_Third->selectedDate(), QDate(2020, 1, 1));
    u_Third->close();
}

TEST(SearchFilterBarTest, AnOpenPopUpGoesWithItsBar) {
    // Created on the heap so that the test can delete it while the pop-up is open.
    auto* u_Bar = new SearchFilterBar(nullptr, std::nullopt, 100);
    u_Bar->show();
    u_Bar->u_FilterCombo->setCurrentText(QStringLiteral("Date"));
    u_Bar->met_ShowCalendar();
    QPointer<QCalendarWidget> u_Calendar = u_Bar->u_CalendarPopup.data();
    ASSERT_FALSE(u_Calendar.isNull());
    delete u_Bar;
    QTRY_VERIFY(u_Calendar.isNull());
}
