/*
 * Holds the style sheets of the calendar and its two combo boxes as null-terminated constants. The
 * calendar's sheet is one literal, while the month and year sheets are joined during compilation
 * from their own rules and a shared block. The joined text lives in arrays in the detail
 * namespace, and the public names are pointers into them. Each array must therefore be defined
 * before the pointer that uses it.
 */
#pragma once

#include <array>
#include <cstddef>

// The date picker's own look. The calendar pop-up and its month and year choices are
// top-level pop-ups that do not take the page's style sheet, so the search bar sets
// these on them directly. Dark blue #1b3047, light blue #4bafd2, white. The small white
// triangles are drawn with borders; Qt squares off a border whose neighbours are
// transparent, so the side borders take the background's colour.

inline constexpr const char* CALENDAR_STYLESHEET = R"(
QCalendarWidget {
    background-color: white;
    border: 2px solid #1b3047;
    border-radius: 8px;
}
QCalendarWidget QWidget#qt_calendar_navigationbar {
    background-color: #1b3047;
    border-top-left-radius: 6px;
    border-top-right-radius: 6px;
    padding: 2px;
}
QCalendarWidget QToolButton {
    background-color: #1b3047;
    color: white;
    border: none;
    border-radius: 4px;
    padding: 5px;
    margin: 2px;
    min-width: 30px;
    icon-size: 20px;
}
QCalendarWidget QToolButton#qt_calendar_monthbutton,
QCalendarWidget QToolButton#qt_calendar_yearbutton {
    background-color: #1b3047;
    color: white;
    padding-top: 5px;
    padding-bottom: 5px;
    padding-right: 15px;
    padding-left: 10px;
    text-align: left;
    min-width: 70px;
}
QCalendarWidget QToolButton#qt_calendar_monthbutton:hover,
QCalendarWidget QToolButton#qt_calendar_yearbutton:hover {
    background-color: #4bafd2;
}
QCalendarWidget QToolButton#qt_calendar_monthbutton::menu-indicator,
QCalendarWidget QToolButton#qt_calendar_yearbutton::menu-indicator {
    image: none;
    width: 0px;
    height: 0px;
    border-left: 4px solid #1b3047;
    border-right: 4px solid #1b3047;
    border-top: 5px solid white;
    subcontrol-origin: padding;
    subcontrol-position: right center;
    margin-right: 5px;
}
QCalendarWidget QToolButton#qt_calendar_monthbutton::menu-indicator:hover,
QCalendarWidget QToolButton#qt_calendar_yearbutton::menu-indicator:hover {
    border-left-color: #4bafd2;
    border-right-color: #4bafd2;
}
QCalendarWidget QToolButton::menu-indicator {
    image: none;
}
QCalendarWidget QMenu {
    background-color: white;
    border: 1px solid #1b3047;
    border-radius: 4px;
}
QCalendarWidget QMenu::item {
    color: #1b3047;
    background-color: white;
    padding: 8px 20px;
    border: none;
}
QCalendarWidget QMenu::item:selected,
QCalendarWidget QMenu::item:hover {
    background-color: #4bafd2;
    color: white;
}
QCalendarWidget QAbstractItemView:enabled {
    background-color: white;
    color: #1b3047;
    selection-background-color: #4bafd2;
    selection-color: white;
    font-size: 13px;
}
QCalendarWidget QAbstractItemView:disabled {
    color: #999;
}
QCalendarWidget QAbstractItemView::item:hover {
    background-color: #e6f7ff;
    color: #0066cc;
}
QCalendarWidget QWidget {
    alternate-background-color: #f5f6f7;
}
)";

