// A refresh of a full Event List (4096 records) and of a full Object List (10,000 objects) on the
// main thread: the output thread waits in Synchronize while the Event List refreshes. Target:
// each well under 10 ms. Run under Qt's offscreen platform unless a display is given.
#include <QApplication>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/event_store.h"
#include "app/stores.h"
#include "platform/application.h"
#include "windows/event_list.h"
#include "windows/list_rules.h"
#include "windows/object_list.h"

namespace {

// Each record its own time and texts, as a full day of traffic gives them.
void Fill_Stores() {
    if (!Event_Store.Event_Block) Event_Store.Event_Block = std::make_unique<TEvent_Block>();
    std::memset(static_cast<void *>(Event_Store.Event_Block), 0, sizeof *Event_Store.Event_Block);
    const int64_t start = static_cast<int64_t>(time(nullptr)) - 86400;
    for (uint32_t i = 0; i < Event_Slot_Count; ++i) {
        TDC9_Event &e = Event_Store.Event_Block->Slots[i];
        std::snprintf(e.Receiver_Nr, sizeof e.Receiver_Nr, "%u", 1 + i % 3);
        std::snprintf(e.Line_Nr, sizeof e.Line_Nr, "%u", 1 + i % 2);
        std::snprintf(e.Account, sizeof e.Account, "%08X", 0x1000 + i);
        std::memcpy(e.Event_Code, i % 10 == 0 ? "NULL" : "1130", 5);
        std::memcpy(e.Group, "01", 3);
        std::snprintf(e.Zone, sizeof e.Zone, "%03u", i % 1000);
        std::snprintf(e.Ip_Text, sizeof e.Ip_Text, "10.0.%u.%u", i / 256 % 256, i % 256);
        e.Rx_Time = start + 20 * i;
        e.Signal_Level = i % 2 ? 255 : i % 100;
        e.Status = i % 3 ? 7 : 3;
    }
    Event_Store.Event_Block->Write_Index = 1234;
    for (uint32_t i = 0; i < Object_Count; ++i) {
        TDC9_Object &o = Object_Table[i];
        std::memset(&o, 0, sizeof o);
        o.Rx_Time = start + 8 * i;
        std::snprintf(o.Account, sizeof o.Account, "%08X", 0x1000 + i);
        std::memcpy(o.Receiver_Nr, "1", 2);
        std::memcpy(o.Line_Nr, "1", 2);
        std::memcpy(o.Event_Code, "1602", 5);
        std::memcpy(o.Group, "01", 3);
        std::memcpy(o.Zone, "000", 4);
        std::snprintf(o.Ip_Text, sizeof o.Ip_Text, "10.1.%u.%u", i / 256 % 256, i % 256);
        o.Signal_Level = static_cast<uint8_t>(i % 256);
        o.Flags = i % 7 == 0 ? Obj_Ping_Lost : 0;
        o.Ping_Timeout_Min = i % 2 ? 70 : 6;
        o.Ping_Countdown_Sec = o.Ping_Timeout_Min * 60;
    }
}

void BM_Event_Rows_Full_Ring(benchmark::State &state) {
    Fill_Stores();
    auto rows = std::make_unique<TEvent_Row[]>(Event_Slot_Count + 1);
    for (auto _ : state) benchmark::DoNotOptimize(Fill_Event_Rows(*Event_Store.Event_Block, rows.get()));
    state.SetItemsProcessed(state.iterations() * Event_Slot_Count);
}
BENCHMARK(BM_Event_Rows_Full_Ring)->Unit(benchmark::kMillisecond);

void BM_Object_Rows_Full_Table(benchmark::State &state) {
    Fill_Stores();
    auto rows = std::make_unique<TObject_Row[]>(Object_Count + 1);
    uint32_t objects, row_count;
    for (auto _ : state) Fill_Object_Rows(Object_Table, rows.get(), objects, row_count);
    state.SetItemsProcessed(state.iterations() * Object_Count);
}
BENCHMARK(BM_Object_Rows_Full_Table)->Unit(benchmark::kMillisecond);

// Refresh_Log_Grid as the output thread has it run: the texts, the model, the column sizing.
// With paint: the grid's visible rows drawn as well, which the main thread does right after.
void BM_Event_List_Refresh(benchmark::State &state) {
    Fill_Stores();
    TForm_Events form;
    form.show();
    QApplication::processEvents();
    const bool paint = state.range(0) != 0;
    for (auto _ : state) {
        form.Refresh_Log_Grid->trigger();
        if (paint) form.StringGrid_Events->viewport()->repaint();
    }
    state.SetLabel(paint ? "with paint" : "refresh");
    if (form.Model->Row_Count() != Event_Slot_Count + 1) state.SkipWithError("not a full list");
}
BENCHMARK(BM_Event_List_Refresh)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Object_List_Refresh(benchmark::State &state) {
    Fill_Stores();
    TForm_Latest_Events form;
    form.Timer_Ping_Update.Set_Enabled(false);
    form.show();
    QApplication::processEvents();
    const bool paint = state.range(0) != 0;
    for (auto _ : state) {
        form.Refresh_ID_List_Grid->trigger();
        if (paint) form.StringGrid_Latest_Events->viewport()->repaint();
    }
    state.SetLabel(paint ? "with paint" : "refresh");
    if (form.Model->Row_Count() != Object_Count + 1) state.SkipWithError("not a full list");
}
BENCHMARK(BM_Object_List_Refresh)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One second of ping supervision over a full table (no entry runs out).
void BM_Ping_Supervision_Pass(benchmark::State &state) {
    Fill_Stores();
    for (auto _ : state) {
        for (uint32_t i = 0; i < Object_Count; ++i) Object_Table[i].Ping_Countdown_Sec = 1000;
        benchmark::DoNotOptimize(Ping_Supervision_Pass(Object_Table, Object_Count, [](uint32_t) {}));
    }
}
BENCHMARK(BM_Ping_Supervision_Pass)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    // As the program does: local-time conversions without a zone file check each time.
    setenv("TZ", ":/etc/localtime", 0);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    platform::TApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
