#pragma once

#include <string>
#include <string_view>

// One line on standard output: UTF-8, newline, flushed at once. A single mutex
// keeps lines written from different threads whole.
void fun_Print(std::string_view s_Line);

// Sends every line to the sink instead of standard output while one is set (tests read the
// lines this way); an empty function restores standard output.
#include <functional>
void fun_SetPrintSink(std::function<void(std::string_view)> f_Sink);

#ifdef QT_CORE_LIB
#include <QString>
inline void fun_Print(const QString& s_Line) {
    fun_Print(std::string_view(s_Line.toStdString()));
}
inline void fun_Print(const char* s_Line) {
    fun_Print(std::string_view(s_Line));
}
inline void fun_Print(const std::string& s_Line) {
    fun_Print(std::string_view(s_Line));
}
#endif

// "True"/"False", as the console lines spell flags.
inline const char* fun_BoolText(bool b_Value) {
    return b_Value ? "True" : "False";
}
