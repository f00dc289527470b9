// Formatting helpers and resource lookup, as the pages use them.

#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/test_support.h"
#include "ui/resources.h"
#include "ui/ui_helpers.h"

namespace {

// With std::string a failed check prints readable text, and the result can be compared directly
// with a string literal.
std::string fun_Std(const QString& s_Text) {
    return s_Text.toStdString();
}

}  // namespace

TEST(FormatSizeBytes, UnitsDecimalsAndInputKinds) {
    struct Case {
        QVariant u_Value;
        const char* s_Expected;
    };
    // The unit is chosen before rounding: 1048575 is one byte short of 1 MB, so it stays in KB and
    // rounds to 1024.0. KB has one decimal, MB and GB have two, and GB is the largest unit, so 5 *
    // 1024 GB prints as 5120.00 GB. A text must hold a whole number, with spaces around it
    // allowed; "12.5" and "abc" count as 0.
    const Case a_Cases[] = {
        {QVariant::fromValue(0LL), "0 B"},
        {QVariant::fromValue(1023LL), "1023 B"},
        {QVariant::fromValue(1024LL), "1.0 KB"},
        {QVariant::fromValue(1536LL), "1.5 KB"},
        {QVariant::fromValue(1048575LL), "1024.0 KB"},
        {QVariant::fromValue(1048576LL), "1.00 MB"},
        {QVariant::fromValue(1073741823LL), "1024.00 MB"},
        {QVariant::fromValue(1073741824LL), "1.00 GB"},
        {QVariant::fromValue(5LL * 1024 * 1024 * 1024 * 1024), "5120.00 GB"},
        {QVariant::fromValue(-5LL), "-5 B"},
        {QVariant(), "0 B"},
        {QVariant(QStringLiteral(" 2048 ")), "2.0 KB"},
        {QVariant(QStringLiteral("12.5")), "0 B"},
        {QVariant(QStringLiteral("abc")), "0 B"},
        {QVariant(1536.9), "1.5 KB"},
        {QVariant(true), "1 B"},
        // 1.25 KB and 1.75 KB lie exactly between two one-decimal texts: half to even.
        {QVariant::fromValue(1280LL), "1.2 KB"},
        {QVariant::fromValue(1792LL), "1.8 KB"},
    };
    for (const Case& u_Case : a_Cases) {
        EXPECT_EQ(fun_Std(fun_FormatSizeBytes(u_Case.u_Value)), u_Case.s_Expected)
            << fun_Std(u_Case.u_Value.toString());
    }
}

TEST(NaturalKey, SortsNumbersByValueAndIgnoresCase) {
    std::vector<QString> a_Names = {"file2", "File10", "file1"};
    // Compares keys and not names. Plain text order would put "File10" first, as upper case sorts
    // before lower case, and "file10" before "file2".
    std::stable_sort(a_Names.begin(), a_Names.end(), [](const QString& a, const QString& b) {
        return fun_NaturalKey(a) < fun_NaturalKey(b);
    });
    EXPECT_EQ(a_Names, (std::vector<QString>{"file1", "file2", "File10"}));

    // Leading zeros do not count, so two different names can have equal keys. Such a key orders
    // names but cannot identify one; a stable sort keeps names with equal keys in their incoming
    // order.
    EXPECT_EQ(fun_NaturalKey(QStringLiteral("a10")), fun_NaturalKey(QStringLiteral("a010")));
    EXPECT_EQ(fun_NaturalKey(QStringLiteral("007")), fun_NaturalKey(QStringLiteral("7")));
    EXPECT_LT(fun_NaturalKey(QString()), fun_NaturalKey(QStringLiteral("a")));
    // A missing name gives the same key as an empty one, so callers need no null check before
    // sorting.
    EXPECT_EQ(fun_NaturalKey(std::nullopt), fun_NaturalKey(QString()));
    EXPECT_LT(fun_NaturalKey(QStringLiteral("file9")), fun_NaturalKey(QStringLiteral("file10")));
    // A number run longer than any machine integer still compares by value.
    EXPECT_LT(fun_NaturalKey(QStringLiteral("x99999999999999999999999")),
              fun_NaturalKey(QStringLiteral("x100000000000000000000000")));
    // A key that is the start of the other sorts first; 10abc starts with an empty text run.
    EXPECT_LT(fun_NaturalKey(QStringLiteral("report")), fun_NaturalKey(QStringLiteral("report1")));
    EXPECT_LT(fun_NaturalKey(QStringLiteral("10abc")), fun_NaturalKey(QStringLiteral("abc")));
}

