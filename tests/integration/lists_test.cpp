// The Event List and the Object List as the program creates them, with the real stores, files,
// output thread and ping supervision timer.
#include <QAccessible>
#include <QImage>
#include <QKeyEvent>
#include <QMenuBar>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "app_fixture.h"
#include "common/list_records.h"
#include "automation/threads.h"
#include "app/event_store.h"
#include "app/object_table.h"

namespace {

namespace fs = std::filesystem;

std::vector<char> File_Bytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(f)), {});
}

// Saves a picture of the window when KORVEL_SCREENSHOT_DIR names a folder, for people to look at.
void Screenshot(QWidget *w, const char *name) {
    const QByteArray dir = qgetenv("KORVEL_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    w->grab().save(QString::fromLocal8Bit(dir) + "/" + name + ".png");
}

class Lists_Test : public Korvel_App_Test {
protected:
    void SetUp() override {
        Korvel_App_Test::SetUp();
        Start();
    }
    // At the window's first size every header word fits its column, as does the time text in the
    // first column, at the desktop's font.
    static void Expect_Whole_Texts(TList_Grid *grid, const QString &time_text) {
        const QFontMetrics header = grid->horizontalHeader()->fontMetrics();
        for (int c = 0; c < grid->model()->columnCount(); ++c) {
            const QString caption = grid->model()->headerData(c, Qt::Horizontal).toString();
            for (const QString &word : caption.split(' ', Qt::SkipEmptyParts))
                EXPECT_LE(header.horizontalAdvance(word) + 4, grid->columnWidth(c)) << caption.toStdString();
            const QRect box(0, 0, grid->columnWidth(c) - 4, 1000);
            EXPECT_LE(header.boundingRect(box, Qt::AlignHCenter | Qt::TextWordWrap, caption).height(),
                      grid->horizontalHeader()->height() - 2)
                << caption.toStdString();
        }
        EXPECT_LE(grid->fontMetrics().horizontalAdvance(time_text) + 4, grid->columnWidth(0));
    }
    // Shown, and shown again after the operator moved it: in the middle of the desktop.
    static void Expect_Centred(QWidget *w) {
        const QPoint middle = QGuiApplication::primaryScreen()->availableGeometry().center();
        EXPECT_LE((w->frameGeometry().center() - middle).manhattanLength(), 2);
        w->hide();
        w->move(middle + QPoint(150, 100));
        w->show();
        EXPECT_LE((w->frameGeometry().center() - middle).manhattanLength(), 2);
    }
    // The cell's colour at its left edge, where no text is drawn.
    static QColor Fill_At(TList_Grid *grid, int col, int row) {
        grid->viewport()->repaint();
        const QImage img = grid->viewport()->grab().toImage();
        const QRect r = grid->visualRect(grid->model()->index(row - 1, col));
        return img.pixelColor(r.left() + 1, r.top() + 2);
    }
};

// ---- Event List -------------------------------------------------------------------------------

class Event_List : public Lists_Test {
protected:
    static TDC9_Event Event(const char *account, const char *code, uint8_t status) {
        return Sample_Event(account, code, status);
    }
    // Slots 0 .. n-1 filled with accounts "S<slot>", the write index given; the store emptied
    // first when asked.
    void Fill(uint32_t n, uint32_t write_index, bool empty_first = false) {
        Write_Store([&] {
            if (empty_first) std::memset(static_cast<void *>(Event_Store.Event_Block), 0, sizeof *Event_Store.Event_Block);
            for (uint32_t i = 0; i < n; ++i) {
                Event_Store.Event_Block->Slots[i] = Event(("S" + std::to_string(i)).c_str(), "1130", 7);
            }
            Event_Store.Event_Block->Write_Index = write_index;
            // korvel.dat as the program keeps it: else the file watch would take the difference
            // for another program's change and write memory over it at a moment of its own.
            ASSERT_TRUE(TEvent_Store::Write_Event_Store(Event_Store.File_Name(), *Event_Store.Event_Block).Ok());
        });
    }
    // Whole records written straight into the store, not as the receiver stores them: the output
    // thread waits at its gate meanwhile, and the store's lock keeps the file watch's look at the
    // ring out, so that neither reads a slot half written.
    template <class F> static void Write_Store(F write) {
        Pause_Monitoring();
        {
            std::lock_guard<std::mutex> g(Event_Store.Events_File_Lock);
            write();
        }
        Resume_Monitoring();
    }
    TForm_Events *W() { return Form_Events; }
    // As the operator opens it: the main window's menu.
    void Open() { Main_Form->Meniu_Events->trigger(); }
    QString Cell(int col, int row) { return Form_Events->Cell_Text(col, row); }
    int Row_Count() { return static_cast<int>(Form_Events->Model->Row_Count()); }
    QString Status() { return Form_Events->Status_Panel[0]->text(); }
};

TEST_F(Event_List, Window_Caption_Menu_And_Sizes) {
    EXPECT_EQ("Event List", W()->windowTitle());
    EXPECT_TRUE(W()->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(W()->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(QSize(800, 200), W()->minimumSize());
    const QList<QAction *> items = W()->menuBar()->actions();
    ASSERT_EQ(2, items.size());
    EXPECT_EQ("Export", items[0]->text());
    EXPECT_FALSE(items[0]->isEnabled());
    EXPECT_EQ("Clear Events", items[1]->text());
    EXPECT_TRUE(items[1]->isEnabled());
    Open();
    EXPECT_LE(874, W()->centralWidget()->width());
    EXPECT_EQ(511, W()->centralWidget()->height() + W()->statusBar()->height());
    Expect_Whole_Texts(W()->StringGrid_Events, "   00:00:00 0000-00-00");
    Expect_Centred(W());
}

TEST_F(Event_List, Empty_Store_Shows_The_Header_And_One_Empty_Row) {
    Open();
    EXPECT_EQ(2, Row_Count());
    const char *headers[] = {"Time Received", "Receiver Number",   "Line Number", "Account Number",
                             "Qualifier + Event", "Group / Partition", "Zone / User", "IP Address",
                             "Signal Quality", "Status"};
    for (int c = 0; c < 10; ++c) {
        EXPECT_EQ(headers[c], Cell(c, 0));
        EXPECT_EQ("", Cell(c, 1));
    }
    EXPECT_EQ("Events received: 0", Status());
    EXPECT_LE(36, W()->StringGrid_Events->horizontalHeader()->height());
    Screenshot(W(), "event_list_empty");
}

TEST_F(Event_List, Rows_Run_Newest_First_Over_The_Ring) {
    struct Case {
        uint32_t used, write_index;
        int rows;
        int row_of_newest_slot, newest_slot;
        int row_of_oldest_slot, oldest_slot;
    } cases[] = {
        {5, 5, 6, 1, 4, 5, 0},
        {4096, 0, 4097, 1, 4095, 4096, 0},
        {4096, 4096 + 100, 4097, 1, 99, 4096, 100}, // an index of 4096 or more counts modulo 4096
    };
    Open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.write_index);
        Fill(c.used, c.write_index, true);
        W()->Refresh_Log_Grid->trigger();
        EXPECT_EQ(c.rows, Row_Count());
        EXPECT_EQ(" S" + QString::number(c.newest_slot), Cell(3, c.row_of_newest_slot));
        EXPECT_EQ(" S" + QString::number(c.oldest_slot), Cell(3, c.row_of_oldest_slot));
        EXPECT_EQ(QString("Events received: %1").arg(c.used), Status());
        EXPECT_EQ(c.rows - 1, W()->StringGrid_Events->model()->rowCount());
    }
    Screenshot(W(), "event_list_full");
}

TEST_F(Event_List, Cell_Texts_Of_Records) {
    Pause_Monitoring(); // status 1 stays 1: the output thread would write it to disk
    TDC9_Event link_test = Event("AB12", "NULL", 7);
    link_test.Signal_Level = 100;
    TDC9_Event stored = Event("AB13", "1130", 1);
    stored.Signal_Level = 101;
    TDC9_Event pending = Event("AB14", "3401", 3);
    pending.Signal_Level = 0;
    {
        std::lock_guard<std::mutex> g(Event_Store.Events_File_Lock);
        Event_Store.Event_Block->Slots[0] = link_test;
        Event_Store.Event_Block->Slots[1] = stored;
        Event_Store.Event_Block->Slots[2] = pending;
        Event_Store.Event_Block->Slots[3] = Event("AB15", "1130", 7);
        Event_Store.Event_Block->Write_Index = 4;
    }
    Open();
    const std::vector<std::vector<QString>> rows = {
        {"   14:03:09 2024-03-02", " 12", " 3", " AB15", " 1   130", " 01", " 015", " 10.0.0.7", "", "Reported"},
        {"   14:03:09 2024-03-02", " 12", " 3", " AB14", " 3   401", " 01", " 015", " 10.0.0.7", "0", "Pending"},
        {"   14:03:09 2024-03-02", " 12", " 3", " AB13", " 1   130", " 01", " 015", " 10.0.0.7", "", "Pending"},
        {"   14:03:09 2024-03-02", " 12", " 3", " AB12", " PING", " 01", " 015", " 10.0.0.7", "100", "Not reportable"},
    };
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 10; ++c) EXPECT_EQ(rows[r][c], Cell(c, r + 1)) << "row " << r + 1 << " col " << c;
    }
    Resume_Monitoring();
}

