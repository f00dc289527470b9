#pragma once

// Names of the files editors, Office programs and browsers keep while they work, and of
// our own partial downloads: neither the watcher nor the folder comparison records them.

#include <QString>

#include <array>
#include <optional>

inline const std::array<QString, 3> C_a_TempPrefixes{QStringLiteral("~$"), QStringLiteral("."),
                                                     QStringLiteral("$")};
inline const std::array<QString, 9> C_a_TempExtensions{
    QStringLiteral(".tmp"),  QStringLiteral(".TMP"),        QStringLiteral(".swp"),
    QStringLiteral(".swx"),  QStringLiteral(".DS_Store"),   QStringLiteral(".bak"),
    QStringLiteral(".part"), QStringLiteral(".crdownload"), QStringLiteral(".lnk")};
inline const std::array<QString, 1> C_a_TempSuffixes{QStringLiteral("~")};
inline const QString C_s_OfficeHexPattern = QStringLiteral("^[0-9A-F]{8}$");
inline const QString C_s_OfficeWRLPattern = QStringLiteral("^WRL\\d+\\.tmp$");
inline const QString C_s_OfficePPTPattern = QStringLiteral("^ppt\\w+\\.tmp$");

// The prefix, ending and suffix rules alone: true or false when one of them decides
// (".htaccess" is decided not temporary), none when the name needs the further rules.
std::optional<bool> fun_TemporaryByAffixes(const QString& s_Name);

// Every rule on the path's last component; an Office pattern that matches prints which.
bool fun_IsTemporaryName(const QString& s_Path);

// Whether a text reads as a base-16 integer in the usual integer syntax: blanks around,
// an optional sign, an optional 0x prefix, single underscores between digits.
bool fun_ParsesAsBase16(const QString& s_Text);

// A name without a dot, eight characters long, that reads as a base-16 integer
// (how Office names some of its temporary files).
bool fun_IsEightHexDigitName(const QString& s_Name);