TEST(ParseDatetime, StoredIsoAndUnreadableTexts) {
    const NaiveDateTime d_Stored = fun_ParseDatetime(QStringLiteral("2026-03-27 14:30:45"));
    EXPECT_EQ(d_Stored, NaiveDateTime::met_Of(2026, 3, 27, 14, 30, 45));
    EXPECT_FALSE(d_Stored.i_UtcOffsetSeconds.has_value());

    // The clock time is kept as written and the offset is stored apart. The value equals one built
    // without an offset, so equality does not reveal the zone and the offset needs its own check.
    const NaiveDateTime d_Zoned = fun_ParseDatetime(QStringLiteral("2024-05-01T10:00:00Z"));
    EXPECT_EQ(d_Zoned, NaiveDateTime::met_Of(2024, 5, 1, 10, 0, 0));
    EXPECT_EQ(d_Zoned.i_UtcOffsetSeconds, 0);

    EXPECT_EQ(fun_ParseDatetime(QStringLiteral("2024-05-01")), NaiveDateTime::met_Of(2024, 5, 1));
    // Two hours east are 2 * 3600 = 7200 seconds. The fraction of a second does not stop the text
    // from being read.
    EXPECT_EQ(fun_ParseDatetime(QStringLiteral("2024-05-01T10:00:00.250+02:00")).i_UtcOffsetSeconds, 7200);

    // Unreadable, empty and missing texts end in the same minimum value, with no exception, so a
    // caller has to test for it with fun_IsMinimumDateTime.
    for (const std::optional<QString>& s_Text :
         {std::optional<QString>(QStringLiteral("abc")), std::optional<QString>(QString()),
          std::optional<QString>()}) {
        EXPECT_TRUE(fun_IsMinimumDateTime(fun_ParseDatetime(s_Text)));
    }
}

TEST(FileIcon, GlyphByEndingOfTheLowerCasedName) {
    // Endings match whatever their case, as "REPORT.PDF" and "Notes.MD" show. A name without an
    // ending, or with nothing after its dot, gets the plain page glyph. Some glyphs are followed
    // by U+FE0F, which asks for the coloured emoji form; whole strings are compared, so it must be
    // kept.
    const std::pair<const char*, const char16_t*> a_Cases[] = {
        {"Notes.MD", u"\U0001F4C4"},           {"backup.bak", u"\U0001F5C4\uFE0F"},
        {"script.sh", u"\u2699\uFE0F"},        {"analysis.r", u"\U0001F4DD"},
        {"Makefile", u"\U0001F4C4"},           {"REPORT.PDF", u"\U0001F4D5"},
        {"archive.tar.gz", u"\U0001F4E6"},     {"holiday.JPEG", u"\U0001F5BC\uFE0F"},
        {"letter.docx", u"\U0001F4D8"},        {"budget.csv", u"\U0001F4CA"},
        {"slides.pptx", u"\U0001F4C8"},        {"notes.odt", u"\U0001F4C3"},
        {"song.flac", u"\U0001F3B5"},          {"clip.webm", u"\U0001F3AC"},
        {"index.htm", u"\U0001F310"},          {"setup.msi", u"\u2699\uFE0F"},
        {"data.sqlite3", u"\U0001F5C4\uFE0F"}, {"no_extension.", u"\U0001F4C4"},
    };
    for (const auto& [s_Name, s_Glyph] : a_Cases) {
        EXPECT_EQ(fun_GetFileIconForExtension(QString::fromUtf8(s_Name)), QString::fromUtf16(s_Glyph))
            << s_Name;
    }
    EXPECT_EQ(fun_GetFileIconForExtension(std::nullopt), QString::fromUtf16(u"\U0001F4C4"));
}