TEST_F(Event_List, Column_Widths_Of_A_1000_Pixel_Window_With_Its_Scroll_Bar) {
    Fill(4096, 0);
    Open();
    W()->resize(1000 - (W()->frameGeometry().width() - W()->width()), 600);
    ASSERT_EQ(1000, W()->frameGeometry().width());
    ASSERT_TRUE(W()->StringGrid_Events->Vertical_Scroll_Bar_Shown());
    const int expected[] = {156, 58, 58, 156, 78, 58, 58, 117, 48, 165};
    for (int c = 0; c < 10; ++c) EXPECT_EQ(expected[c], W()->StringGrid_Events->columnWidth(c)) << c;
    EXPECT_EQ(975, W()->StringGrid_Events->width());
    // The grid ends at the status bar.
    EXPECT_EQ(W()->centralWidget()->height(), W()->StringGrid_Events->geometry().bottom() + 1);
}

TEST_F(Event_List, Hidden_Window_Ignores_Refreshes_And_Catches_Up_When_Shown) {
    Fill(2, 2);
    Open();
    EXPECT_EQ(" S1", Cell(3, 1));
    W()->hide();
    Write_Store([] {
        Event_Store.Event_Block->Slots[2] = Event("NEW", "1130", 7);
        Event_Store.Event_Block->Write_Index = 3;
    });
    W()->Refresh_Log_Grid->trigger();
    EXPECT_EQ(" S1", Cell(3, 1));
    EXPECT_EQ("Events received: 2", Status());
    Open();
    EXPECT_EQ(" NEW", Cell(3, 1));
    EXPECT_EQ("Events received: 3", Status());
}

