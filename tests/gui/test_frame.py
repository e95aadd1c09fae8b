"""The main window's frame as the operator meets it: closing it sends it to the tray (or, on a
desktop without a notification area, minimises it), it comes back, and its menu opens the
System Log, About and, after the hidden phrase, Data Log windows."""

import glob
import os
import unittest

import korvel_gui as gui
from korvel_gui import click, find, find_all, has_state, text

MAIN = "Ravex Korvel"
VERSION_LINE = "Ravex Korvel 1.07 (64-bit)"


def log_pane(main):
    """The main window's log: the text area showing the start-up banner."""
    return gui.wait_for(lambda: next((a for a in find_all(main, "text") if "Program started" in text(a)), None),
                        "the log pane")


def open_from_menu(k, item, caption):
    click(find(k.frame(MAIN), "menu item", item))
    return k.frame(caption)


class Window_Manager_Stand_In:
    """What a window manager does with a minimise request, and with the task bar's restore.

    The test desktop has no window manager: the program's request to minimise its window
    (WM_CHANGE_STATE to the root window) is watched here, and restoring maps the window and
    marks it normal again, as a window manager does on a click in the task bar.
    """

    def __init__(self, display_name):
        from Xlib import X, display
        self.X = X
        self.d = display.Display(display_name)
        self.root = self.d.screen().root
        self.root.change_attributes(event_mask=X.StructureNotifyMask | X.SubstructureNotifyMask)
        self.d.sync()
        self.change_state = self.d.intern_atom("WM_CHANGE_STATE")
        self.wm_state = self.d.intern_atom("WM_STATE")
        self.iconic_requests = set()

    def poll(self):
        while self.d.pending_events():
            ev = self.d.next_event()
            if ev.type == self.X.ClientMessage and ev.client_type == self.change_state and ev.data[1][0] == 3:
                self.iconic_requests.add(ev.window.id)

    def minimise_requested(self, wid):
        self.poll()
        return wid in self.iconic_requests

    def iconify(self, wid):
        win = self.d.create_resource_object("window", wid)
        win.change_property(self.wm_state, self.wm_state, 32, [3, 0])
        win.unmap()
        self.d.sync()

    def restore(self, wid):
        win = self.d.create_resource_object("window", wid)
        win.map()
        win.change_property(self.wm_state, self.wm_state, 32, [1, 0])
        self.d.sync()


class Frame_With_Tray_Test(gui.TestCase):
    def test_close_goes_to_the_tray_click_restores_menu_opens_windows_exit_ends(self):
        k = self.start_korvel(tray=True)
        main = k.frame(MAIN)
        k.screenshot("frame_main_window", main)

        # The close box: the window goes to the tray, the program goes on.
        k.close_window(MAIN)
        k.wait_closed(MAIN)
        icon = k.settled_tray_icon()
        self.assertTrue(k.running())
        k.screenshot("frame_in_tray")

        # A click on the icon brings the window back; the icon goes.
        k.click_at(icon.x + icon.width // 2, icon.y + icon.height // 2)
        gui.wait_for(k.shown, "the main window after a click on the tray icon")
        gui.wait_for(lambda: not k.tray_icons(), "the tray icon to go")

        # The hidden phrase typed into the log pane shows "Data Log".
        data_item = find(k.frame(MAIN), "menu item", "Data Log")
        self.assertFalse(has_state(data_item, "visible"))
        k.type_text(log_pane(k.frame(MAIN)), "zap up")
        gui.wait_for(lambda: has_state(data_item, "visible"), "the Data Log menu item")
        data_log = open_from_menu(k, "Data Log", "Data Log")
        self.assertEqual([m.name for m in find_all(data_log, "menu item")], ["Save", "Clear"])
        k.screenshot("frame_data_log", data_log)

        log = open_from_menu(k, "System Log", "System Log")
        memo = find(log, "text")
        gui.wait_for(lambda: "Program started" in text(memo), "the month's log in the System Log")
        self.assertEqual([m.name for m in find_all(log, "menu item")], ["Clear"])
        k.screenshot("frame_system_log", log)

        about = open_from_menu(k, "About", "About")
        info = gui.wait_for(lambda: next((a for a in find_all(about, "text") if text(a) == VERSION_LINE), None),
                            "the version line")
        self.assertIsNotNone(info)
        find(about, "label", "https://www.ravex.example/korvel/")
        k.screenshot("frame_about", about)

        # Closing again hides System Log and About; the Data Log stays open.
        k.close_window(MAIN)
        k.wait_closed(MAIN)
        # (Qt puts the program's name after these captions in their X titles: look at them through
        # the accessibility interface, which names them by their captions.)
        gui.wait_for(lambda: not has_state(log, "showing"), "the System Log to be hidden")
        gui.wait_for(lambda: not has_state(about, "showing"), "the About window to be hidden")
        self.assertTrue(has_state(data_log, "showing"))

        # "Exit" on the icon's menu ends the program, the close logged last.
        icon = k.settled_tray_icon()
        k.click_at(icon.x + icon.width // 2, icon.y + icon.height // 2, button=3)
        # Qt does not publish the tray's menu on the accessibility bus: the keys pick its last item.
        gui.wait_for(lambda: any(w.popup and w.mapped for w in k.x_windows()), "the tray menu")
        k.desk.run(["xdotool", "key", "--delay", "50", "Up", "Return"])
        self.assertEqual(k.proc.wait(gui.TIMEOUT), 0)
        logs = glob.glob(os.path.join(k.settings_dir, "korvel_*.log"))
        with open(logs[0], "rb") as f:
            self.assertTrue(f.read().endswith(b"  Program closed\r\n"))


class Frame_Without_Notification_Area_Test(gui.TestCase):
    def test_close_minimises_and_the_window_comes_back(self):
        k = self.start_korvel()
        wm = Window_Manager_Stand_In(k.desk.display)
        k.frame(MAIN)
        wid = k.window_id(MAIN)

        k.close_window(MAIN)
        # Minimised, not hidden: the desktop is asked to iconify it, it stays mapped until then.
        gui.wait_for(lambda: wm.minimise_requested(wid), "the request to minimise the main window")
        self.assertTrue(k.shown(MAIN), "the main window was hidden with no icon to bring it back")
        self.assertEqual(k.tray_icons(), [])
        self.assertTrue(k.running())

        wm.iconify(wid)
        k.wait_closed(MAIN)
        wm.restore(wid)
        gui.wait_for(k.shown, "the main window after the restore")
        main = k.frame(MAIN)
        k.screenshot("frame_no_tray_restored", main)
        log = open_from_menu(k, "System Log", "System Log")
        gui.wait_for(lambda: "Program started" in text(find(log, "text")), "the System Log's lines")

        # Without the tray there is no "Exit": the system's request ends it the same way.
        self.assertEqual(k.terminate(), 0)


if __name__ == "__main__":
    unittest.main()
