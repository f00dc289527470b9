// Lexical path helpers, in both flavours: normalisation, relative paths, the
// relative folder of a file, safe local paths from outside data, file types.

#include <gtest/gtest.h>

#include <QDir>

#include "store_test_util.h"
#include "utils/file_names.h"
#include "utils/paths.h"

namespace {

// Tests pass the flavour explicitly, so the Windows rules can be checked on a POSIX host and the
// other way round.
constexpr PathFlavor P = PathFlavor::Posix;
constexpr PathFlavor W = PathFlavor::Windows;

// Quotes a present value, so an empty string prints as "" and stays distinct from none. Tests that
// compare through this text rely on that difference.
std::string show(const std::optional<QString>& s) {
    return s ? "\"" + s->toStdString() + "\"" : "none";
}

}  // namespace

// Empty and "." components vanish and ".." removes the component before it, so "a//b/./c/.."
// shrinks to "a/b". A ".." with nothing left to remove is dropped at the root ("/../a" gives "/a")
// but kept in a relative path ("../a/../.." gives "../.."). Exactly two leading slashes survive,
// while three collapse to one. A backslash is an ordinary character here.
TEST(NormPath, Posix) {
    const std::pair<const char*, const char*> a_Cases[] = {
        {"", "."},           {".", "."},
        {"./", "."},         {"/", "/"},
        {"//", "//"},        {"///", "/"},
        {"//a//b", "//a/b"}, {"a//b/./c/..", "a/b"},
        {"/../a", "/a"},     {"../a/../..", "../.."},
        {"a/", "a"},         {"a/b/../../..", ".."},
        {"/a/./b/", "/a/b"}, {"a\\b", "a\\b"},
    };
    for (const auto& [s_In, s_Out] : a_Cases) {
        // Names the input in a failure message, since the loop runs the same assertion line for
        // each pair.
        SCOPED_TRACE(s_In);
        EXPECT_EQ(fun_NormPath(QString::fromUtf8(s_In), P), QString::fromUtf8(s_Out));
    }
}

// Both separators are accepted and come out as backslashes, while the case of the drive letter is
// kept. "C:a" has a drive but no root, so its surplus ".." stays ("C:.."), whereas "C:\.." stops
// at the root. Host and share together act as a root that ".." cannot climb above.
TEST(NormPath, Windows) {
    const std::pair<const char*, const char*> a_Cases[] = {
        {"C:/a/b/../c/", "C:\\a\\c"},
        {"c:\\\\x\\.\\y", "c:\\x\\y"},
        {"C:", "C:"},
        {"C:a\\..\\..", "C:.."},
        {"C:\\..", "C:\\"},
        {"/a/b", "\\a\\b"},
        {"a/b\\c", "a\\b\\c"},
        {"\\\\host\\share\\a\\..\\..", "\\\\host\\share\\"},
        {"//host/share/x/", "\\\\host\\share\\x"},
        {"\\\\host\\share", "\\\\host\\share"},
        {"", "."},
    };
    for (const auto& [s_In, s_Out] : a_Cases) {
        SCOPED_TRACE(s_In);
        EXPECT_EQ(fun_NormPath(QString::fromUtf8(s_In), W), QString::fromUtf8(s_Out));
    }
}

// The key is lowered in both flavours, so on POSIX "/Sync/A.txt" and "/sync/a.txt" share one key.
// It therefore serves for comparing, not for opening a file where case matters.
TEST(PathKey, IsAbsoluteNormalisedAndLowerCase) {
    EXPECT_EQ(fun_PathKey(QStringLiteral("C:/Users/Me/Docs/"), W), QStringLiteral("c:\\users\\me\\docs"));
    // The ".." is resolved as part of building the key, so two spellings of one location meet in
    // the same key.
    EXPECT_EQ(fun_PathKey(QStringLiteral("C:\\Users\\ME\\docs\\..\\A.TXT"), W),
              QStringLiteral("c:\\users\\me\\a.txt"));
    EXPECT_EQ(fun_PathKey(QStringLiteral("/Sync/./A.txt"), P), QStringLiteral("/sync/a.txt"));
    // A relative path is completed with the current directory before lowering, so its key changes
    // when the process changes directory.
    EXPECT_EQ(fun_PathKey(QStringLiteral("rel/x"), P),
              (QDir::currentPath() + QStringLiteral("/rel/x")).toLower());
}

