"""The main window as the operator meets it: shown at the start, its pages, the tray in background mode."""

import glob
import os
import subprocess
import unittest

import korvel_gui as gui
from korvel_gui import find, find_all

# Byte offset of the "start in background mode" flag in korvel.cfg.
CFG_START_IN_BACKGROUND = 112
ICONS = os.path.join(gui.REPO, "app", "icons")
SHIELD_BLUE, BELL_YELLOW = (0x1c, 0x3f, 0x7a), (0xf2, 0xc2, 0x30)  # the two main colours of app/korvel.svg


def png_argb(path):
    """A PNG's pixels as (a, r, g, b) tuples, row by row."""
    raw = subprocess.run(["convert", path, "-depth", "8", "rgba:-"], capture_output=True, check=True).stdout
    return [(raw[i + 3], raw[i], raw[i + 1], raw[i + 2]) for i in range(0, len(raw), 4)]


def net_wm_icons(display_name, wid):
    """The pictures of a window's _NET_WM_ICON: {(width, height): [(a, r, g, b), ...]}."""
    from Xlib import X
    d = gui._x(display_name)
    p = d.create_resource_object("window", wid).get_full_property(d.intern_atom("_NET_WM_ICON"), X.AnyPropertyType)
    values, icons, i = (list(p.value) if p is not None else []), {}, 0
    while i + 2 <= len(values):
        w, h = values[i], values[i + 1]
        pixels = values[i + 2:i + 2 + w * h]
        icons[(w, h)] = [((v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255) for v in pixels]
        i += 2 + w * h
    return icons


def share_near(pixels, colour, tolerance=40):
    """The share of the pixels within tolerance of the colour on each channel."""
    near = sum(1 for p in pixels if all(abs(a - b) <= tolerance for a, b in zip(p, colour)))
    return near / max(1, len(pixels))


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


class Icon_Test(gui.TestCase):
    def test_the_window_and_the_tray_show_the_programs_icon(self):
        k = self.start_korvel(tray=True)
        k.frame("Ravex Korvel")
        icons = gui.wait_for(lambda: net_wm_icons(k.desk.display, k.window_id()), "the main window's _NET_WM_ICON")
        self.assertIn((32, 32), icons)
        own = png_argb(os.path.join(ICONS, "korvel-32.png"))
        shown = icons[(32, 32)]
        self.assertEqual(len(shown), len(own))
        worst = max(max(abs(a - b) for a, b in zip(p, q)) for p, q in zip(shown, own))
        self.assertLessEqual(worst, 2, "the window's icon is not the program's picture")

        # In the tray: the picture drawn in the icon's window is the shield with its bell.
        k.close_window()
        icon = k.settled_tray_icon()
        k.wait_closed("Ravex Korvel")

        def drawn():
            raw = k.desk.run_bytes(["import", "-display", k.desk.display, "-window", "root", "-crop",
                                    f"{icon.width}x{icon.height}+{icon.x}+{icon.y}", "-depth", "8", "rgb:-"])
            return [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)]
        gui.wait_for(lambda: share_near(drawn(), SHIELD_BLUE) > 0.15 and share_near(drawn(), BELL_YELLOW) > 0.05,
                     "the program's picture in the tray")
        k.screenshot("tray_icon")
        self.assertEqual(k.terminate(), 0)


class Tray_Test(gui.TestCase):
    def test_background_start_shows_the_tray_icon_and_its_click_brings_the_window(self):
        cfg = gui.default_cfg()
        cfg[CFG_START_IN_BACKGROUND] = 1
        k = self.start_korvel(files={"korvel.cfg": bytes(cfg)}, tray=True)

        icon = k.settled_tray_icon()
        self.assertFalse(k.shown("Ravex Korvel"), "the main window is shown in background mode")
        k.screenshot("tray_background")

        k.click_at(icon.x + icon.width // 2, icon.y + icon.height // 2)
        gui.wait_for(k.shown, "the main window after a click on the tray icon")
        k.screenshot("tray_restored")
        self.assertEqual(k.terminate(), 0)


if __name__ == "__main__":
    unittest.main()
