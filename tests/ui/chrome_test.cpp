// The page chrome: object names, the variant property, layout of the header's sides,
// the footer link and the sidebar's entries and actions.

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

#include "ui/qt/templates.h"

namespace {

// A laid-out page of the given width holding the chrome widget.
struct Page {
    // The window starts hidden, with its size set but no layout. A test can therefore build its
    // chrome with this window as parent first and hand the result to met_Show afterwards; the
    // parent then owns the chrome, and no test deletes it.
    explicit Page(int i_Width = 900) {
        u_Window = std::make_unique<QWidget>();
        u_Window->resize(i_Width, 300);
    }
    // Call once per page: a widget holds a single layout, and a second QVBoxLayout on the same
    // window would not be installed.
    void met_Show(QWidget* u_Child) {
        auto* u_Layout = new QVBoxLayout(u_Window.get());
        // Without margins the child spans the full window, so a page of 900 gives a header of 900
        // and the positions tested below count from the window's edge.
        u_Layout->setContentsMargins(0, 0, 0, 0);
        u_Layout->addWidget(u_Child);
        // The stretch takes the height left over from the window's 300, so the chrome stays at the
        // top instead of being centred in the spare space.
        u_Layout->addStretch();
        u_Window->show();
        // Positions are final only after the layout has run and the events posted by show() are
        // handled; geometry read before that could still be the initial one.
        u_Layout->activate();
        QApplication::processEvents();
    }
    std::unique_ptr<QWidget> u_Window;
};

// Horizontal centre of the widget in the coordinates of u_Relative, which must be one of its
// ancestors for mapTo. Whole pixels only: a width of 100 covers 0 to 99 and gives 49, not 50,
// hence the tolerance of the callers.
int fun_CentreX(QWidget* u_Widget, QWidget* u_Relative) {
    return u_Widget->mapTo(u_Relative, u_Widget->rect().center()).x();
}

}  // namespace

TEST(Header, SideWidthsKeepTheTitleCentredOverTheWholeHeader) {
    Page u_Page;
    int i_Clicks = 0;
    HeaderButtonConfig u_Config;
    u_Config.text = "Help";
    u_Config.objectName = "helpButton";
    u_Config.callback = [&]() { ++i_Clicks; };
    const HeaderParts u_Parts = fun_CreateHeader(u_Page.u_Window.get(), "Login", u_Config, true, "login", 60,
                                                 QMargins(20, 10, 20, 10), "loginHeader", 115);
    u_Page.met_Show(u_Parts.u_Header);

    EXPECT_EQ(u_Parts.u_Header->objectName(), "loginHeader");
    EXPECT_EQ(u_Parts.u_Header->property("variant").toString(), "login");
    EXPECT_EQ(u_Parts.u_Header->height(), 60);
    // Only the presence of a style is checked, so colours can change without touching this test.
    EXPECT_FALSE(u_Parts.u_Header->styleSheet().isEmpty());
    // findChild searches all descendants by type and object name, which makes these names part of
    // what the header promises. Both results are asserted before use because a missing name gives
    // null.
    auto* u_Left = u_Parts.u_Header->findChild<QWidget*>("headerLeft");
    auto* u_Right = u_Parts.u_Header->findChild<QWidget*>("headerRight");
    ASSERT_NE(u_Left, nullptr);
    ASSERT_NE(u_Right, nullptr);
    EXPECT_EQ(u_Left->width(), 115);
    EXPECT_EQ(u_Right->width(), 115);
    auto* u_Logo = u_Left->findChild<QLabel*>("logo");
    ASSERT_NE(u_Logo, nullptr);
    ASSERT_FALSE(u_Logo->pixmap().isNull());
    // The device-independent size divides the pixels by the pixmap's ratio: 230 pixels at ratio 2
    // count as 115 and still fit the side.
    EXPECT_LE(u_Logo->pixmap().deviceIndependentSize().width(), 115);
    EXPECT_EQ(u_Parts.u_TitleLabel->objectName(), "appTitle");
    EXPECT_EQ(u_Parts.u_TitleLabel->text(), "Login");
    EXPECT_EQ(u_Parts.u_TitleLabel->alignment(), Qt::AlignCenter);
    ASSERT_NE(u_Parts.u_RightButton, nullptr);
    // The parent matters for the position check that follows, since geometry() is relative to it.
    // QRect::right() is left + width - 1, so a button flush with the end of a 115 wide container
    // has its right edge at 114.
    EXPECT_EQ(u_Parts.u_RightButton->parentWidget(), u_Right);
    EXPECT_EQ(u_Parts.u_RightButton->objectName(), "helpButton");
    EXPECT_NE(qobject_cast<QPushButton*>(u_Parts.u_RightButton), nullptr);
    // The button sits at the right end of its container.
    EXPECT_EQ(u_Parts.u_RightButton->geometry().right(), u_Right->width() - 1);

    // Equal sides make this hold although logo and button differ in width. With 900 in all,
    // margins of 20 and sides of 115, the title's space runs from 135 to 765, whose middle is 450.
    EXPECT_NEAR(fun_CentreX(u_Parts.u_TitleLabel, u_Parts.u_Header), u_Parts.u_Header->width() / 2, 1);
    // Two clicks must give two calls; a callback connected twice would count four.
    QTest::mouseClick(u_Parts.u_RightButton, Qt::LeftButton);
    QTest::mouseClick(u_Parts.u_RightButton, Qt::LeftButton);
    EXPECT_EQ(i_Clicks, 2);
}