// The result comes from the text alone, as none of these paths has to exist. From "/r/s" to "/x/y"
// no component is shared, so two ".." lead up and "x/y" follows. POSIX compares components by
// exact case; Windows ignores case but returns the spelling of the path, as in "Docs\a.txt" found
// from "c:/root".
TEST(RelPath, LexicalInBothFlavours) {
    struct Case {
        const char* s_Path;
        const char* s_Start;
        PathFlavor e;
        // None is expected where no relative path can exist, as between two drives.
        std::optional<QString> s_Expected;
    };
    const Case a_Cases[] = {
        {"/r/a/b.txt", "/r", P, QStringLiteral("a/b.txt")},
        {"/r", "/r/", P, QStringLiteral(".")},
        {"/x/y", "/r/s", P, QStringLiteral("../../x/y")},
        {"/R/a", "/r", P, QStringLiteral("../R/a")},
        {"C:\\Root\\Docs\\a.txt", "c:/root", W, QStringLiteral("Docs\\a.txt")},
        {"C:/Root/Docs/a.txt", "C:\\ROOT\\docs\\", W, QStringLiteral("a.txt")},
        {"C:\\Root", "C:\\Root\\sub", W, QStringLiteral("..")},
        {"D:\\Root\\a.txt", "C:\\Root", W, std::nullopt},
        {"\\\\host\\share\\a\\b.txt", "//HOST/share/a", W, QStringLiteral("b.txt")},
    };
    for (const auto& c : a_Cases) {
        SCOPED_TRACE(std::string(c.s_Path) + " from " + c.s_Start);
        // Comparing the rendered text makes a mismatch readable and still tells none from an empty
        // string.
        EXPECT_EQ(show(fun_RelPath(QString::fromUtf8(c.s_Path), QString::fromUtf8(c.s_Start), c.e)),
                  show(c.s_Expected));
    }
}

// Folder and item path use forward slashes in the Windows flavour too, so the same tree gives the
// same text on either system. A path outside the root is not refused: it yields a result starting
// with "..", which a caller has to check for.
TEST(RelativeFolder, IsSlashSeparatedAndEmptyForTheRoot) {
    struct Case {
        const char* s_Path;
        const char* s_Root;
        PathFlavor e;
        // An empty folder means either an item directly below the root or the root itself; the
        // item path tells them apart, being empty just for the root.
        const char* s_Folder;
        const char* s_Item;
    };
    const Case a_Cases[] = {
        {"/r/docs/2024/a.txt", "/r", P, "docs/2024", "docs/2024/a.txt"},
        {"/r/a.txt", "/r", P, "", "a.txt"},
        {"/r/a.txt", "/r/", P, "", "a.txt"},
        {"/r", "/r", P, "", ""},
        {"/other/a.txt", "/r", P, "../other", "../other/a.txt"},
        {"C:\\R\\docs\\sub\\a.txt", "C:/r", W, "docs/sub", "docs/sub/a.txt"},
        {"C:/R/a.txt", "c:\\r", W, "", "a.txt"},
        {"D:\\x\\a.txt", "C:\\r", W, "..", ".."},  // another drive is outside, never the root
    };
    for (const auto& c : a_Cases) {
        SCOPED_TRACE(std::string(c.s_Path) + " under " + c.s_Root);
        EXPECT_EQ(fun_RelativeFolderOf(QString::fromUtf8(c.s_Path), QString::fromUtf8(c.s_Root), c.e),
                  QString::fromUtf8(c.s_Folder));
        EXPECT_EQ(fun_RelativeItemPath(QString::fromUtf8(c.s_Path), QString::fromUtf8(c.s_Root), c.e),
                  QString::fromUtf8(c.s_Item));
    }
}