namespace calendar_styles_detail {
// Sheets put together at compile time from their parts.
template <std::size_t... N>
constexpr auto fun_Join(const char (&... a_Parts)[N]) {
    // Each N counts its literal's closing null, so one is taken off per part and a single one
    // added for the result. "ab" and "c" have sizes 3 and 2, which gives 5 - 2 + 1 = 4. The braces
    // zero the array, so its last element is already the terminator. At least one part is needed,
    // since an empty pack has no sum.
    std::array<char, (N + ...) - sizeof...(N) + 1> a_Text{};
    // Shared by all the parts. The comma fold runs them from left to right, so each starts where
    // the one before ended: "ab" fills 0 and 1, "c" goes to 2.
    std::size_t i_At = 0;
    (
        [&] {
            // Stops before the literal's own null. Copied along, it would end the text after the
            // first part for a reader of C strings.
            for (std::size_t i = 0; i + 1 < N; ++i) a_Text[i_At++] = a_Parts[i];
        }(),
        ...);
    // The length is part of the array's type, so each set of part sizes gives its own return type;
    // the constants below use auto for that reason.
    return a_Text;
}

// What the month and year choices share: hover, drop-down arrow, the open list.
inline constexpr char C_s_ComboCommon[] = R"(QComboBox:hover {
    background-color: #4bafd2;
}
QComboBox::drop-down {
    subcontrol-origin: padding;
    subcontrol-position: right center;
    width: 10px;
    border: none;
    background: transparent;
}
QComboBox::down-arrow {
    image: none;
    width: 0px;
    height: 0px;
    border-left: 4px solid #1b3047;
    border-right: 4px solid #1b3047;
    border-top: 5px solid white;
    margin-right: 5px;
}
QComboBox::down-arrow:hover {
    border-left-color: #4bafd2;
    border-right-color: #4bafd2;
}
QComboBox QAbstractItemView {
    background-color: white;
    color: #1b3047;
    selection-background-color: #4bafd2;
    selection-color: white;
    border: 1px solid #1b3047;
    border-radius: 4px;
    outline: none;
    font-family: 'Segoe UI', Arial, sans-serif;
    font-size: 13px;
}
QComboBox QAbstractItemView::item {
    min-height: 20px;
    padding: 5px 10px;
    margin: 0px;
    border: none;
}
QComboBox QAbstractItemView::item:selected {
    border-radius: 3px;
    background-color: #4bafd2;
    color: white;
}
QComboBox QAbstractItemView::item:hover {
    background-color: #4bafd2;
    color: white;
}
)";
// The box's own rule comes first and the shared block follows. The shared block has no plain
// QComboBox rule, so sizes and padding are set here alone. The month box differs from the year box
// in its right padding (8px against 2px) and its minimum width (70px against 60px). A change of
// look meant for both belongs in C_s_ComboCommon.
inline constexpr auto C_a_MonthCombo = fun_Join(R"(
QComboBox {
    background-color: #1b3047;
    color: white;
    border-radius: 4px;
    padding-top: 5px;
    padding-bottom: 5px;
    padding-right: 8px;
    padding-left: 13px;
    margin: 2px;
    text-align: left;
    min-width: 70px;
    min-height: 25px;
}
)",
                                                C_s_ComboCommon);
// Takes a third part that the month box does without: rules for the vertical scroll bar of the
// open list. As constexpr data it is joined by the compiler, so a write past the end of the
// computed array would stop the build.
inline constexpr auto C_a_YearCombo = fun_Join(R"(
QComboBox {
    background-color: #1b3047;
    color: white;
    border-radius: 4px;
    padding-top: 5px;
    padding-bottom: 5px;
    padding-right: 2px;
    padding-left: 13px;
    margin: 2px;
    text-align: left;
    min-width: 60px;
    min-height: 25px;
}
)",
                                               C_s_ComboCommon, R"(
QComboBox QAbstractItemView QScrollBar:vertical {
    background: transparent;
    width: 10px;
}
QComboBox QAbstractItemView QScrollBar::handle:vertical {
    background: #cfcfcf;
    border-radius: 4px;
    min-height: 20px;
}
QComboBox QAbstractItemView QScrollBar::handle:vertical:hover {
    background: #a0a0a0;
}
)");
}  // namespace calendar_styles_detail

// The pointer stays valid for the whole run because the array it points into has static storage.
// Readers find the end by the null that fun_Join leaves in the last element.
inline constexpr const char* MONTH_COMBO_STYLESHEET = calendar_styles_detail::C_a_MonthCombo.data();
// Only the address is kept here, so the length is not available from this name; it must be read as
// a C string.
inline constexpr const char* YEAR_COMBO_STYLESHEET = calendar_styles_detail::C_a_YearCombo.data();