TEST(Header, WithoutSideWidthTheButtonFollowsTheTitle) {
    Page u_Page;
    HeaderButtonConfig u_Config;
    u_Config.text = "Log out";
    u_Config.objectName = "logoutButton";
    u_Config.width = 0;
    const HeaderParts u_Parts =
        fun_CreateHeader(u_Page.u_Window.get(), "Backed up files", u_Config, true, "main");
    u_Page.met_Show(u_Parts.u_Header);

    EXPECT_EQ(u_Parts.u_Header->objectName(), "header");
    EXPECT_EQ(u_Parts.u_Header->findChild<QWidget*>("headerLeft"), nullptr);
    EXPECT_EQ(u_Parts.u_Header->findChild<QWidget*>("headerRight"), nullptr);
    ASSERT_NE(u_Parts.u_RightButton, nullptr);
    EXPECT_EQ(u_Parts.u_RightButton->parentWidget(), u_Parts.u_Header);
    // Width 0 keeps the natural width.
    EXPECT_EQ(u_Parts.u_RightButton->minimumWidth(), 0);
    // QWIDGETSIZE_MAX is Qt's default maximum, so together with the minimum of 0 it shows that no
    // fixed width was set.
    EXPECT_EQ(u_Parts.u_RightButton->maximumWidth(), QWIDGETSIZE_MAX);
    auto* u_Logo = u_Parts.u_Header->findChild<QLabel*>("logo");
    ASSERT_NE(u_Logo, nullptr);
    // Here the title is centred in the gap between logo and button, not over the header. If the
    // logo ended at 119 and the button began at 800, the expected centre would be 459, while the
    // header's own middle is 450.
    const int i_Between = (u_Logo->geometry().right() + u_Parts.u_RightButton->geometry().left()) / 2;
    EXPECT_NEAR(fun_CentreX(u_Parts.u_TitleLabel, u_Parts.u_Header), i_Between, 8);
    EXPECT_GT(u_Parts.u_RightButton->geometry().left(), u_Parts.u_TitleLabel->geometry().right());
}

TEST(Header, ButtonKindsWidthsAndTheEmptyConfiguration) {
    QWidget u_Parent;
    // No configuration and a default-constructed one must act alike: the header tests whether the
    // configuration has content, not just whether one was passed.
    EXPECT_EQ(fun_CreateHeader(&u_Parent, "Title").u_RightButton, nullptr);
    EXPECT_EQ(fun_CreateHeader(&u_Parent, "Title", HeaderButtonConfig{}).u_RightButton, nullptr);

    HeaderButtonConfig u_Tool;
    u_Tool.toolButton = true;
    u_Tool.text = "Log out";
    u_Tool.width = 92;
    const HeaderParts u_Parts = fun_CreateHeader(&u_Parent, "Select Folder", u_Tool, false, "select", 60,
                                                 QMargins(20, 10, 20, 10), "header", 120);
    // QToolButton and QPushButton are siblings under QAbstractButton, so this cast gives null for
    // a push button and thereby proves that toolButton chose the class.
    auto* u_Button = qobject_cast<QToolButton*>(u_Parts.u_RightButton);
    ASSERT_NE(u_Button, nullptr);
    // The configuration set no objectName, so the button gets this fallback.
    EXPECT_EQ(u_Button->objectName(), "rightButton");
    // Equal limits mean a fixed width. They are compared instead of width() because this parent is
    // never shown or laid out.
    EXPECT_EQ(u_Button->minimumWidth(), 92);
    EXPECT_EQ(u_Button->maximumWidth(), 92);
    // No logo asked for: the label stays empty, with no text in its place.
    auto* u_Logo = u_Parts.u_Header->findChild<QLabel*>("logo");
    ASSERT_NE(u_Logo, nullptr);
    EXPECT_TRUE(u_Logo->pixmap().isNull());
    EXPECT_TRUE(u_Logo->text().isEmpty());

    // A side width without a button: only the left container.
    const HeaderParts u_NoButton = fun_CreateHeader(&u_Parent, "T", std::nullopt, true, "default", 60,
                                                    QMargins(20, 10, 20, 10), "header", 100);
    EXPECT_NE(u_NoButton.u_Header->findChild<QWidget*>("headerLeft"), nullptr);
    EXPECT_EQ(u_NoButton.u_Header->findChild<QWidget*>("headerRight"), nullptr);
    EXPECT_EQ(u_NoButton.u_Header->property("variant").toString(), "default");
}