// Both paths are compared component by component after normalising, so a shared text prefix is not
// enough.
TEST(StrictlyInside, ComparesWholeComponents) {
    EXPECT_TRUE(fun_IsStrictlyInside(QStringLiteral("/r/a"), QStringLiteral("/r"), P));
    // The root does not count as inside itself.
    EXPECT_FALSE(fun_IsStrictlyInside(QStringLiteral("/r"), QStringLiteral("/r"), P));
    // "/r2/a" begins with the characters "/r", yet its first component is "r2".
    EXPECT_FALSE(fun_IsStrictlyInside(QStringLiteral("/r2/a"), QStringLiteral("/r"), P));
    // The ".." is resolved first, which turns the path into "/x", outside the root.
    EXPECT_FALSE(fun_IsStrictlyInside(QStringLiteral("/r/../x"), QStringLiteral("/r"), P));
    // Case decides on POSIX, while the next check accepts the same difference on Windows.
    EXPECT_FALSE(fun_IsStrictlyInside(QStringLiteral("/R/a"), QStringLiteral("/r"), P));
    EXPECT_TRUE(fun_IsStrictlyInside(QStringLiteral("c:\\R\\a"), QStringLiteral("C:/r"), W));
    EXPECT_FALSE(fun_IsStrictlyInside(QStringLiteral("D:\\r\\a"), QStringLiteral("C:\\r"), W));
    // A bare share can serve as the root; a different share on the same host is outside it.
    EXPECT_TRUE(
        fun_IsStrictlyInside(QStringLiteral("\\\\host\\share\\a"), QStringLiteral("\\\\host\\share"), W));
    EXPECT_FALSE(
        fun_IsStrictlyInside(QStringLiteral("\\\\host\\other\\a"), QStringLiteral("\\\\host\\share"), W));
}

// Names are judged by the rules of the flavour, so "con" and "a:b. " pass on POSIX. Dots at the
// start of a longer name, as in "..x", are no parent reference. The root is normalised in the
// result: "C:/Sync" comes back as "C:\Sync". The last row is a refusal: "console" is a fine
// folder, but "nul.txt.bak2" has the device name "nul" before its first dot.
TEST(SafeLocalPath, AcceptsPlainNamesAndFolders) {
    struct Case {
        const char* s_Root;
        // None and an empty string both place the file directly in the root.
        std::optional<QString> s_Folder;
        const char* s_Name;
        PathFlavor e;
        // A null pointer marks a row for which no path may be returned.
        const char* s_Expected;
    };
    const Case a_Cases[] = {
        {"/sync", QStringLiteral("docs/2024"), "a.txt", P, "/sync/docs/2024/a.txt"},
        {"/sync/", QString(), "a.txt", P, "/sync/a.txt"},
        {"/sync", std::nullopt, "a.txt", P, "/sync/a.txt"},
        {"/sync", QStringLiteral("con"), "a:b. ", P, "/sync/con/a:b. "},  // fine on POSIX
        {"/sync", QStringLiteral("..x"), "...y", P, "/sync/..x/...y"},
        {"C:/Sync", QStringLiteral("docs"), "a.txt", W, "C:\\Sync\\docs\\a.txt"},
        {"C:\\Sync\\", QString(), "Résumé 文件.txt", W, "C:\\Sync\\Résumé 文件.txt"},
        {"\\\\nas\\share", QStringLiteral("docs"), "a.txt", W, "\\\\nas\\share\\docs\\a.txt"},
        {"//nas/share/Sync", QString(), "a.txt", W, "\\\\nas\\share\\Sync\\a.txt"},
        {"C:\\Sync", QStringLiteral("console"), "nul.txt.bak2", W, nullptr},
    };
    for (const auto& c : a_Cases) {
        SCOPED_TRACE(std::string(c.s_Root) + " | " + show(c.s_Folder) + " | " + c.s_Name);
        const auto s_Got =
            fun_SafeLocalPath(QString::fromUtf8(c.s_Root), c.s_Folder, QString::fromUtf8(c.s_Name), c.e);
        // The null pointer must become none by hand, because QString::fromUtf8 turns it into a
        // null string, which show would print as "".
        EXPECT_EQ(show(s_Got), show(c.s_Expected ? std::optional<QString>(QString::fromUtf8(c.s_Expected))
                                                 : std::nullopt));
    }
}

