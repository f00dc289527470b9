#include "utils/file_names.h"

#include <QUtf8StringView>

#include <sys/stat.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

constexpr char16_t C_c_EscapeBase = 0xDC00;  // + the byte, for bytes 0x80..0xFF

bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at p (at most n bytes), or 0 when there is none:
// no overlong forms, no encoded surrogates, nothing above U+10FFFF.
int sequenceLength(const unsigned char* p, std::size_t n) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return n >= 2 && isContinuation(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !isContinuation(p[1]) || !isContinuation(p[2])) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
        if (c == 0xED && p[1] >= 0xA0) return 0;  // a surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !isContinuation(p[1]) || !isContinuation(p[2]) || !isContinuation(p[3])) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
        if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

QString fun_DecodeFileName(const std::string& s_Native) {
#ifdef _WIN32
    return QString::fromUtf8(s_Native);
#else
    if (QUtf8StringView(s_Native).isValidUtf8()) return QString::fromUtf8(s_Native);
    QString s_Text;
    s_Text.reserve(static_cast<qsizetype>(s_Native.size()));
    const auto* p = reinterpret_cast<const unsigned char*>(s_Native.data());
    std::size_t i = 0;
    while (i < s_Native.size()) {
        const int i_Len = sequenceLength(p + i, s_Native.size() - i);
        if (i_Len == 0) {
            s_Text.append(QChar(static_cast<char16_t>(C_c_EscapeBase + p[i])));
            ++i;
            continue;
        }
        s_Text.append(QString::fromUtf8(reinterpret_cast<const char*>(p + i), i_Len));
        i += static_cast<std::size_t>(i_Len);
    }
    return s_Text;
#endif
}

QByteArray fun_EncodeFileName(const QString& s_Name) {
#ifdef _WIN32
    return s_Name.toUtf8();
#else
    QByteArray a_Bytes;
    a_Bytes.reserve(s_Name.size());
    qsizetype i_Plain = 0;  // start of the run not yet written
    for (qsizetype i = 0; i < s_Name.size(); ++i) {
        const char16_t c = s_Name.at(i).unicode();
        if (c < 0xDC80 || c > 0xDCFF) continue;
        // A low surrogate that follows a high one is half of a real character.
        if (i > 0 && QChar::isHighSurrogate(s_Name.at(i - 1).unicode())) continue;
        a_Bytes.append(s_Name.mid(i_Plain, i - i_Plain).toUtf8());
        a_Bytes.append(static_cast<char>(c - C_c_EscapeBase));
        i_Plain = i + 1;
    }
    a_Bytes.append(s_Name.mid(i_Plain).toUtf8());
    return a_Bytes;
#endif
}

bool fun_FileNameExists(const QString& s_Name) {
#ifdef _WIN32
    return GetFileAttributesW(reinterpret_cast<LPCWSTR>(s_Name.utf16())) != INVALID_FILE_ATTRIBUTES;
#else
    struct stat u_Stat {};
    return ::stat(fun_EncodeFileName(s_Name).constData(), &u_Stat) == 0;
#endif
}