TEST(SafeMinimumSize, ClampsToTheAvailableAreaWithAFloor) {
    struct Case {
        std::optional<QRect> u_Available;
        int i_Width, i_Height;
        QSize u_Expected;
    };
    // Each side is limited to the available length less 16, but never below 320. For 800 x 600
    // that gives 784 x 584. For 300 x 300 it would be 284, so the floor of 320 wins although it is
    // larger than the screen. Without a known screen the requested size comes back unchanged.
    const Case a_Cases[] = {
        {QRect(0, 0, 1366, 728), 1000, 700, QSize(1000, 700)},
        {QRect(0, 0, 800, 600), 1000, 700, QSize(784, 584)},
        {QRect(0, 0, 900, 600), 1000, 700, QSize(884, 584)},
        {QRect(0, 0, 300, 300), 1000, 700, QSize(320, 320)},
        {QRect(0, 0, 1920, 1040), 600, 680, QSize(600, 680)},
        {std::nullopt, 1000, 700, QSize(1000, 700)},
    };
    for (const Case& u_Case : a_Cases) {
        EXPECT_EQ(fun_GetSafeMinimumSizeFor(u_Case.u_Available, u_Case.i_Width, u_Case.i_Height),
                  u_Case.u_Expected);
    }
    // The running application's primary screen goes through the same clamp.
    ASSERT_TRUE(fun_PrimaryAvailableGeometry().has_value());
    // Compares the two functions with each other and not with fixed numbers, since the result
    // depends on the screen the tests run on.
    EXPECT_EQ(fun_GetSafeMinimumSize(1000, 700),
              fun_GetSafeMinimumSizeFor(fun_PrimaryAvailableGeometry(), 1000, 700));
}

// Points the resource lookup at a temporary folder, so the tests write their own sheets. The root
// is set through a free function and outlasts the fixture object, so TearDown has to undo it or
// later tests such as ShippedAssets would search the wrong folder.
class StylesheetBlockTest : public ::testing::Test {
protected:
    void SetUp() override { fun_SetResourceRootForTesting(u_Root.met_Path()); }
    void TearDown() override { fun_SetResourceRootForTesting(QString()); }
    // Puts the sheet under assets/, the folder in which the loader looks below the root.
    void met_WriteSheet(const QString& s_Name, const QByteArray& a_Text) {
        test_support::fun_WriteFile(u_Root.met_File(QStringLiteral("assets/") + s_Name), a_Text);
    }
    test_support::TempDir u_Root;
};

TEST_F(StylesheetBlockTest, FirstMarkersTrimmedTextAndWarnings) {
    // "panel" has spaces around its text to be trimmed. "blank" exists but holds only white space.
    // "late" has its end marker before its start marker, so it does not count as a block. "two"
    // has two end markers, and the first one closes it.
    met_WriteSheet("a.qss",
                   "QLabel { color: red; }\n/* BEGIN_BLOCK:panel */\n  QWidget#x { margin: 1px; }\n"
                   "/* END_BLOCK:panel */\n/* BEGIN_BLOCK:blank */ \n\t /* END_BLOCK:blank */\n"
                   "/* END_BLOCK:late */ x /* BEGIN_BLOCK:late */\n"
                   "/* BEGIN_BLOCK:two */A/* END_BLOCK:two */B/* END_BLOCK:two */\n");
    {
        // A capture of its own for the blocks that exist. The empty result of "blank" must come
        // without a warning, which is what separates it from a missing block.
        test_support::PrintCapture u_Capture;
        EXPECT_EQ(fun_Std(fun_LoadStylesheetBlock("a.qss", "panel")), "QWidget#x { margin: 1px; }");
        EXPECT_EQ(fun_Std(fun_LoadStylesheetBlock("a.qss", "blank")), "");
        EXPECT_EQ(fun_Std(fun_LoadStylesheetBlock("a.qss", "two")), "A");
        EXPECT_EQ(u_Capture.met_Text(), "");
    }
    {
        test_support::PrintCapture u_Capture;
        EXPECT_EQ(fun_Std(fun_LoadStylesheetBlock("a.qss", "late")), "");
        EXPECT_EQ(fun_Std(fun_LoadStylesheetBlock("a.qss", "absent")), "");
        // Both failures return an empty text just as "blank" does, so the warning is the only sign
        // of them. There is one for each call, in call order.
        EXPECT_EQ(u_Capture.met_Lines(),
                  (std::vector<std::string>{"Warning: Block 'late' not found in stylesheet 'a.qss'",
                                            "Warning: Block 'absent' not found in stylesheet 'a.qss'"}));
    }
}