// Bad input is refused outright, not repaired: "docs/." and "docs//x" would normalise to harmless
// paths but still give none. Backslashes and control characters are refused on POSIX too, although
// file names there may hold them. Colons, wildcards, device names and trailing dots or blanks are
// refused on Windows alone.
TEST(SafeLocalPath, RejectsEverythingThatCouldLeaveTheRoot) {
    struct Case {
        const char* s_Label;
        QString s_Folder;
        QString s_Name;
        // The flag follows the whole input: "C:" fails on Windows only, while "C:\Windows" fails
        // in both flavours because of its backslash.
        bool b_PosixToo;  // rejected in both flavours, or on Windows only
    };
    const Case a_Cases[] = {
        {"parent folder", QStringLiteral(".."), QStringLiteral("a.txt"), true},
        {"parent inside", QStringLiteral("docs/../../x"), QStringLiteral("a.txt"), true},
        {"dot folder", QStringLiteral("docs/."), QStringLiteral("a.txt"), true},
        {"parent name", QString(), QStringLiteral(".."), true},
        {"dot name", QString(), QStringLiteral("."), true},
        {"empty name", QStringLiteral("docs"), QString(), true},
        {"slash in name", QString(), QStringLiteral("a/b"), true},
        {"backslash in name", QString(), QStringLiteral("a\\b"), true},
        {"backslash in folder", QStringLiteral("docs\\..\\.."), QStringLiteral("a"), true},
        {"absolute folder", QStringLiteral("/etc"), QStringLiteral("passwd"), true},
        {"trailing slash", QStringLiteral("docs/"), QStringLiteral("a"), true},
        {"doubled slash", QStringLiteral("docs//x"), QStringLiteral("a"), true},
        {"NUL", QString(), QStringLiteral("a") + QChar(0) + QStringLiteral("b"), true},
        {"newline", QString(), QStringLiteral("a\nb"), true},
        {"unit separator", QString(), QStringLiteral("a\x1f"), true},
        {"DEL", QStringLiteral("x\x7f"), QStringLiteral("a"), true},
        {"drive folder", QStringLiteral("C:"), QStringLiteral("a"), false},
        {"drive path", QStringLiteral("C:\\Windows"), QStringLiteral("a"), true},
        {"drive-relative name", QString(), QStringLiteral("D:x"), false},
        {"stream", QString(), QStringLiteral("a.txt:hidden"), false},
        {"device", QString(), QStringLiteral("con"), false},
        {"device with extension", QString(), QStringLiteral("CON.txt"), false},
        {"device folder", QStringLiteral("docs/aux"), QStringLiteral("a"), false},
        {"numbered device", QString(), QStringLiteral("COM1.log"), false},
        {"printer", QString(), QStringLiteral("lpt9"), false},
        {"superscript device", QString(), QString::fromUtf8("COM\u00b9.txt"), false},
        {"console input", QString(), QStringLiteral("CONIN$"), false},
        {"device with blank", QString(), QStringLiteral("NUL .txt"), false},
        {"trailing dot", QString(), QStringLiteral("a."), false},
        {"trailing blank", QStringLiteral("docs "), QStringLiteral("a"), false},
        {"wildcard", QString(), QStringLiteral("a?.txt"), false},
        {"angle", QString(), QStringLiteral("<a>"), false},
        {"pipe", QString(), QStringLiteral("a|b"), false},
        {"quote", QString(), QStringLiteral("\"a\""), false},
    };
    for (const auto& c : a_Cases) {
        SCOPED_TRACE(c.s_Label);
        EXPECT_EQ(fun_SafeLocalPath(QStringLiteral("C:\\Sync"), c.s_Folder, c.s_Name, W), std::nullopt);
        const auto s_Posix = fun_SafeLocalPath(QStringLiteral("/sync"), c.s_Folder, c.s_Name, P);
        // A false flag demands that POSIX accepts the name, so tightening the POSIX rules to match
        // Windows breaks this test as well.
        if (c.b_PosixToo)
            EXPECT_EQ(s_Posix, std::nullopt) << show(s_Posix);
        else
            EXPECT_NE(s_Posix, std::nullopt);
    }
    // Folder and name are fine here, so the empty root alone causes the refusal.
    EXPECT_EQ(fun_SafeLocalPath(QString(), QString(), QStringLiteral("a"), P), std::nullopt) << "no root";
}

