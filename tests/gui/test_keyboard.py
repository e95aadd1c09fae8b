"""The windows from the keyboard, under a real window manager (openbox), with the keys an operator
presses: F10 or a lone Alt reaches the menu bar, Escape closes the tool windows, Return presses
the focused button, and the Object List's time-out editor ends on Return or Escape. And the tray
icon that comes with a notification area started after the program brings the window back."""

import os
import struct
import time
import unittest

import korvel_gui as gui
from korvel_gui import click, find, find_all, has_state, text
from test_lists import latevn_dat, obj, OBJECT

MAIN = "Ravex Korvel"
NORMAL, ICONIC = 1, 3


def x_title(k, caption):
    # Qt may put the program's name after the caption in the X title.
    return gui.wait_for(lambda: next((t for t in (caption, caption + " \u2014 " + MAIN) if k.shown(t)), None),
                        f"the {caption}'s X window")


def activate(k, caption):
    """Makes a window the active one, as a click on its title bar does; returns its X window."""
    wid = k.window_id(x_title(k, caption))
    k.desk.run(["xdotool", "windowactivate", "--sync", str(wid)])
    gui.wait_for(lambda: k.active_window() == wid, f"the {caption} active")
    return wid


def keys(k, *names):
    k.desk.run(["xdotool", "key", "--delay", "60"] + list(names))


def center(acc):
    x, y, w, h = gui.extents(acc)
    return x + w // 2, y + h // 2


def painted(k, wid):
    """Whether the window shows something other than black (it is drawn, not only mapped)."""
    x, y, w, h = k.frame_rect(wid)
    mean = k.desk.run(["import", "-display", k.desk.display, "-window", "root", "-crop", f"{w}x{h}+{x}+{y}",
                       "-format", "%[fx:mean]", "info:"])
    return float(mean or 0) > 0.2


def allowed_actions(k, wid):
    """The window manager's _NET_WM_ALLOWED_ACTIONS of a window, as names."""
    d = gui._x(k.desk.display)
    win = d.create_resource_object("window", wid)
    prop = win.get_full_property(d.intern_atom("_NET_WM_ALLOWED_ACTIONS"), 0)
    return {d.get_atom_name(a) for a in (prop.value if prop else [])}


MWM_FUNC_MINIMIZE, MWM_FUNC_MAXIMIZE, MWM_FUNC_CLOSE = 0x08, 0x10, 0x20
MWM_DECOR_MENU, MWM_DECOR_MINIMIZE, MWM_DECOR_MAXIMIZE = 0x10, 0x20, 0x40


def motif_hints(k, wid):
    """The window's _MOTIF_WM_HINTS: (flags, functions, decorations, input mode, status)."""
    d = gui._x(k.desk.display)
    atom = d.intern_atom("_MOTIF_WM_HINTS")
    prop = d.create_resource_object("window", wid).get_full_property(atom, 0)
    return tuple(prop.value) if prop else (0, 0, 0, 0, 0)