TEST_F(Event_List, Output_Thread_Refreshes_The_Shown_List_When_It_Has_Written_Records) {
    Open();
    Append_Stored(Event("FRESH", "1130", Evt_Stored));
    EXPECT_TRUE(Wait_Until([&] { return Cell(9, 1) == "Pending"; }));
    EXPECT_EQ(" FRESH", Cell(3, 1));
}

TEST_F(Event_List, Clear_Events_Cancel_Missing_File_And_Confirmed) {
    Fill(3, 3);
    Open();
    const std::vector<char> before = File_Bytes(Event_Store.File_Name());

    Box_Answer = platform::IDCANCEL;
    W()->Clear1->trigger();
    ASSERT_EQ(1u, Boxes.size());
    EXPECT_EQ("     Are you sure you want to delete all events?", Boxes[0].Text);
    EXPECT_EQ("Clear Events", Boxes[0].Title);
    EXPECT_EQ(platform::MB_OKCANCEL | platform::MB_ICONQUESTION, Boxes[0].Flags);
    EXPECT_EQ(3u, Event_Store.Event_Block->Write_Index);
    EXPECT_EQ(" S2", Cell(3, 1));

    Box_Answer = platform::IDOK;
    fs::rename(Event_Store.File_Name(), Event_Store.File_Name() + ".away");
    W()->Clear1->trigger();
    EXPECT_EQ(3u, Event_Store.Event_Block->Write_Index);
    EXPECT_EQ(7, Event_Store.Event_Block->Slots[0].Status);
    EXPECT_FALSE(fs::exists(Event_Store.File_Name()));
    fs::rename(Event_Store.File_Name() + ".away", Event_Store.File_Name());
    EXPECT_EQ(before, File_Bytes(Event_Store.File_Name()));

    W()->Clear1->trigger();
    EXPECT_EQ(std::vector<char>(327684, 0), File_Bytes(Event_Store.File_Name()));
    EXPECT_EQ(0u, Event_Store.Event_Block->Write_Index);
    EXPECT_EQ(0, Event_Store.Event_Block->Slots[0].Status);
    EXPECT_EQ(2, Row_Count());
    for (int c = 0; c < 10; ++c) EXPECT_EQ("", Cell(c, 1));
    EXPECT_EQ("Events received: 0", Status());
    EXPECT_TRUE(Output_Port->Run_Gate_Open());
    // The output thread runs again: a new record is written to disk and shown.
    Append_Stored(Event("AFTER", "1130", Evt_Stored));
    EXPECT_TRUE(Wait_Until([&] { return Cell(9, 1) == "Pending"; }));
}

// korvel.dat that exists but cannot be rewritten: nothing changes, in memory or on disk, and the
// operator is told why.
TEST_F(Event_List, Clear_Events_That_Cannot_Write_The_File_Changes_Nothing) {
    Fill(3, 3);
    Open();
    // A file that exists and that even the administrator cannot open for writing.
    const char *read_only = "/sys/devices/system/cpu/online";
    if (!fs::exists(read_only)) GTEST_SKIP() << "no read-only system file to point korvel.dat at";
    fs::remove(Event_Store.File_Name());
    fs::create_symlink(read_only, Event_Store.File_Name());
    W()->Clear1->trigger();
    ASSERT_EQ(2u, Boxes.size());
    EXPECT_EQ("Clear Events", Boxes[1].Title);
    EXPECT_EQ(platform::MB_OK | platform::MB_ICONERROR, Boxes[1].Flags);
    EXPECT_TRUE(Boxes[1].Text.startsWith("File " + QString::fromStdString(Event_Store.File_Name()) + " could not be written. "))
        << Boxes[1].Text.toStdString();
    EXPECT_EQ(3u, Event_Store.Event_Block->Write_Index);
    EXPECT_EQ(7, Event_Store.Event_Block->Slots[2].Status);
    EXPECT_EQ(" S2", Cell(3, 1));
    EXPECT_TRUE(Output_Port->Run_Gate_Open());
    fs::remove(Event_Store.File_Name());
}