// This is the counterpart to the device rows above: a device name counts only when it fills the
// whole part before the dot. "com10" has one digit too many, "lpt" has none, and "auxiliary"
// merely starts with "aux".
TEST(SafeNames, DeviceNamesOnlyAsTheWholeStem) {
    for (const char* s : {"CONSOLE", "com10", "nul_x", "lpt", "auxiliary.txt", "COM0x"}) {
        SCOPED_TRACE(s);
        EXPECT_TRUE(fun_IsSafeName(QString::fromUtf8(s), W));
    }
}

// The two rules part on a name whose only dot comes first: ".env" has no extension, but the
// last-dot rule answers "env". With a further dot, as in ".bashrc.bak", they agree. Both lower the
// result, beyond ASCII too ("ÄBC" gives "äbc"), and give an empty string when nothing follows the
// dot.
TEST(FileType, ExtensionRuleAndLastDotRule) {
    struct Case {
        const char* s_Name;
        const char* s_ByExtension;
        const char* s_ByLastDot;
    };
    const Case a_Cases[] = {
        {".env", "", "env"},
        {"a.", "", ""},
        {"archive.tar.gz", "gz", "gz"},
        {"README", "", ""},
        {"Photo.JPG", "jpg", "jpg"},
        {"..hidden.txt", "txt", "txt"},
        {"...", "", ""},
        {".bashrc.bak", "bak", "bak"},
        {"", "", ""},
        {"Ünïcode.ÄBC", "äbc", "äbc"},
    };
    for (const auto& c : a_Cases) {
        SCOPED_TRACE(c.s_Name);
        EXPECT_EQ(fun_TypeByExtension(QString::fromUtf8(c.s_Name)), QString::fromUtf8(c.s_ByExtension));
        EXPECT_EQ(fun_TypeByLastDot(QString::fromUtf8(c.s_Name)), QString::fromUtf8(c.s_ByLastDot));
    }
}

