"""The Event List and the Object List as the operator opens them from the main window's menu."""

import os
import socket
import struct
import subprocess
import time
import unittest

import korvel_gui as gui
from korvel_gui import click, find, find_all

EVENT = struct.Struct("<B7s7s17s5s3s4s4xq16sI4x")             # one korvel.dat slot, 80 bytes
OBJECT = struct.Struct("<q17s7s7s5s3s4s16s5xBB2xII4x")          # one latevn.dat entry, 88 bytes
RX_TIME = int(time.mktime((2024, 3, 2, 14, 3, 9, 0, 0, -1)))


def event(account, code, status, signal=255):
    return EVENT.pack(status, b"12", b"3", account, code, b"01", b"015", RX_TIME, b"10.0.0.7", signal)


def korvel_dat(events):
    slots = b"".join(events) + bytes(80 * (4096 - len(events)))
    return struct.pack("<I", len(events)) + slots


def latevn_dat(objects):
    return b"".join(objects) + bytes(88 * (10000 - len(objects)))


def obj(account, minutes, flags=0, signal=254):
    return OBJECT.pack(RX_TIME, account, b"12", b"3", b"1130", b"01", b"015", b"10.0.0.7", signal, flags,
                       minutes, minutes * 60)


class Lists_Test(gui.TestCase):
    def test_both_lists_open_from_the_menu_and_show_the_stores(self):
        k = self.start_korvel(files={
            "korvel.dat": korvel_dat([event(b"A1", b"1130", 7), event(b"A2", b"NULL", 3, 100),
                                      event(b"A3", b"3401", 3, 0)]),
            "latevn.dat": latevn_dat([obj(b"A1", 6), obj(b"A2", 70, flags=1), obj(b"A3", 6, signal=255)]),
        })
        main = k.frame("Ravex Korvel")
        local = time.strftime("%H:%M:%S %Y-%m-%d", time.localtime(RX_TIME))

        click(find(main, "menu item", "Events"))
        events = k.frame("Event List")
        # The title bar carries the caption alone, not the application's name behind it.
        self.assertTrue(k.window_id("Event List"))
        grid = find(events, "table")
        self.assertEqual(gui.table_headers(grid),
                         ["Time Received", "Receiver Number", "Line Number", "Account Number", "Qualifier + Event",
                          "Group / Partition", "Zone / User", "IP Address", "Signal Quality", "Status"])
        gui.wait_for(lambda: gui.table_size(grid)[0] == 3, "three rows in the Event List")
        self.assertEqual(gui.table_cells(grid), [
            ["   " + local, " 12", " 3", " A3", " 3   401", " 01", " 015", " 10.0.0.7", "0", "Pending"],
            ["   " + local, " 12", " 3", " A2", " PING", " 01", " 015", " 10.0.0.7", "100", "Not reportable"],
            ["   " + local, " 12", " 3", " A1", " 1   130", " 01", " 015", " 10.0.0.7", "", "Reported"],
        ])
        self.assertIn("Events received: 3", [a.name for a in find_all(events, "label")])
        menu = find(events, "menu bar")
        self.assertFalse(gui.has_state(find(menu, "menu item", "Export"), "enabled"))
        self.assertTrue(gui.has_state(find(menu, "menu item", "Clear Events"), "enabled"))
        k.screenshot("event_list", events)

        # Closed with its close box, it comes back from the menu. On X the title bar carries the
        # application's name after the caption.
        title = gui.wait_for(lambda: next((t for t in ("Event List", "Event List \u2014 Ravex Korvel") if k.shown(t)),
                                          None), "the Event List's X window")
        k.close_window(title)
        k.wait_closed(title)
        click(find(main, "menu item", "Events"))
        k.frame("Event List")

        click(find(main, "menu item", "    Object List"))
        objects = k.frame("Object List")
        grid = find(objects, "table")
        self.assertEqual(gui.table_headers(grid),
                         ["Time / Date", "Account Number", "Receiver Number", "Line Number", "Qualifier + Event",
                          "Group / Partition", "Zone / User", "IP Address", "Signal Quality", "Ping Timeout", ""])
        gui.wait_for(lambda: gui.table_size(grid)[0] == 3, "three rows in the Object List")
        local = time.strftime("%H:%M:%S   %Y-%m-%d", time.localtime(RX_TIME))
        self.assertEqual(gui.table_cells(grid), [
            [local, "A1", "12", "3", " 1   130", "01", "015", "10.0.0.7", " 254 %", "6 min", ""],
            [local, "A2", "12", "3", " 1   130", "01", "015", "10.0.0.7", " 254 %", "70 min", ""],
            [local, "A3", "12", "3", " 1   130", "01", "015", "10.0.0.7", "", "6 min", ""],
        ])
        self.assertIn("Number of objects: 3", [a.name for a in find_all(objects, "label")])
        find(find(objects, "menu bar"), "menu item", "Delete all objects")
        k.screenshot("object_list", objects)

        # The time-out editor that a click on a "Ping Timeout" cell opens is a control a screen
        # reader reaches, named by its column.
        k.click_at(*center(grid.queryTable().getAccessibleAt(1, 9)))
        editor = find(objects, "text", "Ping Timeout", showing=True)
        gui.wait_for(lambda: gui.text(editor) == "70", "the editor showing the second object's time-out")
        k.screenshot("object_list_editor", objects)
        k.screenshot("both_lists")
        self.assertEqual(k.terminate(), 0)


