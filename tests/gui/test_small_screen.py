"""Every window on a small screen at a high resolution (1024 x 768, Xft.dpi 144) under a window
manager (openbox): each opens inside the screen, its title bar included; a list wider than the
screen scrolls its columns."""

import unittest

import korvel_gui as gui
from korvel_gui import click, find, find_all, has_state, text

gui.configure_desktop(screen="1024x768x24", dpi=144)

MAIN = "Ravex Korvel"


class Small_Screen_Test(gui.TestCase):
    def assert_inside_screen(self, k, caption):
        width, height = k.screen_size()
        titles = (caption, caption + " \u2014 " + MAIN)
        wid = gui.wait_for(lambda: next((w.wid for t in titles for w in k.x_windows(t) if w.mapped), None),
                           f"the X window of {caption!r}")
        gui.wait_for(lambda: k.wm_state(wid)[0] == 1, f"{caption!r} managed")

        def inside():
            x, y, w, h = k.frame_rect(wid)
            return x >= 0 and y >= 0 and x + w <= width and y + h <= height and h > 30
        try:
            gui.wait_for(inside, f"{caption!r} inside the screen, title bar included")
        finally:
            k.screenshot("small_screen_" + caption.replace(" ", "_"))

    def test_main_window_opens_inside_the_screen(self):
        k = self.start_korvel(window_manager=True)
        main = k.frame(MAIN)
        self.assert_inside_screen(k, MAIN)
        click(find(find(main, "page tab list"), "page tab", "Automation Software Interface"))
        find(main, "push button", "Settings", showing=True)
        k.screenshot("small_screen_automation_page")

    def test_every_other_window_opens_inside_the_screen(self):
        k = self.start_korvel(window_manager=True)
        main = k.frame(MAIN)
        # The lists stay on top of the others: these come first, to be seen in their shots.
        for item, caption in (("System Log", "System Log"), ("About", "About")):
            click(find(main, "menu item", item))
            k.frame(caption)
            self.assert_inside_screen(k, caption)
        log_pane = gui.wait_for(lambda: next((a for a in find_all(main, "text") if "Program started" in text(a)),
                                             None), "the log pane")
        k.type_text(log_pane, "zap up")
        data_item = find(main, "menu item", "Data Log")
        gui.wait_for(lambda: has_state(data_item, "visible"), "the Data Log menu item")
        click(data_item)
        k.frame("Data Log")
        self.assert_inside_screen(k, "Data Log")
        for item, caption in (("Events", "Event List"), ("    Object List", "Object List")):
            click(find(main, "menu item", item))
            window = k.frame(caption)
            self.assert_inside_screen(k, caption)
            if caption == "Event List":
                # Wider than the screen: made as wide as the screen, its columns scroll.
                self.assertEqual(gui.table_headers(find(window, "table"))[-1], "Status")
        click(find(find(main, "page tab list"), "page tab", "Automation Software Interface"))
        click(find(main, "push button", "Settings", showing=True))
        k.frame("Serial Port Settings")
        self.assert_inside_screen(k, "Serial Port Settings")
        self.assertEqual(k.terminate(), 0)


    def test_an_absent_configured_port_is_shown_whole_and_greyed(self):
        from test_settings_pages import absent_port_cfg, check_absent_port_box
        k = self.start_korvel(window_manager=True, files={"korvel.cfg": absent_port_cfg()})
        check_absent_port_box(self, k, "small_screen_absent_port_144dpi")
        click(find(k.frame(MAIN), "push button", "Settings", showing=True))
        k.frame("Serial Port Settings")
        k.screenshot("small_screen_serial_port_settings")
        self.assertEqual(k.terminate(), 0)

if __name__ == "__main__":
    unittest.main()
