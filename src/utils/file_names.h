#pragma once

// File names of the platform as text and back, without loss. On Windows names are UTF-16 and
// our byte form of them is UTF-8. Elsewhere a name is any sequence of bytes: UTF-8 as a rule,
// but a home folder or a mounted share may hold a name that is not, and Qt's own conversions
// turn each such byte into U+FFFD, so that the text names another file. Here every byte of a
// sequence that is not UTF-8 becomes the lone surrogate U+DC80..U+DCFF and turns back into
// the same byte.

#include <QByteArray>
#include <QString>

#include <string>

// The text of a name in the platform's byte form (what the path rule and the system give).
QString fun_DecodeFileName(const std::string& s_Native);
// The byte form of such a text: for SQLite's open and the platform's file functions.
QByteArray fun_EncodeFileName(const QString& s_Name);
// Whether anything exists at the path, read through the byte form.
bool fun_FileNameExists(const QString& s_Name);
