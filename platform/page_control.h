// A page control whose tab captions are drawn by the program (owner-drawn tabs). The control
// draws each tab's frame; OnDrawTab writes the caption into the tab's rectangle. Tabs are sized
// for their caption in bold, so a caption drawn bold is never clipped.
#pragma once
#include <QTabBar>
#include <QTabWidget>
#include <functional>

class QPainter;

namespace platform {

using TDraw_Tab_Event = std::function<void(QPainter &Canvas, int Tab_Index, const QRect &Rect, bool Active)>;

class TOwner_Draw_Tab_Bar : public QTabBar {
public:
    explicit TOwner_Draw_Tab_Bar(QWidget *parent = nullptr) : QTabBar(parent) {}
    TDraw_Tab_Event OnDrawTab;
    // The room a tab asks for.
    QSize Tab_Size(int index) const { return tabSizeHint(index); }

protected:
    void paintEvent(QPaintEvent *event) override;
    QSize tabSizeHint(int index) const override;
};

class TPage_Control : public QTabWidget {
public:
    explicit TPage_Control(QWidget *parent = nullptr);
    TOwner_Draw_Tab_Bar *Tab_Bar() const { return bar_; }
    void Set_On_Draw_Tab(TDraw_Tab_Event handler) { bar_->OnDrawTab = std::move(handler); }

private:
    TOwner_Draw_Tab_Bar *bar_;
};

} // namespace platform