TEST(JoinAndSplit, BaseNameDirNameAndJoin) {
    // An empty folder adds no component and so no doubled slash.
    EXPECT_EQ(fun_JoinLocalPath(QStringLiteral("/r"), QString(), QStringLiteral("a"), P),
              QStringLiteral("/r/a"));
    EXPECT_EQ(fun_JoinLocalPath(QStringLiteral("/r/"), QStringLiteral("x/y"), QStringLiteral("a"), P),
              QStringLiteral("/r/x/y/a"));
    // The Windows flavour turns the slashes of the root and of the folder into backslashes.
    EXPECT_EQ(fun_JoinLocalPath(QStringLiteral("C:/r"), QStringLiteral("x/y"), QStringLiteral("a"), W),
              QStringLiteral("C:\\r\\x\\y\\a"));
    EXPECT_EQ(fun_BaseName(QStringLiteral("C:\\r/x\\a.txt"), W), QStringLiteral("a.txt"));
    // On POSIX the backslash belongs to the name, so just the slash splits.
    EXPECT_EQ(fun_BaseName(QStringLiteral("/r/x\\a.txt"), P), QStringLiteral("x\\a.txt"));
    // The drive prefix is cut off even without a separator after it.
    EXPECT_EQ(fun_BaseName(QStringLiteral("C:a.txt"), W), QStringLiteral("a.txt"));
    // Nothing follows the last slash, so the base name is empty, not "r".
    EXPECT_EQ(fun_BaseName(QStringLiteral("/r/"), P), QString());
    // Both slashes before the name are removed, but in the next check the single root slash must
    // stay, or the result would no longer be absolute.
    EXPECT_EQ(fun_DirName(QStringLiteral("/r/x//a.txt"), P), QStringLiteral("/r/x"));
    EXPECT_EQ(fun_DirName(QStringLiteral("/a.txt"), P), QStringLiteral("/"));
    // A path without a folder gives an empty string, not ".".
    EXPECT_EQ(fun_DirName(QStringLiteral("a.txt"), P), QString());
    EXPECT_EQ(fun_DirName(QStringLiteral("C:\\a.txt"), W), QStringLiteral("C:\\"));
    EXPECT_EQ(fun_DirName(QStringLiteral("C:\\r\\a.txt"), W), QStringLiteral("C:\\r"));
}

// Names are bytes on POSIX, so decoding must lose nothing even when they are not UTF-8. Each byte
// that cannot be decoded becomes one lone surrogate, U+DC00 plus its value, and encoding turns it
// back. Malformed forms must be escaped byte by byte: if ED B2 80 were read as U+DC80, encoding
// would return the single byte 80.
TEST(FileNames, EveryByteSequenceComesBackAsItWas) {
    const std::string a_Cases[] = {
        "",
        "/home/ana/.config/Quorvel/quorvel.db",
        "/home/caf\xc3\xa9/\xf0\x9f\x93\x81",  // UTF-8: two and four bytes
        "/home/\xff\xfe",                      // bytes that never occur in UTF-8
        "/home/x\xc3",                         // a sequence cut short at the end
        "/home/\xc3(",                         // a lead byte without its continuation
        "/home/\xc0\x80",                      // an overlong NUL
        "/home/\xed\xb2\x80",                  // U+DC80 written as UTF-8, the form an escape takes
        "/home/\xf4\x90\x80\x80",              // above U+10FFFF
        "/a\x80\xc3\xa9\x80z",                 // stray continuations around a real character
    };
    for (const std::string& s_Bytes : a_Cases) {
        // The bytes are traced as hex because some of them are not printable text.
        SCOPED_TRACE(QByteArray::fromStdString(s_Bytes).toHex().toStdString());
        const QString s_Text = fun_DecodeFileName(s_Bytes);
        EXPECT_EQ(fun_EncodeFileName(s_Text).toStdString(), s_Bytes);
    }
    // Valid UTF-8 reads as the text it is; only the foreign bytes are kept aside.
    EXPECT_EQ(fun_DecodeFileName("/home/caf\xc3\xa9"), QStringLiteral(u"/home/caf\u00e9"));
    // 0xDC00 + 0xFF = 0xDCFF, the escape for the byte FF.
    EXPECT_EQ(fun_DecodeFileName("/home/a\xff"), QStringLiteral(u"/home/a\xdcff"));
    // A real character beyond the basic plane is a surrogate pair, never taken for escapes.
    EXPECT_EQ(fun_EncodeFileName(QStringLiteral(u"\U0001F4C1")).toStdString(), "\xf0\x9f\x93\x81");
}
