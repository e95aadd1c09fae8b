"""The main window and the Event List under a real window manager (openbox), as on an operator's
desktop: a background start without a notification area leaves the window minimised in the task
bar, the menu brings a minimised list back to the front, and the menu bar's "Exit" ends the
program where there is no tray icon to carry it."""

import glob
import os
import unittest

import korvel_gui as gui
from korvel_gui import click, find, has_state

MAIN = "Ravex Korvel"
CFG_START_IN_BACKGROUND = 112  # byte offset of the "start in background mode" flag in korvel.cfg
NORMAL, ICONIC = 1, 3


def background_cfg():
    cfg = gui.default_cfg()
    cfg[CFG_START_IN_BACKGROUND] = 1
    return bytes(cfg)


def x_title(k, caption):
    # Qt may put the program's name after the caption in the X title.
    return gui.wait_for(lambda: next((t for t in (caption, caption + " \u2014 " + MAIN) if k.x_windows(t)), None),
                        f"the {caption}'s X window")


def event_list_title(k):
    return x_title(k, "Event List")


class Window_Manager_Test(gui.TestCase):
    def assert_iconic(self, k, wid, what):
        gui.wait_for(lambda: k.wm_state(wid) == (ICONIC, {"_NET_WM_STATE_HIDDEN"}), f"{what} minimised")
        self.assertFalse(k.shown(MAIN), f"{what}: minimised but still on the screen")

    def test_background_start_without_notification_area_is_minimised(self):
        k = self.start_korvel(files={"korvel.cfg": background_cfg()}, window_manager=True)
        wid = k.top_window(MAIN)
        self.assert_iconic(k, wid, "the main window after a background start")
        self.assertEqual(k.tray_icons(), [])
        k.screenshot("wm_background_start")

        # The task bar's restore (the window manager's activation) brings it back whole.
        k.desk.run(["xdotool", "windowactivate", "--sync", str(wid)])
        gui.wait_for(lambda: k.wm_state(wid)[0] == NORMAL and k.shown(MAIN), "the main window restored")
        self.assertEqual(k.frame(MAIN).name, MAIN)
        self.assertEqual(k.terminate(), 0)

    def test_window_waiting_in_the_tray_comes_back_minimised_when_the_tray_goes(self):
        k = self.start_korvel(files={"korvel.cfg": background_cfg()}, tray=True, window_manager=True)
        gui.wait_for(k.tray_icons, "the tray icon")
        self.assertFalse(k.shown(MAIN), "the main window is shown in background mode")

        k.stop_tray_host()
        wid = k.top_window(MAIN)
        self.assert_iconic(k, wid, "the main window after the notification area went away")
        k.desk.run(["xdotool", "windowactivate", "--sync", str(wid)])
        gui.wait_for(lambda: k.shown(MAIN), "the main window restored")
        # With the tray gone the menu bar carries "Exit".
        gui.wait_for(lambda: has_state(find(k.frame(MAIN), "menu item", "Exit"), "visible"), "Exit on the menu bar")
        self.assertEqual(k.terminate(), 0)

    def test_menu_brings_the_minimised_event_list_back_to_the_front(self):
        k = self.start_korvel(window_manager=True)
        main = k.frame(MAIN)
        click(find(main, "menu item", "Events"))
        k.frame("Event List")
        wid = k.window_id(event_list_title(k))
        gui.wait_for(lambda: k.wm_state(wid)[0] == NORMAL, "the Event List managed")
        placed = k.frame_rect(wid)

        k.desk.run(["xdotool", "windowminimize", "--sync", str(wid)])
        gui.wait_for(lambda: k.wm_state(wid)[0] == ICONIC, "the Event List minimised")

        click(find(main, "menu item", "Events"))
        gui.wait_for(lambda: k.wm_state(wid)[0] == NORMAL, "the Event List restored")
        self.assertNotIn("_NET_WM_STATE_HIDDEN", k.wm_state(wid)[1])
        gui.wait_for(lambda: any(w.wid == wid and w.mapped for w in k.x_windows()), "the Event List mapped")
        gui.wait_for(lambda: k.active_window() == wid, "the Event List active")
        # Where it was and as large (the window manager's restore animation ends there too).
        gui.wait_for(lambda: k.frame_rect(wid) == placed, "the Event List back at its place and size")
        k.screenshot("wm_event_list_restored")
        self.assertEqual(k.terminate(), 0)

    def test_first_and_later_openings_land_at_the_same_place(self):
        k = self.start_korvel(window_manager=True)
        main = k.frame(MAIN)
        # The hidden phrase, typed first, shows "Data Log".
        pane = gui.wait_for(lambda: next((a for a in gui.find_all(main, "text") if "Program started" in gui.text(a)),
                                         None), "the log pane")
        k.type_text(pane, "zap up")
        gui.wait_for(lambda: has_state(find(main, "menu item", "Data Log"), "visible"), "the Data Log menu item")

        for item, caption in (("    Object List", "Object List"), ("Events", "Event List"),
                              ("System Log", "System Log"), ("Data Log", "Data Log")):
            places = []
            for opening in ("first", "second", "third"):
                click(find(main, "menu item", item))
                k.frame(caption)
                title = x_title(k, caption)
                wid = k.window_id(title)
                gui.wait_for(lambda: k.wm_state(wid)[0] == NORMAL, f"the {caption} managed")
                # Settled: the window manager's frame is on and the program placed it.
                last = [None]

                def settled():
                    now = k.frame_rect(wid)
                    same, last[0] = now == last[0], now
                    return same and now[3] > k.x_windows(title)[0].height
                gui.wait_for(settled, f"the {caption} framed and placed", interval=0.3)
                places.append(last[0])
                if opening == "first":
                    k.screenshot("wm_first_opening_" + caption.replace(" ", "_"))
                k.close_window(title)
                k.wait_closed(title)
            self.assertEqual(places[0], places[1], f"{caption}: first and second openings (x, y, width, height)")
            self.assertEqual(places[1], places[2], f"{caption}: second and third openings")
        self.assertEqual(k.terminate(), 0)

    def test_menu_bar_exit_ends_the_program_without_notification_area(self):
        k = self.start_korvel(window_manager=True)
        main = k.frame(MAIN)
        exit_item = find(main, "menu item", "Exit")
        self.assertTrue(has_state(exit_item, "visible"))
        k.screenshot("wm_main_window_with_exit", main)
        click(exit_item)
        self.assertEqual(k.proc.wait(gui.TIMEOUT), 0)
        logs = glob.glob(os.path.join(k.settings_dir, "korvel_*.log"))
        self.assertEqual(len(logs), 1)
        with open(logs[0], "rb") as f:
            self.assertTrue(f.read().endswith(b"  Program closed\r\n"))


if __name__ == "__main__":
    unittest.main()