TEST_F(Event_List, Selected_Row_Is_Drawn_In_The_Highlight_Colours) {
    Fill(3, 3);
    Open();
    TList_Grid *grid = W()->StringGrid_Events;
    grid->selectRow(1);
    EXPECT_EQ(grid->palette().color(QPalette::Highlight), Fill_At(grid, 4, 2));
    EXPECT_EQ(grid->palette().color(QPalette::Base), Fill_At(grid, 4, 1));
}

// ---- Object List ------------------------------------------------------------------------------

class Object_List : public Lists_Test {
protected:
    void SetUp() override {
        Lists_Test::SetUp();
        timer_on_at_start_ = W()->Timer_Ping_Update.Enabled();
        supervision_on_at_start_ = Object_Supervision_Timer()->Enabled();
        // The tests tick the supervision themselves.
        W()->Timer_Ping_Update.Set_Enabled(false);
        Object_Supervision_Timer()->Set_Enabled(false);
    }
    bool timer_on_at_start_ = false;
    bool supervision_on_at_start_ = false;
    // One second: the supervision's tick, then the window's.
    void Tick() {
        Object_Store.Supervision_Tick();
        W()->Timer_Ping_UpdateTimer();
    }
    static TDC9_Object Object(const char *account, uint32_t minutes) { return Sample_Object(account, minutes); }
    // Entries 0 .. n-1 as objects "O<i>" with a 6-minute time-out, in memory and in latevn.dat.
    void Fill(uint32_t n) {
        Write_Objects([n] {
            for (uint32_t i = 0; i < n; ++i) Object_Table[i] = Object(("O" + std::to_string(i)).c_str(), 6);
        });
        ASSERT_TRUE(Object_Store.Write_Image().Ok());
    }
    // A frame's update of its account, as the receiver makes it: the entry it went to.
    static uint32_t Frame(const char *account) {
        TDC9_Event rec{};
        std::strcpy(rec.Account, account);
        std::strcpy(rec.Event_Code, "1130");
        return Object_Store.Update_Object(rec, "", 1700000000).Value;
    }
    TDC9_Object File_Entry(uint32_t i) {
        TDC9_Object o;
        std::vector<char> f = File_Bytes(Objects_File_Name);
        std::memcpy(&o, f.data() + 88 * i, 88);
        return o;
    }
    // The operator clicks a cell.
    void Click(int col, int row) {
        TList_Grid *grid = W()->StringGrid_Latest_Events;
        const QRect r = grid->visualRect(grid->model()->index(row - 1, col));
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, r.center());
    }
    TForm_Latest_Events *W() { return Form_Latest_Events; }
    // Opens the window and waits until it is the active one, as the operator's would be.
    void Open() {
        Main_Form->ObjectList1->trigger();
        Wait_Until([this] { return W()->isActiveWindow(); });
    }
    QString Cell(int col, int row) { return Form_Latest_Events->Cell_Text(col, row); }
    int Row_Count() { return static_cast<int>(Form_Latest_Events->Model->Row_Count()); }
    QString Status() { return Form_Latest_Events->Status_Panel->text(); }
};

