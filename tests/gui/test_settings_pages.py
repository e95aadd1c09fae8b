"""The settings pages as the operator uses them: the receiver opened on a port typed into its page
answers a transmitter there, and Save writes the new settings into korvel.cfg."""

import os
import socket
import struct
import subprocess
import unittest

import korvel_gui as gui
from korvel_gui import click, find, has_state, set_text, text

# Offsets in korvel.cfg.
CFG_DC9_PORT_ENABLE = 0
CFG_DC9_PORT = 1
CFG_MON_PORT = 50


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def dc09_send(port):
    """One ADM-CID frame to the receiver; True when it was answered as a plain receiver answers."""
    tool = os.path.join(os.path.dirname(gui.exe_path()), "..", "tools", "dc09-send", "dc09-send")
    r = subprocess.run([tool, "--port", str(port), "--timeout", "2000", "--quiet"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    return r.returncode == 0


class Settings_Pages_Test(gui.TestCase):
    def test_open_receiver_on_the_typed_port_then_save(self):
        cfg = gui.default_cfg()
        cfg[CFG_MON_PORT:CFG_MON_PORT + 4] = struct.pack("<I", 0)  # no fixed port for the output
        k = self.start_korvel(files={"korvel.cfg": bytes(cfg)})
        main = k.frame()
        save = find(main, "push button", "Save current settings")
        gui.wait_for(lambda: not has_state(save, "enabled"), "Save disabled after the first check")

        port = free_port()
        port_edit = find(main, "text", "Port: ", showing=True)
        set_text(port_edit, "")
        k.type_text(port_edit, str(port))
        self.assertEqual(text(port_edit), str(port))
        gui.wait_for(lambda: has_state(save, "enabled"), "Save enabled by the new port")

        click(find(main, "check box", "Open", showing=True))
        gui.wait_for(lambda: not has_state(port_edit, "enabled"), "the port edit locked while open")
        k.screenshot("settings_receiver_page", main)
        gui.wait_for(lambda: dc09_send(port), f"a DC-09 frame answered on port {port}")

        click(save)
        self.assertEqual(k.answer("Yes"), "Save current settings?")
        gui.wait_for(lambda: not has_state(save, "enabled"), "Save disabled after writing")
        with open(os.path.join(k.settings_dir, "korvel.cfg"), "rb") as f:
            saved = f.read()
        self.assertEqual(len(saved), 256)
        self.assertEqual(saved[CFG_DC9_PORT_ENABLE], 1)
        self.assertEqual(struct.unpack_from("<I", saved, CFG_DC9_PORT)[0], port)

        click(find(find(main, "page tab list"), "page tab", "Automation Software Interface"))
        find(main, "text", "Receiver Number: ", showing=True)
        # Each inner group by its own caption, so that the two "Open" boxes can be told apart.
        for group in ("Serial", "TCP/IP"):
            self.assertEqual(len(gui.find_all(find(main, "panel", group, showing=True), "check box", "Open")), 1)
        k.screenshot("settings_automation_page", main)
        click(find(main, "push button", "Settings", showing=True))
        com = k.frame("Serial Port Settings")
        baud = find(com, "combo box")
        self.assertTrue(has_state(baud, "enabled"))
        k.screenshot("settings_serial_port_window", com)
        click(find(com, "push button", "OK"))
        k.wait_closed("Serial Port Settings")
        self.assertEqual(k.terminate(), 0)


CFG_COM_NR = 80


def absent_port_cfg():
    """korvel.cfg naming COM9 for the serial output, a port this desktop does not have."""
    cfg = gui.default_cfg()
    cfg[CFG_COM_NR:CFG_COM_NR + 6] = b"COM9\0\0"
    return bytes(cfg)


def check_absent_port_box(test, k, shot):
    """The Port box naming an absent port: its whole text as the box's value and description, the
    box greyed and readable from its front (looked at in the screenshot)."""
    main = k.frame()
    click(find(find(main, "page tab list"), "page tab", "Automation Software Interface"))
    serial = find(main, "panel", "Serial", showing=True)
    box = gui.wait_for(lambda: next((b for b in gui.find_all(serial, "combo box")
                                     if "COM9 (not available)" in (b.name, b.description)), None),
                       "the Port box naming the absent COM9")
    test.assertEqual(box.description, "COM9 (not available)")
    k.screenshot(shot + "_closed")  # the whole screen: at 144 dpi the accessible extents are not in pixels
    box.queryAction().doAction(0)  # the drop list
    gui.wait_for(lambda: any(w.popup and w.mapped for w in k.x_windows()), "the drop list")
    k.screenshot(shot + "_list")
    k.desk.run(["xdotool", "key", "Escape"])


class Absent_Port_Test(gui.TestCase):
    def test_an_absent_configured_port_is_shown_whole_and_greyed(self):
        k = self.start_korvel(files={"korvel.cfg": absent_port_cfg()})
        check_absent_port_box(self, k, "absent_port_96dpi")
        self.assertEqual(k.terminate(), 0)

if __name__ == "__main__":
    unittest.main()