class Keyboard_Test(gui.TestCase):
    def test_f10_or_alt_reaches_the_menu_bar_and_return_opens_the_item(self):
        k = self.start_korvel(window_manager=True)
        main = k.frame(MAIN)
        activate(k, MAIN)
        events = find(main, "menu item", "Events")

        keys(k, "F10")
        gui.wait_for(lambda: has_state(events, "focused"), "the first menu item highlighted after F10")
        k.screenshot("keyboard_menu_bar_after_f10", main)
        keys(k, "Escape")
        gui.wait_for(lambda: not has_state(events, "focused"), "the menu bar left on Escape")
        self.assertTrue(k.shown(MAIN), "Escape on the menu bar leaves the main window where it is")

        # A lone Alt does the same; the arrows move along the bar.
        keys(k, "alt")
        gui.wait_for(lambda: has_state(events, "focused"), "the first menu item highlighted after Alt")
        keys(k, "Right")
        gui.wait_for(lambda: has_state(find(main, "menu item", "System Log"), "focused"), "System Log highlighted")
        keys(k, "Left", "Escape")

        keys(k, "F10", "Return")
        k.frame("Event List")
        self.assertEqual(k.terminate(), 0)

    def test_escape_closes_every_tool_window_and_return_presses_ok(self):
        k = self.start_korvel(window_manager=True)
        main = k.frame(MAIN)
        pane = gui.wait_for(lambda: next((a for a in find_all(main, "text") if "Program started" in text(a)), None),
                            "the log pane")
        k.type_text(pane, "zap up")
        gui.wait_for(lambda: has_state(find(main, "menu item", "Data Log"), "visible"), "the Data Log menu item")

        def open_serial_port_settings():
            click(find(find(main, "page tab list"), "page tab", "Automation Software Interface"))
            click(find(main, "push button", "Settings", showing=True))

        openers = [(caption, lambda item=item: click(find(main, "menu item", item)))
                   for item, caption in (("Events", "Event List"), ("    Object List", "Object List"),
                                         ("System Log", "System Log"), ("Data Log", "Data Log"), ("About", "About"))]
        openers.append(("Serial Port Settings", open_serial_port_settings))
        for caption, open_it in openers:
            with self.subTest(caption):
                open_it()
                k.frame(caption)
                title = x_title(k, caption)
                activate(k, caption)
                keys(k, "Escape")
                k.wait_closed(title)

        # Serial Port Settings: its border offers closing only, and Return on the focused OK closes it.
        open_serial_port_settings()
        com = k.frame("Serial Port Settings")
        title = x_title(k, "Serial Port Settings")
        wid = activate(k, "Serial Port Settings")
        # The program asks for a border with the title, the system menu and closing only; openbox
        # gives every dialog its minimise button whatever it is asked, but no maximising.
        flags, functions, decorations = motif_hints(k, wid)[:3]
        self.assertEqual(functions & (MWM_FUNC_MINIMIZE | MWM_FUNC_MAXIMIZE), 0)
        self.assertEqual(decorations & (MWM_DECOR_MINIMIZE | MWM_DECOR_MAXIMIZE), 0)
        self.assertTrue(decorations & MWM_DECOR_MENU and functions & MWM_FUNC_CLOSE)
        actions = allowed_actions(k, wid)
        self.assertIn("_NET_WM_ACTION_CLOSE", actions)
        for action in ("_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"):
            self.assertNotIn(action, actions)
        k.screenshot("keyboard_serial_port_settings", com)
        ok = find(com, "push button", "OK")
        ok.queryComponent().grabFocus()
        gui.wait_for(lambda: has_state(ok, "focused"), "the focus on OK")
        keys(k, "Return")
        k.wait_closed(title)
        self.assertEqual(k.terminate(), 0)

    def test_ping_timeout_editor_ends_on_return_and_escape_puts_its_value_back(self):
        k = self.start_korvel(window_manager=True, files={
            "latevn.dat": latevn_dat([obj(b"A1", 6), obj(b"A2", 70), obj(b"A3", 6)])})
        main = k.frame(MAIN)
        click(find(main, "menu item", "    Object List"))
        objects = k.frame("Object List")
        grid = find(objects, "table")
        gui.wait_for(lambda: gui.table_size(grid)[0] == 3, "three rows in the Object List")
        activate(k, "Object List")
        latevn = os.path.join(k.settings_dir, "latevn.dat")

        def stored_minutes():
            with open(latevn, "rb") as f:
                f.seek(OBJECT.size)
                return OBJECT.unpack(f.read(OBJECT.size))[10]

        k.click_at(*center(grid.queryTable().getAccessibleAt(1, 9)))
        editor = find(objects, "text", "Ping Timeout", showing=True)
        gui.wait_for(lambda: text(editor) == "70", "the editor showing 70")
        keys(k, "End", "BackSpace", "BackSpace", "4", "5", "Return")
        gui.wait_for(lambda: not has_state(editor, "showing"), "the editor ended by Return")
        gui.wait_for(lambda: gui.table_cells(grid)[1][9] == "45 min", "45 min in the grid")
        self.assertEqual(stored_minutes(), 45)
        self.assertTrue(k.shown(x_title(k, "Object List")), "Return ended the editor, not the window")

        k.click_at(*center(grid.queryTable().getAccessibleAt(1, 9)))
        editor = find(objects, "text", "Ping Timeout", showing=True)
        gui.wait_for(lambda: text(editor) == "45", "the editor showing 45")
        keys(k, "End", "9")
        gui.wait_for(lambda: stored_minutes() == 459, "459 stored while typing")
        keys(k, "Escape")
        gui.wait_for(lambda: not has_state(editor, "showing"), "the editor ended by Escape")
        gui.wait_for(lambda: stored_minutes() == 45, "the value it opened with written again")
        gui.wait_for(lambda: gui.table_cells(grid)[1][9] == "45 min", "45 min in the grid again")
        self.assertTrue(k.shown(x_title(k, "Object List")), "Escape ended the editor, not the window")
        k.screenshot("keyboard_object_list_after_escape", objects)
        self.assertEqual(k.terminate(), 0)


