// Every window opens inside the screen's available area, also on a small screen at a high
// resolution; a list wider than the screen is as wide as the screen and scrolls its columns.
// Run by ctest on a 1024 x 768 screen at 144 dpi; skipped on a larger one.
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>

#include "app_fixture.h"

class Small_Screen : public Korvel_App_Test {
protected:
    void SetUp() override {
        QScreen *screen = QGuiApplication::primaryScreen();
        if (!screen || screen->availableGeometry().width() > 1024 || screen->logicalDotsPerInch() < 144)
            GTEST_SKIP() << "needs the small screen (ctest's Small_Screen_1024x768_144dpi)";
        Korvel_App_Test::SetUp();
        Start();
        Area = screen->availableGeometry();
    }
    QRect Area;
};

TEST_F(Small_Screen, Every_Window_Opens_Inside_The_Available_Area) {
    Main_Form->show();
    // Also once the layout work queued by the show has run: the window keeps the size it was placed with.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    const QRect main = Main_Form->frameGeometry();
    EXPECT_GE(main.top(), Area.top()) << "the title bar is above the screen";
    EXPECT_TRUE(Area.contains(main)) << main.x() << "," << main.y() << " " << main.width() << "x" << main.height();
    if (auto *scroll = qobject_cast<QScrollArea *>(Main_Form->centralWidget())) {
        // Made as large as the screen, not smaller: only the direction that does not fit scrolls.
        EXPECT_TRUE(main.height() == Area.height() || main.width() == Area.width())
            << main.width() << "x" << main.height();
        const QSize client = scroll->widget()->size();
        const int bar = scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
        if (client.width() + bar < Area.width()) {
            EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
        }
        if (client.height() + bar < Area.height()) {
            EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
        }
    }
    for (QWidget *w : std::initializer_list<QWidget *>{Form_Events, Form_Latest_Events, Form_Log, Form_Log_Test,
                                                        Form_About, Form_Com_Settings}) {
        SCOPED_TRACE(w->windowTitle().toStdString());
        w->show();
        const QRect frame = w->frameGeometry();
        EXPECT_TRUE(Area.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                          << frame.height();
        w->hide();
    }
}

TEST_F(Small_Screen, A_List_Wider_Than_The_Screen_Is_As_Wide_As_The_Screen_And_Scrolls_Its_Columns) {
    struct Case {
        QWidget *window;
        TList_Grid *grid;
        int columns;
    };
    for (Case c : {Case{Form_Events, Form_Events->StringGrid_Events, Event_List_Columns},
                   Case{Form_Latest_Events, Form_Latest_Events->StringGrid_Latest_Events, 11}}) {
        SCOPED_TRACE(c.window->windowTitle().toStdString());
        c.window->show();
        ASSERT_TRUE(Area.contains(c.window->frameGeometry()));
        int columns = 0;
        for (int k = 0; k < c.columns; ++k) columns += c.grid->columnWidth(k);
        if (columns <= c.grid->viewport()->width()) continue; // fits as it is
        EXPECT_EQ(Area.width(), c.window->frameGeometry().width());
        ASSERT_TRUE(Wait_Until([&] { return c.grid->horizontalScrollBar()->maximum() > 0; }));
        // The last column can be scrolled into view.
        c.grid->horizontalScrollBar()->setValue(c.grid->horizontalScrollBar()->maximum());
        const int last = c.grid->columnViewportPosition(c.columns - 1);
        EXPECT_GE(last, 0);
        EXPECT_LE(last + c.grid->columnWidth(c.columns - 1), c.grid->viewport()->width() + 1);
    }
}