TEST_F(Object_List, Window_Caption_Menu_And_Timer) {
    EXPECT_EQ("Object List", W()->windowTitle());
    EXPECT_TRUE(W()->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(W()->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_EQ(QSize(600, 200), W()->minimumSize());
    const QList<QAction *> items = W()->menuBar()->actions();
    ASSERT_EQ(1, items.size());
    EXPECT_EQ("Delete all objects", items[0]->text());
    Open();
    EXPECT_LE(777, W()->centralWidget()->width());
    EXPECT_EQ(366, W()->centralWidget()->height() + W()->statusBar()->height());
    Expect_Whole_Texts(W()->StringGrid_Latest_Events, "00:00:00   0000-00-00");
    Expect_Centred(W());
    EXPECT_EQ(1000, W()->Timer_Ping_Update.Interval());
}

TEST_F(Object_List, Timer_Runs_From_Start_Up_Whether_Or_Not_The_Window_Is_Shown) {
    EXPECT_TRUE(timer_on_at_start_);
    EXPECT_TRUE(supervision_on_at_start_);
    W()->Timer_Ping_Update.Set_Enabled(true);
    Object_Supervision_Timer()->Set_Enabled(true);
    EXPECT_FALSE(W()->isVisible());
    Write_Objects([] {
        Object_Table[0] = Object("T", 1);
        Object_Table[0].Ping_Countdown_Sec = 2;
    });
    EXPECT_TRUE(Wait_Until([] { return (Obj_Flags(Object_Table[0]) & Obj_Ping_Lost) != 0; }));
}

// The supervision belongs to no window: with the Object List's timer stopped it still runs, and
// the window shows what ran out at its next tick.
TEST_F(Object_List, Supervision_Runs_Without_The_Window_Timer) {
    Object_Supervision_Timer()->Set_Enabled(true);
    Write_Objects([] {
        Object_Table[0] = Object("T", 1);
        Object_Table[0].Ping_Countdown_Sec = 2;
    });
    EXPECT_TRUE(Wait_Until([] { return (Obj_Flags(Object_Table[0]) & Obj_Ping_Lost) != 0; }));
    EXPECT_FALSE(W()->Timer_Ping_Update.Enabled());
    Object_Supervision_Timer()->Set_Enabled(false);
    Open();
    W()->Timer_Ping_UpdateTimer();
    EXPECT_EQ(QColor(255, 0, 0), Fill_At(W()->StringGrid_Latest_Events, 3, 1));
}

TEST_F(Object_List, Empty_Table_Shows_The_Header_And_One_Empty_Row) {
    Open();
    EXPECT_EQ(2, Row_Count());
    const char *headers[] = {"Time / Date", "Account Number", "Receiver Number",   "Line Number",
                             "Qualifier + Event", "Group / Partition", "Zone / User", "IP Address",
                             "Signal Quality", "Ping Timeout", ""};
    for (int c = 0; c < 11; ++c) {
        EXPECT_EQ(headers[c], Cell(c, 0));
        EXPECT_EQ("", Cell(c, 1));
    }
    EXPECT_EQ("Number of objects: 0", Status());
    EXPECT_FALSE(W()->Edit_Tmr->isVisible());
}

TEST_F(Object_List, Rows_Texts_Colours_And_Bins) {
    Fill(3);
    Write_Objects([] {
        Object_Table[1].Signal_Level = 255;
        Object_Table[1].Ping_Timeout_Min = 70;
        std::strcpy(Object_Table[2].Event_Code, "NULL");
        Obj_Flags_Set(Object_Table[2], Obj_Ping_Lost);
    });
    Open();
    EXPECT_EQ(4, Row_Count());
    EXPECT_EQ("Number of objects: 3", Status());
    const std::vector<QString> row1 = {"14:03:09   2024-03-02", "O0", "12", "3", " 1   130", "01", "015",
                                       "10.0.0.7", " 254 %", "6 min", ""};
    for (int c = 0; c < 11; ++c) EXPECT_EQ(row1[c], Cell(c, 1)) << c;
    EXPECT_EQ("", Cell(8, 2));
    EXPECT_EQ("70 min", Cell(9, 2));
    EXPECT_EQ(" PING", Cell(4, 3));

    TList_Grid *grid = W()->StringGrid_Latest_Events;
    const QPalette &pal = grid->palette();
    const QColor red(255, 0, 0);
    grid->selectRow(0);
    EXPECT_EQ(QColor(250, 250, 250), Fill_At(grid, 3, 1));
    EXPECT_EQ(pal.color(QPalette::Base), Fill_At(grid, 3, 2));
    EXPECT_EQ(red, Fill_At(grid, 3, 3));
    grid->selectRow(2);
    EXPECT_EQ(red, Fill_At(grid, 3, 3));
    // The bin: its light-blue body in the middle of column 10's icon place, in every used row.
    grid->viewport()->repaint();
    const QImage img = grid->viewport()->grab().toImage();
    for (int r = 1; r <= 3; ++r) {
        const QRect cell = grid->visualRect(grid->model()->index(r - 1, 10));
        EXPECT_EQ(QColor(150, 200, 240), img.pixelColor(cell.left() + 4 + 7, cell.top() + 10)) << r;
    }
    Screenshot(W(), "object_list_rows");
}

// A screen reader walks the window's controls, not into the grid's cells: the time-out editor is
// one of those controls, named by its column's caption, and it follows its cell when the grid
// scrolls.
TEST_F(Object_List, Editor_Is_Reached_And_Named_For_A_Screen_Reader) {
    Fill(60);
    Open();
    Click(9, 2);
    ASSERT_TRUE(W()->Edit_Tmr->isVisible());
    std::vector<QAccessibleInterface *> editors;
    std::function<void(QAccessibleInterface *)> walk = [&](QAccessibleInterface *a) {
        if (!a) return;
        if (a->role() == QAccessible::EditableText && a->object() == W()->Edit_Tmr) editors.push_back(a);
        if (a->role() == QAccessible::Table) return; // its children are the cells
        for (int i = 0; i < a->childCount(); ++i) walk(a->child(i));
    };
    walk(QAccessible::queryAccessibleInterface(W()));
    ASSERT_EQ(1u, editors.size());
    EXPECT_EQ("Ping Timeout", editors[0]->text(QAccessible::Name));
    EXPECT_EQ("6", editors[0]->text(QAccessible::Value));

    TList_Grid *grid = W()->StringGrid_Latest_Events;
    grid->verticalScrollBar()->setValue(1);
    const QRect cell = grid->visualRect(grid->model()->index(1, 9)).intersected(grid->viewport()->rect());
    ASSERT_FALSE(cell.isEmpty());
    EXPECT_EQ(QRect(grid->viewport()->mapTo(W(), cell.topLeft()), cell.size()),
              QRect(W()->Edit_Tmr->mapTo(W(), QPoint(0, 0)), W()->Edit_Tmr->size()));
}

TEST_F(Object_List, Editor_Keys_And_Store) {
    Fill(3);
    Open();
    Click(9, 2);
    QLineEdit *edit = W()->Edit_Tmr;
    ASSERT_TRUE(edit->isVisible());
    EXPECT_EQ(2, W()->Selected_Row);
    EXPECT_EQ("6", edit->text());
    TList_Grid *grid = W()->StringGrid_Latest_Events;
    const QRect cell = grid->visualRect(grid->model()->index(1, 9));
    EXPECT_EQ(QRect(grid->viewport()->mapTo(W(), cell.topLeft()), cell.size()),
              QRect(edit->mapTo(W(), QPoint(0, 0)), edit->size()));
    Screenshot(W(), "object_list_editor");

    QTest::keyClick(edit, Qt::Key_A);
    QTest::keyClick(edit, Qt::Key_Period);
    EXPECT_EQ("6", edit->text());
    // Deleting every digit stores nothing.
    Write_Objects([] { Object_Table[1].Ping_Countdown_Sec = 100; });
    QTest::keyClick(edit, Qt::Key_End);
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_EQ("", edit->text());
    EXPECT_EQ(6u, Object_Table[1].Ping_Timeout_Min);
    EXPECT_EQ(100u, Object_Table[1].Ping_Countdown_Sec);

    QTest::keyClicks(edit, "70");
    EXPECT_EQ(70u, Object_Table[1].Ping_Timeout_Min);
    EXPECT_EQ(4200u, Object_Table[1].Ping_Countdown_Sec);
    EXPECT_EQ(70u, File_Entry(1).Ping_Timeout_Min);
    EXPECT_EQ(6u, Object_Table[0].Ping_Timeout_Min);

    // Selecting another row's time-out enters the value already stored there: the record is
    // written again and its countdown runs on.
    Write_Objects([] {
        Object_Table[0].Ping_Countdown_Sec = 1234;
        std::strcpy(Object_Table[0].Zone, "777");
    });
    Click(9, 1);
    EXPECT_EQ("6", edit->text());
    EXPECT_EQ(1234u, Object_Table[0].Ping_Countdown_Sec);
    EXPECT_STREQ("777", File_Entry(0).Zone);

    // 0 switches the supervision off; the grid shows it once the editor loses the focus.
    Click(9, 2);
    EXPECT_EQ("70", edit->text());
    QTest::keyClick(edit, Qt::Key_End);
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClick(edit, Qt::Key_0);
    EXPECT_EQ(0u, Object_Table[1].Ping_Countdown_Sec);
    EXPECT_EQ("70 min", Cell(9, 2));
    Click(3, 1);
    EXPECT_FALSE(edit->isVisible());
    EXPECT_EQ("0 min", Cell(9, 2));
    for (int tick = 0; tick < 400; ++tick) Tick();
    EXPECT_EQ(0, Obj_Flags(Object_Table[1]));
    EXPECT_EQ(1234u - 400u, Object_Table[0].Ping_Countdown_Sec);
}

// The editor ends as an in-place editor does: Return, Tab and the focus going to another window
// keep the typed value; Escape puts back, and writes again, the value it opened with. Only the
// editor ends: the window stays.
TEST_F(Object_List, Editor_Ends_On_Return_Tab_Escape_And_Focus_Loss) {
    struct Case {
        const char *what;
        std::function<void(QLineEdit *)> end;
        uint32_t kept;
    };
    const Case cases[] = {
        {"Return", [](QLineEdit *e) { QTest::keyClick(e, Qt::Key_Return); }, 45},
        {"Enter", [](QLineEdit *e) { QTest::keyClick(e, Qt::Key_Enter, Qt::KeypadModifier); }, 45},
        {"Tab", [](QLineEdit *e) { QTest::keyClick(e, Qt::Key_Tab); }, 45},
        {"Escape", [](QLineEdit *e) { QTest::keyClick(e, Qt::Key_Escape); }, 6},
        {"another window", [](QLineEdit *) {
             Main_Form->activateWindow();
             EXPECT_TRUE(QTest::qWaitForWindowActive(Main_Form));
         }, 45},
    };
    Main_Form->show();
    Fill(3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Open();
        Click(9, 2);
        QLineEdit *edit = W()->Edit_Tmr;
        ASSERT_TRUE(edit->isVisible());
        edit->selectAll();
        QTest::keyClicks(edit, "45");
        ASSERT_EQ(45u, Object_Table[1].Ping_Timeout_Min);
        ASSERT_EQ(45u, File_Entry(1).Ping_Timeout_Min);

        c.end(edit);
        EXPECT_FALSE(edit->isVisible());
        EXPECT_TRUE(W()->isVisible()) << "the key ended the editor, not the window";
        EXPECT_EQ(c.kept, Object_Table[1].Ping_Timeout_Min);
        EXPECT_EQ(c.kept * 60, Object_Table[1].Ping_Countdown_Sec);
        // The file held the typed value: Escape wrote the old one again.
        EXPECT_EQ(c.kept, File_Entry(1).Ping_Timeout_Min);
        EXPECT_EQ(QString::number(c.kept) + " min", Cell(9, 2));
        Write_Objects([] { Object_Table[1] = Object("O1", 6); });
        ASSERT_TRUE(Object_Store.Write_Image().Ok());
    }
}

// Typing never changes a row the operator cannot see: the editor of a row scrolled out of view
// ends, and the keys that follow go to the grid.
TEST_F(Object_List, Editor_Ends_When_Its_Row_Scrolls_Out_Of_View) {
    Fill(300);
    Open();
    Click(9, 1);
    QLineEdit *edit = W()->Edit_Tmr;
    ASSERT_TRUE(edit->isVisible());
    QScrollBar *bar = W()->StringGrid_Latest_Events->verticalScrollBar();
    bar->setValue(bar->maximum());
    EXPECT_FALSE(edit->isVisible());
    QWidget *focus = QApplication::focusWidget();
    ASSERT_NE(nullptr, focus);
    EXPECT_NE(edit, focus);
    QTest::keyClicks(focus, "9");
    EXPECT_EQ(6u, Object_Table[0].Ping_Timeout_Min);
    EXPECT_EQ(6u, File_Entry(0).Ping_Timeout_Min);
}

TEST_F(Object_List, Editor_Number_Beyond_32_Bits_Shows_The_Conversion_Error_And_Stores_Nothing) {
    Fill(1);
    Open();
    Click(9, 1);
    W()->Edit_Tmr->selectAll();
    QTest::keyClicks(W()->Edit_Tmr, "2147483648");
    EXPECT_EQ("2147483648", W()->Edit_Tmr->text());
    ASSERT_EQ(1u, Boxes.size());
    EXPECT_EQ("'2147483648' is not a valid integer value", Boxes[0].Text);
    EXPECT_EQ(214748364u, Object_Table[0].Ping_Timeout_Min);
    // The largest time-out the editor takes: the countdown saturates instead of wrapping.
    QTest::keyClick(W()->Edit_Tmr, Qt::Key_Backspace);
    QTest::keyClick(W()->Edit_Tmr, Qt::Key_7);
    EXPECT_EQ(2147483647u, Object_Table[0].Ping_Timeout_Min);
    EXPECT_EQ(UINT32_MAX, Object_Table[0].Ping_Countdown_Sec);
}

TEST_F(Object_List, Editor_Text_That_Is_Not_Typed_Keeps_To_The_Digits_Only_Rule) {
    struct Case {
        const char *what;
        const char *inserted; // pasted or dropped over the whole text
        const char *shown;
        uint32_t stored;
        bool beep;
    };
    const Case cases[] = {
        {"a minus sign", "-5", "5", 5, true},
        {"letters, blanks and a sign among digits", " +1a2 ", "12", 12, true},
        {"hexadecimal", "$FF", "", 6, true},
        {"digits only", "45", "45", 45, false},
    };
    Fill(1);
    Open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Write_Objects([] { Object_Table[0].Ping_Timeout_Min = 6; });
        Click(9, 1);
        QLineEdit *edit = W()->Edit_Tmr;
        ASSERT_TRUE(edit->isVisible());
        edit->selectAll();
        const unsigned beeps = platform::Beep_Count();
        edit->insert(c.inserted);
        EXPECT_EQ(c.shown, edit->text());
        EXPECT_EQ(c.stored, Object_Table[0].Ping_Timeout_Min);
        EXPECT_EQ(c.stored, File_Entry(0).Ping_Timeout_Min);
        EXPECT_EQ(c.beep, platform::Beep_Count() != beeps);
        Click(3, 1);
    }
    EXPECT_TRUE(Boxes.empty());
}

TEST_F(Object_List, Deleting_Row_2_Of_3_Moves_Entry_2_Up_And_Rewrites_The_File) {
    Fill(3);
    Open();
    Box_Answer = platform::IDNO;
    Click(10, 2);
    ASSERT_EQ(1u, Boxes.size());
    EXPECT_EQ("Delete object  O1 ?", Boxes[0].Text);
    EXPECT_EQ("Ravex Korvel", Boxes[0].Title);
    EXPECT_EQ(platform::MB_YESNO | platform::MB_ICONQUESTION, Boxes[0].Flags);
    EXPECT_STREQ("O1", Object_Table[1].Account);

    Box_Answer = platform::IDYES;
    Click(10, 2); // the same cell again asks again
    ASSERT_EQ(2u, Boxes.size());
    EXPECT_STREQ("O2", Object_Table[1].Account);
    EXPECT_EQ(0, Object_Table[2].Rx_Time);
    EXPECT_EQ(0, std::memcmp(Object_Table, File_Bytes(Objects_File_Name).data(), Object_Table_Image_Size));
    EXPECT_EQ(3, Row_Count());
    EXPECT_EQ("O2", Cell(1, 2));
    EXPECT_EQ("Number of objects: 2", Status());
}

TEST_F(Object_List, Deleting_From_A_Full_Table_Frees_The_Last_Entry) {
    Fill(Object_Count);
    Open();
    EXPECT_EQ(10001, Row_Count());
    Box_Answer = platform::IDYES;
    W()->StringGrid_Latest_EventsSelectCell(10, 5000);
    EXPECT_EQ(0, Object_Table[9999].Rx_Time);
    EXPECT_STREQ("O9999", Object_Table[9998].Account);
    EXPECT_STREQ("O5000", Object_Table[4999].Account);
    EXPECT_EQ("Number of objects: 9999", Status());
    EXPECT_EQ(10000, Row_Count());
    EXPECT_EQ(0, File_Entry(9999).Rx_Time);
}

// The next frames find their accounts where the deletions left them, and a new account takes the
// first free entry, as a walk over the table from its start finds them.
TEST_F(Object_List, Frames_After_Deletions_Find_The_Entries_Where_They_Are_Now) {
    Fill(3);
    Open();
    Box_Answer = platform::IDYES;
    Click(10, 2); // O1 goes, O2 moves up
    EXPECT_EQ(1u, Frame("O2"));
    EXPECT_EQ(2u, Frame("NEW"));
    EXPECT_EQ(0u, Frame("O0"));
    Box_Answer = platform::IDOK;
    W()->Menu_Delete_Objects->trigger();
    ASSERT_EQ(0, Object_Table[0].Rx_Time);
    EXPECT_EQ(0u, Frame("AFTER"));
    EXPECT_EQ(1u, Frame("O2"));
}

TEST_F(Object_List, Delete_All_Cancel_Missing_File_And_Confirmed) {
    Fill(3);
    W()->Timer_Ping_Update.Set_Enabled(true);
    Open();
    Box_Answer = platform::IDCANCEL;
    W()->Menu_Delete_Objects->trigger();
    ASSERT_EQ(1u, Boxes.size());
    EXPECT_EQ("     Are you sure you want to delete all objects?", Boxes[0].Text);
    EXPECT_EQ("Delete all objects", Boxes[0].Title);
    EXPECT_EQ(platform::MB_OKCANCEL | platform::MB_ICONQUESTION, Boxes[0].Flags);
    EXPECT_STREQ("O2", Object_Table[2].Account);
    EXPECT_TRUE(W()->Timer_Ping_Update.Enabled());

    Box_Answer = platform::IDOK;
    fs::rename(Objects_File_Name, Objects_File_Name + ".away");
    W()->Menu_Delete_Objects->trigger();
    EXPECT_STREQ("O2", Object_Table[2].Account);
    EXPECT_TRUE(W()->Timer_Ping_Update.Enabled());
    EXPECT_FALSE(fs::exists(Objects_File_Name));
    fs::rename(Objects_File_Name + ".away", Objects_File_Name);

    W()->Menu_Delete_Objects->trigger();
    EXPECT_EQ(0, Object_Table[0].Rx_Time);
    EXPECT_EQ(std::vector<char>(880000, 0), File_Bytes(Objects_File_Name));
    EXPECT_EQ("Number of objects: 0", Status());
    EXPECT_EQ(2, Row_Count());
    EXPECT_EQ("", Cell(1, 1));
    EXPECT_TRUE(W()->Timer_Ping_Update.Enabled());
    EXPECT_TRUE(Output_Port->Run_Gate_Open());
}

TEST_F(Object_List, Sixth_Minute_Tick_Turns_The_Row_Red_And_Writes_Both_Flags) {
    Fill(2);
    Write_Objects([] { Object_Table[1].Account[0] = '\0'; }); // no account: never counted down
    Open();
    for (int tick = 1; tick < 360; ++tick) Tick();
    EXPECT_EQ(0, Obj_Flags(Object_Table[0]));
    TList_Grid *grid = W()->StringGrid_Latest_Events;
    EXPECT_NE(QColor(255, 0, 0), Fill_At(grid, 3, 1));
    Tick();
    EXPECT_EQ(Obj_Ping_Lost | Obj_Report_Pending, Obj_Flags(Object_Table[0]));
    // The report flag is on disk with the time-out: a restart still sends the report.
    EXPECT_EQ(Obj_Ping_Lost | Obj_Report_Pending, File_Entry(0).Flags);
    EXPECT_EQ(QColor(255, 0, 0), Fill_At(grid, 3, 1));
    EXPECT_EQ(360u, Object_Table[1].Ping_Countdown_Sec);
    EXPECT_EQ(0, Obj_Flags(Object_Table[1]));
    Screenshot(W(), "object_list_lost");
}

TEST_F(Object_List, While_The_Editor_Is_Shown_The_Timer_Leaves_The_Grid) {
    Fill(2);
    Open();
    Click(9, 2);
    ASSERT_TRUE(W()->Edit_Tmr->isVisible());
    Write_Objects([] {
        Object_Table[2] = Object("NEW", 6);
        Object_Table[0].Ping_Countdown_Sec = 1;
    });
    Object_Store.Note_Stored();
    Tick();
    EXPECT_EQ(Obj_Ping_Lost | Obj_Report_Pending, Obj_Flags(Object_Table[0]));
    EXPECT_EQ(3, Row_Count());
    EXPECT_TRUE(Object_Store.Stored());
    Click(3, 1); // the editor hides; the grid catches up
    EXPECT_EQ(4, Row_Count());
    EXPECT_EQ("NEW", Cell(1, 3));
    Tick();
    EXPECT_FALSE(Object_Store.Stored());
}

} // namespace