class Late_Tray_Test(gui.TestCase):
    def test_a_tray_started_later_brings_back_a_window_that_was_minimised_once(self):
        k = self.start_korvel(window_manager=True)
        k.frame(MAIN)
        wid = k.window_id(MAIN)
        # Without a notification area closing minimises the window; the task bar brings it back.
        k.close_window()
        gui.wait_for(lambda: k.wm_state(wid)[0] == ICONIC, "the main window minimised by its close")
        k.desk.run(["xdotool", "windowactivate", "--sync", str(wid)])
        gui.wait_for(lambda: k.wm_state(wid)[0] == NORMAL and k.shown(MAIN), "the main window restored")

        # A notification area appears; the pointer rests where the icon will come.
        k.start_tray_host()
        time.sleep(1)
        gui._send_delete(k.desk.display, wid)
        icon = k.settled_tray_icon()
        self.assertFalse(k.shown(MAIN), "the window went to the tray")
        x, y = icon.x + icon.width // 2, icon.y + icon.height // 2

        # The tray menu on the first right click, the pointer already on the icon.
        k.desk.run(["xdotool", "mousemove", str(x), str(y)])
        time.sleep(0.5)
        k.desk.run(["xdotool", "click", "3"])

        def menu_shown():
            return any(w.popup and w.mapped and w.width > icon.width for w in k.x_windows())
        gui.wait_for(menu_shown, "the tray menu after the first right click", timeout=5)
        time.sleep(0.5)
        self.assertTrue(menu_shown(), "the tray menu stays open after the button's release")
        k.screenshot("late_tray_menu")
        keys(k, "Escape")
        gui.wait_for(lambda: not menu_shown(), "the tray menu closed")

        k.desk.run(["xdotool", "click", "1"])
        gui.wait_for(lambda: k.shown(MAIN), "the main window back")
        gui.wait_for(lambda: k.wm_state(wid) == (NORMAL, set()), "the main window normal, not minimised")
        gui.wait_for(lambda: k.active_window() == wid, "the main window active")
        self.assertEqual(k.tray_icons(), [])
        gui.wait_for(lambda: painted(k, wid), "the main window drawn")
        k.screenshot("late_tray_restored")
        self.assertEqual(k.terminate(), 0)

    def test_background_start_then_a_tray_brings_the_window_back_normal(self):
        from test_window_manager import background_cfg
        k = self.start_korvel(window_manager=True, files={"korvel.cfg": background_cfg()})
        wid = k.top_window(MAIN)
        gui.wait_for(lambda: k.wm_state(wid)[0] == ICONIC, "the background start minimised")
        k.desk.run(["xdotool", "windowactivate", "--sync", str(wid)])
        gui.wait_for(lambda: k.wm_state(wid)[0] == NORMAL and k.shown(MAIN), "the main window restored")
        k.start_tray_host()
        time.sleep(1)
        gui._send_delete(k.desk.display, wid)
        icon = k.settled_tray_icon()
        k.click_at(icon.x + icon.width // 2, icon.y + icon.height // 2)
        gui.wait_for(lambda: k.shown(MAIN), "the main window back")
        gui.wait_for(lambda: k.wm_state(wid) == (NORMAL, set()), "the main window normal, not minimised")
        gui.wait_for(lambda: painted(k, wid), "the main window drawn")
        self.assertEqual(k.terminate(), 0)


if __name__ == "__main__":
    unittest.main()
