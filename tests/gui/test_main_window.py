"""The main window as the operator meets it: shown at the start, its pages, the tray in background mode."""

import glob
import os
import unittest

import korvel_gui as gui
from korvel_gui import find, find_all

# Byte offset of the "start in background mode" flag in korvel.cfg.
CFG_START_IN_BACKGROUND = 112


class Main_Window_Test(gui.TestCase):
    def test_starts_with_its_pages_and_ends_on_sigterm(self):
        k = self.start_korvel()
        frame = k.frame("Ravex Korvel")
        tabs = find(frame, "page tab list")
        self.assertEqual([t.name for t in find_all(tabs, "page tab")],
                         ["DC-09 Receiver", "Automation Software Interface"])
        self.assertTrue(os.path.getsize(k.screenshot("main_window", frame)) > 0)

        # The system's request to end takes the Exit path: no question, the close logged.
        self.assertEqual(k.terminate(), 0)
        logs = glob.glob(os.path.join(k.settings_dir, "korvel_*.log"))
        self.assertEqual(len(logs), 1)
        with open(logs[0], "rb") as f:
            self.assertTrue(f.read().endswith(b"  Program closed\r\n"))


class Tray_Test(gui.TestCase):
    def test_background_start_shows_the_tray_icon_and_its_click_brings_the_window(self):
        cfg = gui.default_cfg()
        cfg[CFG_START_IN_BACKGROUND] = 1
        k = self.start_korvel(files={"korvel.cfg": bytes(cfg)}, tray=True)

        icon = gui.wait_for(k.tray_icons, "the tray icon")[0]
        self.assertFalse(k.shown("Ravex Korvel"), "the main window is shown in background mode")
        k.screenshot("tray_background")

        k.click_at(icon.x + icon.width // 2, icon.y + icon.height // 2)
        gui.wait_for(k.shown, "the main window after a click on the tray icon")
        k.screenshot("tray_restored")
        self.assertEqual(k.terminate(), 0)


if __name__ == "__main__":
    unittest.main()
