/*
 * Decides from a file's name alone whether it is temporary, without looking at the file itself.
 * The cheap prefix and ending rules run first and can settle the matter either way; names they
 * leave open go through the Office patterns and last through a loose test for eight characters
 * that read as hexadecimal. The first rule that answers wins, so the order of the tests is part of
 * the result. The functions share no state besides the constant tables.
 */
#include "core/temporary_names.h"

#include <QRegularExpression>

#include "utils/console.h"
#include "utils/paths.h"

namespace {

// This is a search, not an anchored match: it covers the whole name because the patterns passed in
// carry their own ^ and $. Case is ignored, and \d and \w also accept digits and letters outside
// ASCII.
bool matchesWhole(const QString& s_Pattern, const QString& s_Name) {
    const QRegularExpression u_Re(s_Pattern, QRegularExpression::CaseInsensitiveOption |
                                                 QRegularExpression::UseUnicodePropertiesOption);
    return u_Re.match(s_Name).hasMatch();
}

}  // namespace

// Checks the form without computing a value, so long digit runs cannot overflow. "0x_1f" and
// "-1_0" pass; "", "0x", "1__2" and "1_" fail.
bool fun_ParsesAsBase16(const QString& s_Text) {
    const QString s = s_Text.trimmed();
    int i = 0;
    if (i < s.size() && (s[i] == QLatin1Char('+') || s[i] == QLatin1Char('-'))) ++i;
    bool b_Prefix = false;
    if (i + 1 < s.size() && s[i] == QLatin1Char('0') &&
        (s[i + 1] == QLatin1Char('x') || s[i + 1] == QLatin1Char('X'))) {
        i += 2;
        b_Prefix = true;
    }
    // After the prefix one underscore may lead; elsewhere underscores only separate digits.
    if (b_Prefix && i < s.size() && s[i] == QLatin1Char('_')) ++i;
    int i_Digits = 0;
    bool b_LastUnderscore = false;
    for (; i < s.size(); ++i) {
        const QChar c = s[i];
        if (c == QLatin1Char('_')) {
            // Refuses an underscore before the first digit or right after another one; one at the
            // end is caught by the final return.
            if (i_Digits == 0 || b_LastUnderscore) return false;
            b_LastUnderscore = true;
            continue;
        }
        const bool b_Hex = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                           (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
                           (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
        if (!b_Hex) return false;
        ++i_Digits;
        b_LastUnderscore = false;
    }
    return i_Digits > 0 && !b_LastUnderscore;
}

bool fun_IsEightHexDigitName(const QString& s_Name) {
    return !s_Name.contains(QLatin1Char('.')) && s_Name.toUcs4().size() == 8 && fun_ParsesAsBase16(s_Name);
}

std::optional<bool> fun_TemporaryByAffixes(const QString& s_Name) {
    // The tables are compared case-sensitively, which is why .tmp and .TMP are separate entries.
    // ".htaccess" starts with a dot but answers false here, and that answer also ends the search
    // in fun_IsTemporaryName.
    for (const QString& s_Prefix : C_a_TempPrefixes)
        if (s_Name.startsWith(s_Prefix)) return s_Name != QLatin1String(".htaccess");
    for (const QString& s_Ext : C_a_TempExtensions)
        if (s_Name.endsWith(s_Ext)) return true;
    for (const QString& s_Suffix : C_a_TempSuffixes)
        if (s_Name.endsWith(s_Suffix)) return true;
    return std::nullopt;
}

bool fun_IsTemporaryName(const QString& s_Path) {
    const QString s_Name = fun_BaseName(s_Path);
    if (const auto b_Decided = fun_TemporaryByAffixes(s_Name)) return *b_Decided;
    if (matchesWhole(C_s_OfficeHexPattern, s_Name)) {
        fun_Print(QStringLiteral("Detected Office hex temp file: %1").arg(s_Name));
        return true;
    }
    if (matchesWhole(C_s_OfficeWRLPattern, s_Name)) {
        fun_Print(QStringLiteral("Detected Office WRL temp file: %1").arg(s_Name));
        return true;
    }
    if (matchesWhole(C_s_OfficePPTPattern, s_Name)) {
        fun_Print(QStringLiteral("Detected Office PPT temp file: %1").arg(s_Name));
        return true;
    }
    // Catches what the strict pattern above leaves, such as "0x12ab34", whose x is not a hex
    // digit.
    if (fun_IsEightHexDigitName(s_Name)) {
        fun_Print(QStringLiteral("Detected potential Office temp file (8-char hex): %1").arg(s_Name));
        return true;
    }
    return false;
}