TEST_F(StylesheetBlockTest, MissingSheetWarnsOnceWithItsPathAndBadTextIsAnError) {
    test_support::PrintCapture u_Capture;
    // The missing sheet is reported once, with its full path, and no second warning follows about
    // the block that could not be found in it.
    EXPECT_EQ(fun_Std(fun_LoadStylesheetBlock("none.qss", "panel")), "");
    const QString s_Path = u_Root.met_File("assets/none.qss");
    EXPECT_EQ(u_Capture.met_Lines(),
              (std::vector<std::string>{"Warning: Stylesheet 'none.qss' not found at " + fun_Std(s_Path)}));

    // The single byte E9 is an accented e in Latin-1 but not valid UTF-8. The sheet is refused
    // with an exception and not loaded with a replacement character. The same letter as the two
    // bytes C3 A9 loads unchanged below.
    met_WriteSheet("latin1.qss", "QLabel { font-family: \"Caf\xe9\"; }");
    EXPECT_THROW(fun_LoadStylesheet("latin1.qss"), std::runtime_error);
    met_WriteSheet("ok.qss", "QLabel { font-family: \"Caf\xc3\xa9\"; }");
    EXPECT_EQ(fun_LoadStylesheet("ok.qss"), QString::fromUtf8("QLabel { font-family: \"Caf\xc3\xa9\"; }"));
}

// The program's own data files: found from a test binary's folder, readable, complete.
TEST(ShippedAssets, SheetsImagesAndTheirFormatsAreThere) {
    for (const char* s_Sheet : {"login_window.qss", "select_folder_window.qss", "main_window.qss",
                                "sync_log_window.qss", "components.qss", "templates.qss", "dialogs.qss"}) {
        EXPECT_FALSE(fun_LoadStylesheet(s_Sheet).isEmpty()) << s_Sheet;
    }
    // A missing block would come back as an empty text, so looking for a name inside it also
    // proves that the block is there.
    EXPECT_TRUE(fun_LoadStylesheetBlock("components.qss", "activity_notifications")
                    .contains("notificationContainer"));
    for (const char* s_Image : {"quorvel_blue.png", "quorvel_white.png", "search.png", "favicon.ico"}) {
        // A null pixmap can mean a missing file or an image format Qt cannot read, so this checks
        // the image plug-ins along with the files.
        EXPECT_FALSE(QPixmap(fun_GetImagePath(s_Image)).isNull()) << s_Image;
    }
    EXPECT_EQ(fun_GetIconPath(), fun_GetImagePath("favicon.ico"));
    // The eye icons need the SVG icon engine; a missing plug-in would give null icons.
    for (const char* s_Image : {"eye_open.svg", "eye_closed.svg"}) {
        // Asks for an actual 20 x 20 picture, because a QIcon made from a path can look valid
        // before anything has been drawn from it.
        EXPECT_FALSE(QIcon(fun_GetImagePath(s_Image)).pixmap(20, 20).isNull()) << s_Image;
    }
    // The path is built without checking that the file is there, so a caller who needs to know
    // must test for it.
    EXPECT_FALSE(QFileInfo(fun_GetImagePath("no-such.png")).exists());
    EXPECT_TRUE(fun_GetImagePath("no-such.png").endsWith("assets/images/no-such.png"));
}