TEST(Footer, PoweredByLinkAtTheRightEnd) {
    Page u_Page(1200);
    QWidget* u_Footer = fun_CreateFooter(u_Page.u_Window.get());
    u_Page.met_Show(u_Footer);
    EXPECT_EQ(u_Footer->objectName(), "footer");
    EXPECT_EQ(u_Footer->height(), 45);
    auto* u_Text = u_Footer->findChild<QLabel*>("footerText");
    ASSERT_NE(u_Text, nullptr);
    // With this set the label opens a clicked link by itself, with no handler needed for
    // linkActivated.
    EXPECT_TRUE(u_Text->openExternalLinks());
    EXPECT_EQ(u_Text->textFormat(), Qt::RichText);
    // The comparison stops at the opening quote of href, leaving the target address out. The heart
    // is two code points, U+2764 and the variation selector U+FE0F, and both must be present.
    EXPECT_TRUE(u_Text->text().startsWith(QString::fromUtf16(u"Powered by \u2764\uFE0F <a href=\"")));
    EXPECT_TRUE(u_Text->text().contains("style=\"color:white;text-decoration:none;\""));
    EXPECT_TRUE(u_Text->text().contains(QString("\">%1</a>").arg(C_s_FooterLinkText)));
    // With a footer of 1200 and a right margin of 20, the last pixel of the text is 1179.
    EXPECT_EQ(u_Text->geometry().right(), u_Footer->width() - 20 - 1);
}

TEST(Sidebar, EntriesActiveEntryAndActions) {
    QWidget u_Parent;
    QStringList a_Called;
    // The keys must equal the entries' texts, as that is how an action finds its button. The order
    // of insertion has no effect, since QMap sorts by key.
    QMap<QString, std::function<void()>> a_Actions;
    a_Actions["Synchronization log"] = [&]() { a_Called << "log"; };
    a_Actions["Storage state"] = [&]() { a_Called << "storage"; };
    a_Actions["Backed up files"] = [&]() { a_Called << "files"; };
    QWidget* u_Sidebar =
        fun_CreateSidebar(&u_Parent, 200, QStringLiteral("Backed up files"), "sidebar", a_Actions);
    EXPECT_EQ(u_Sidebar->objectName(), "sidebar");
    EXPECT_EQ(u_Sidebar->minimumWidth(), 200);
    EXPECT_EQ(u_Sidebar->maximumWidth(), 200);
    // The indices below rely on findChildren listing siblings in child order, the order in which
    // they were added.
    const QList<QPushButton*> a_Buttons = u_Sidebar->findChildren<QPushButton*>();
    ASSERT_EQ(a_Buttons.size(), 3);
    EXPECT_EQ(a_Buttons[0]->text(), "Backed up files");
    EXPECT_EQ(a_Buttons[1]->text(), "Storage state");
    EXPECT_EQ(a_Buttons[2]->text(), "Synchronization log");
    EXPECT_EQ(a_Buttons[0]->objectName(), "sidebarActiveBtn");
    EXPECT_FALSE(a_Buttons[0]->isEnabled());
    EXPECT_EQ(a_Buttons[1]->objectName(), "sidebarBtn");
    EXPECT_EQ(a_Buttons[2]->cursor().shape(), Qt::PointingHandCursor);
    u_Parent.show();
    for (QPushButton* u_Button : a_Buttons) QTest::mouseClick(u_Button, Qt::LeftButton);
    // Three buttons were clicked but two actions ran: "files" is registered, yet its entry is the
    // active one and disabled, so the click does not reach it.
    EXPECT_EQ(a_Called, (QStringList{"storage", "log"}));

    // An unknown selection leaves every entry enabled; an entry without an action does nothing.
    QWidget* u_Plain = fun_CreateSidebar(&u_Parent, 180, QStringLiteral("Elsewhere"), "side2",
                                         {{"Storage state", [&]() { a_Called << "plain"; }}});
    for (QPushButton* u_Button : u_Plain->findChildren<QPushButton*>()) {
        EXPECT_TRUE(u_Button->isEnabled());
        EXPECT_EQ(u_Button->objectName(), "sidebarBtn");
        // click() needs an enabled button but not a visible one, which suits a sidebar added after
        // its parent was shown.
        u_Button->click();
    }
    // The list still holds the two earlier calls; "plain" is added once, by the single entry that
    // has an action.
    EXPECT_EQ(a_Called, (QStringList{"storage", "log", "plain"}));
}