if __name__ == "__main__":
    unittest.main()


def center(acc):
    x, y, w, h = gui.extents(acc)
    return x + w // 2, y + h // 2


class Wipe_Pause_Test(gui.TestCase):
    def test_sigterm_while_clear_events_waits_for_the_output_thread_ends_cleanly(self):
        # A slow automation software keeps the output thread waiting for an answer most of the
        # time, so the wipe waits for it; the request to end comes within that wait.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        cfg = gui.default_cfg()
        struct.pack_into("<BBI", cfg, 48, 1, 1, port)     # automation output: TCP server on port
        struct.pack_into("<I", cfg, 90, 1)                # a heartbeat every second
        k = self.start_korvel(files={"korvel.cfg": bytes(cfg), "korvel.dat": korvel_dat([event(b"A1", b"1130", 7)])})
        build = os.path.dirname(os.path.dirname(k.exe))
        peer = subprocess.Popen([os.path.join(build, "tools", "automation-peer", "automation-peer"),
                                 "--connect", f"127.0.0.1:{port}", "--delay", "1900", "--quiet"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            dat = os.path.join(k.settings_dir, "korvel.dat")
            log = gui.wait_for(lambda: next((os.path.join(k.settings_dir, n) for n in os.listdir(k.settings_dir)
                                             if n.endswith(".log")), None), "the month's log file")
            gui.wait_for(lambda: "Connection with automation software established." in open(log, errors="replace").read(),
                         "the automation link", timeout=30)
            main = k.frame("Ravex Korvel")
            click(find(main, "menu item", "Events"))
            events = k.frame("Event List")
            # Pointer clicks: an accessible action would wait for the handler, and the handler waits
            # for the operator's answer and then for the output thread.
            k.click_at(*center(find(find(events, "menu bar"), "menu item", "Clear Events")))
            box = k.dialog("Clear Events")
            k.click_at(*center(find(box, "push button", "OK")))

            def wiped():
                with open(dat, "rb") as f:
                    return f.read() == bytes(327684)
            gui.wait_for(wiped, "korvel.dat wiped")
            self.assertEqual(k.terminate(), 0, k.output())
            self.assertEqual(os.path.getsize(dat), 327684)
            with open(dat, "rb") as f:
                self.assertEqual(f.read(), bytes(327684))
        finally:
            peer.kill()
            peer.wait()
