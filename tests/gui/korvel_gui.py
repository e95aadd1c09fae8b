"""Drives the built program from outside, as an operator or a screen reader does.

One private desktop per Python process: Xvfb on a display it picks itself, a session bus and
the accessibility bus on it. Each test starts its own program (and, when asked, a tray host) on
that desktop and ends it again, also when the test fails.

    class Main_Window_Test(korvel_gui.TestCase):
        def test_tabs(self):
            k = self.start_korvel()
            frame = k.frame("Ravex Korvel")
            tab = korvel_gui.find(frame, "page tab", "DC-09 Receiver")
            korvel_gui.click(tab)
            k.screenshot("receiver_page")

Runs under Debian's own /usr/bin/python3 (pyatspi and python3-xlib belong to it).
"""

import atexit
import collections
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

# Every wait for the program's own progress (a window shown, a control filled in, a file written):
# generous, since the machine may be loaded by a parallel test run and a debug or sanitizer build
# starts slowly; it costs nothing when the condition comes at once.
TIMEOUT = float(os.environ.get("KORVEL_GUI_TIMEOUT", "30"))
APP_NAME = "korvel"
MAIN_CAPTION = "Ravex Korvel"


def exe_path():
    return os.environ.get("KORVEL_EXE") or os.path.join(REPO, "build", "app", "korvel")


def shots_dir():
    d = os.environ.get("KORVEL_GUI_SHOTS") or os.path.join(os.path.dirname(os.path.dirname(exe_path())),
                                                           "gui-shots")
    os.makedirs(d, exist_ok=True)
    return d


# ---- Waiting ---------------------------------------------------------------------------------

class Timeout(AssertionError):
    pass


def wait_for(condition, what, timeout=None, interval=0.1):
    """Calls condition() until it returns something true and returns that; fails after timeout.

    Exceptions from the accessibility bus (an object gone while the tree is refilled) count as
    "not yet".
    """
    deadline = time.monotonic() + (TIMEOUT if timeout is None else timeout)
    last_error = None
    while True:
        _pump()
        try:
            result = condition()
            if result:
                return result
        except AssertionError:
            raise  # a failure found on the way (the program died, an inner wait ran out)
        except Exception as e:  # noqa: BLE001 - any bus error means "not yet"
            last_error = e
        if time.monotonic() >= deadline:
            detail = f" (last error: {last_error!r})" if last_error else ""
            raise Timeout(f"timed out waiting for {what}{detail}")
        time.sleep(interval)


def _pump():
    """Lets the accessibility library take in the events that keep its cache current."""
    if _desktop is None or _desktop.glib is None:
        return
    ctx = _desktop.glib.MainContext.default()
    while ctx.pending():
        ctx.iteration(False)


# ---- Processes -------------------------------------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # A helper left behind by a killed test run would hold a display and a bus forever.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
    os.setsid()


# Outlives a test process that is killed outright: the accessibility bus's own dbus-daemon is a
# grandchild that no death signal reaches. It learns every process group and folder on its
# stdin and, at end of input, kills the groups still listed and removes the folders.
_WATCHDOG = r"""
import os, shutil, signal, sys
groups, dirs = set(), set()
for line in sys.stdin:
    kind, _, value = line.rstrip("\n").partition(" ")
    if kind == "group":
        groups.add(int(value))
    elif kind == "ended":
        groups.discard(int(value))
    elif kind == "dir":
        dirs.add(value)
for g in groups:
    try:
        os.killpg(g, signal.SIGKILL)
    except OSError:
        pass
for d in dirs:
    shutil.rmtree(d, ignore_errors=True)
"""
_watchdog = None


def _watch(kind, value):
    global _watchdog
    if _watchdog is None:
        _watchdog = subprocess.Popen([sys.executable, "-c", _WATCHDOG], stdin=subprocess.PIPE, text=True,
                                     start_new_session=True)
    _watchdog.stdin.write(f"{kind} {value}\n")
    _watchdog.stdin.flush()


def _spawn(args, env=None, **kw):
    proc = subprocess.Popen(args, env=env, preexec_fn=_die_with_parent, **kw)
    _watch("group", proc.pid)
    return proc


def _end(proc, sig=signal.SIGTERM, timeout=5.0):
    """Ends a process and everything in its process group; returns its exit status."""
    if proc is None:
        return None
    try:
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, sig)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                pass
    finally:
        # Whatever the leader started (the accessibility bus, an activated registry) goes too.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        _watch("ended", proc.pid)
    return proc.returncode


def _need(tool):
    if shutil.which(tool) is None:
        raise unittest.SkipTest(f"{tool} is not installed (scripts/setup installs it)")


# ---- The desktop: X server, session bus, accessibility bus ---------------------------------

# The screen of this process's desktop and its font resolution (Xft.dpi, None: the X default).
_desktop_screen = "1600x1000x24"
_desktop_dpi = None


def configure_desktop(screen="1600x1000x24", dpi=None):
    """Sets the screen ("WIDTHxHEIGHTxDEPTH") and the Xft.dpi of this process's desktop.

    Call it at the top of a test file, before the first program starts: the desktop is started
    once per process (tests/gui/run gives each file its own).
    """
    global _desktop_screen, _desktop_dpi
    if _desktop is not None and (screen, dpi) != (_desktop_screen, _desktop_dpi):
        raise RuntimeError("the desktop is already running with another screen: run this file on its own")
    _desktop_screen, _desktop_dpi = screen, dpi

class Desktop:
    def __init__(self):
        self.procs = []
        self.display = None
        self.bus_address = None
        self.glib = None
        self.pyatspi = None
        self.dir = tempfile.mkdtemp(prefix="korvel-gui-")
        _watch("dir", self.dir)
        self.env = None

    def start(self):
        for tool in ("Xvfb", "dbus-daemon", "xdotool", "import"):
            _need(tool)
        launcher = "/usr/libexec/at-spi-bus-launcher"
        if not os.path.exists(launcher):
            raise unittest.SkipTest("at-spi2-core is not installed (scripts/setup installs it)")

        # The X server picks a free display itself and tells us which: no race with other runs.
        r, w = os.pipe()
        xvfb = _spawn(["Xvfb", "-displayfd", str(w), "-screen", "0", _desktop_screen, "-nolisten", "tcp",
                       "-noreset"], pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        self.procs.append(xvfb)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        if _desktop_dpi is not None:
            _set_xft_dpi(self.display, _desktop_dpi)

        env = dict(os.environ)
        for k in ("WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS", "SESSION_MANAGER"):
            env.pop(k, None)
        env["DISPLAY"] = self.display
        env["XDG_RUNTIME_DIR"] = self._subdir("runtime")
        env["HOME"] = self._subdir("home")
        dbus = _spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(dbus)
        self.bus_address = dbus.stdout.readline().strip()
        if not self.bus_address:
            raise RuntimeError("dbus-daemon did not start")
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        self.env = env

        self.procs.append(_spawn([launcher, "--launch-immediately"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(self._a11y_bus_up, "the accessibility bus")

        # The accessibility library reads these once, when it first connects.
        for k in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"):
            os.environ[k] = env[k]
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ImportWarning)  # gi's importer, harmless
            import pyatspi  # noqa: E402 - only after the environment names our buses
            from gi.repository import GLib
        self.pyatspi = pyatspi
        self.glib = GLib
        return self

    def _subdir(self, name):
        d = os.path.join(self.dir, name)
        os.makedirs(d, mode=0o700, exist_ok=True)
        return d

    def _a11y_bus_up(self):
        r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                            "org.a11y.Bus.GetAddress"], env=self.env, capture_output=True, text=True, timeout=10)
        return r.returncode == 0 and "unix:" in r.stdout

    def stop(self):
        global _watchdog
        for p in reversed(self.procs):
            _end(p)
        self.procs = []
        shutil.rmtree(self.dir, ignore_errors=True)
        if _watchdog is not None:
            _watchdog.stdin.close()
            _watchdog.wait()
            _watchdog = None

    def run(self, args, check=True):
        """Runs an X tool (xdotool, import) on this display and returns its output."""
        r = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=30)
        if check and r.returncode != 0:
            raise RuntimeError(f"{' '.join(args)} failed: {r.stderr.strip()}")
        return r.stdout

    def run_bytes(self, args):
        """Runs an X tool on this display and returns its output as bytes (a picture's pixels)."""
        r = subprocess.run(args, env=self.env, capture_output=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError(f"{' '.join(args)} failed: {r.stderr.decode(errors='replace').strip()}")
        return r.stdout


_desktop = None


def desktop():
    """The desktop of this process, started on first use and ended when the process ends."""
    global _desktop
    if _desktop is None:
        d = Desktop()
        try:
            d.start()
        except BaseException:
            d.stop()
            raise
        _desktop = d
        atexit.register(d.stop)
    return _desktop


def _end_on_signal(signum, _frame):
    # atexit handlers run on SystemExit, not on a bare signal death.
    sys.exit(128 + signum)


for _s in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(_s, _end_on_signal)


# ---- The program -----------------------------------------------------------------------------

class Korvel:
    """One run of the program on the desktop, with its own data, runtime and home folders.

    files: {name: bytes} written into the settings folder "<XDG_DATA_HOME>/Ravex Korvel/" before
    the start (korvel.cfg, korvel.dat, latevn.dat). tray: start a tray host first.
    window_manager: start openbox on the desktop first (and end it with the program).
    """

    def __init__(self, exe=None, files=None, tray=False, args=(), name="korvel", window_manager=False):
        self.exe = exe or exe_path()
        if not os.access(self.exe, os.X_OK):
            raise FileNotFoundError(f"program not built: {self.exe} (set KORVEL_EXE or run scripts/build)")
        self.desk = desktop()
        self.dir = tempfile.mkdtemp(prefix=name + "-", dir=self.desk.dir)
        self.data_home = self._subdir("data")
        self.settings_dir = os.path.join(self.data_home, "Ravex Korvel")
        self.runtime_dir = self._subdir("runtime")
        self.home = self._subdir("home")
        self.files = dict(files or {})
        self.tray = tray
        self.args = list(args)
        self.proc = None
        self.trayer = None
        self.window_manager = window_manager
        self.wm = None
        self.log_path = os.path.join(self.dir, "output.log")

    def _subdir(self, name):
        d = os.path.join(self.dir, name)
        os.makedirs(d, mode=0o700, exist_ok=True)
        return d

    # -- start and end --

    def start(self):
        if self.files:
            os.makedirs(self.settings_dir, mode=0o700, exist_ok=True)
            for name, content in self.files.items():
                with open(os.path.join(self.settings_dir, name), "wb") as f:
                    f.write(content)
        if self.window_manager:
            self.start_window_manager()
        if self.tray:
            self.start_tray_host()
        env = dict(self.desk.env)
        env.update({
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "XDG_DATA_HOME": self.data_home,
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "HOME": self.home,
        })
        env.pop("QT_ACCESSIBILITY", None)
        self.log = open(self.log_path, "wb")
        self.proc = _spawn([self.exe] + self.args, env=env, stdout=self.log, stderr=subprocess.STDOUT)
        return self

    def start_tray_host(self):
        _need("trayer")
        if self.trayer is None:
            self.trayer = _spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                  "--height", "24", "--SetDockType", "true", "--transparent", "false"],
                                 env=self.desk.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # Qt looks for the tray once at its start: the host must own the tray selection by then.
            wait_for(lambda: _tray_selection_owned(self.desk.display), "the tray host")

    def start_window_manager(self):
        _need("openbox")
        if self.wm is None:
            self.wm = _spawn(["openbox", "--sm-disable"], env=self.desk.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
            wait_for(lambda: _window_manager_running(self.desk.display), "the window manager")

    def stop_tray_host(self):
        """Ends the tray host: the notification area goes away, as when the desktop's panel ends."""
        _end(self.trayer)
        self.trayer = None

    def terminate(self, timeout=None):
        """Asks the program to end as the system does (SIGTERM) and returns its exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(TIMEOUT if timeout is None else timeout)
        except subprocess.TimeoutExpired:
            raise Timeout("the program did not end after SIGTERM") from None

    def stop(self):
        """Ends everything this run started; safe to call more than once and after a failure."""
        try:
            if self.proc is not None and self.proc.poll() is None:
                try:
                    self.terminate()
                except Timeout:
                    pass
        finally:
            _end(self.proc, signal.SIGKILL)
            _end(self.trayer)
            self.trayer = None
            _end(self.wm)
            self.wm = None
            if getattr(self, "log", None):
                self.log.close()

    def _wait(self, look, what, timeout):
        def check():
            if not self.running():
                raise AssertionError(f"the program ended with status {self.proc.returncode} while waiting for "
                                     f"{what}:\n{self.output()}")
            return look()
        return wait_for(check, what, timeout)

    def output(self):
        """What the program wrote to stdout and stderr so far."""
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- accessibility --

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def app(self, timeout=None):
        """The program's application object on the accessibility bus."""
        def look():
            for a in self.desk.pyatspi.Registry.getDesktop(0):
                if a is not None and a.name == APP_NAME and a.get_process_id() == self.pid:
                    # Qt does not announce every change (a window's name when it is restored from
                    # minimised): ask the program each time instead of trusting a cache.
                    a.set_cache_mask(self.desk.pyatspi.cache.NONE)
                    return a
            return None
        return self._wait(look, f"application {APP_NAME!r} on the accessibility bus", timeout)

    def _top_level(self, roles, caption, showing, what, timeout):
        """The first shown top-level window with the caption, by the order of the roles given;
        "*" stands for any other role."""
        def rank(role):
            return roles.index(role) if role in roles else (roles.index("*") if "*" in roles else None)

        def look():
            best = None
            for w in self.app(timeout):
                if w is None or (caption is not None and w.name != caption):
                    continue
                r = rank(w.getRoleName())
                if r is None or (showing and not has_state(w, "showing")):
                    continue
                if best is None or r < best[0]:
                    best = (r, w)
            return best[1] if best else None
        try:
            return self._wait(look, what, timeout)
        except Timeout as e:
            try:
                now = "; ".join(f"{r} {n!r}{' shown' if 'showing' in st else ''}" for r, n, st in self.windows())
            except Exception:  # noqa: BLE001
                raise e from None
            raise Timeout(f"{e}; windows now: {now or 'none'}") from None

    def frame(self, caption=MAIN_CAPTION, timeout=None, showing=True):
        """The window with this caption, waited for until it is shown.

        A main window is a "frame", a plain widget window a "filler", a dialog window a "dialog";
        a message box of the same caption loses to the window itself.
        """
        return self._top_level(("frame", "window", "filler", "*", "dialog", "alert"), caption, showing,
                               f"window {caption!r}", timeout)

    def dialog(self, caption=None, timeout=None):
        """A message box or dialog now shown (by its caption, or any); its buttons are push buttons."""
        return self._top_level(("alert", "dialog"), caption, True, f"message box {caption or ''!r}", timeout)

    def answer(self, button, caption=None, timeout=None):
        """Clicks a button ("Yes", "No", "OK", "Cancel") of the message box now shown; returns its text."""
        box = self.dialog(caption, timeout)
        message = " ".join(a.name for a in find_all(box, "label") if a.name)
        click(find(box, "push button", button, timeout))
        # The next step (a close, another click) would be refused while the box still blocks its window.
        wait_for(lambda: all(w != box or not has_state(w, "showing") for w in self.app()),
                 f"the message box {box.name!r} to close", timeout)
        return message

    def wait_closed(self, caption, timeout=None):
        """Waits until no window with this caption is shown (on the X server)."""
        wait_for(lambda: not self.shown(caption), f"window {caption!r} to close", timeout)

    def windows(self):
        """(role, caption, states) of every top-level window now, for messages and checks."""
        return [(w.getRoleName(), w.name, states(w)) for w in self.app()]

    # -- X windows --

    def x_windows(self, name=None, cls=None):
        """The program's X windows (XWindow), largest first."""
        return _x_windows(self.desk.display, self.pid, name, cls)

    def shown(self, caption=MAIN_CAPTION):
        """Whether a window with this caption is mapped now (no wait)."""
        return any(w.mapped and not w.popup for w in self.x_windows(name=caption))

    def window_id(self, caption=MAIN_CAPTION, timeout=None):
        """The X window of a top-level window: the largest mapped one with this caption."""
        def look():
            ws = [w for w in self.x_windows(name=caption) if w.mapped and not w.popup]
            return ws[0].wid if ws else None
        return self._wait(look, f"X window {caption!r}", timeout)

    def tray_icons(self):
        """The program's tray icon windows: its windows of class korvel embedded in another window."""
        return _x_windows(self.desk.display, self.pid, None, APP_NAME, embedded=True)

    def settled_tray_icon(self):
        """The program's first tray icon once the tray has placed it: the same place and size at
        two looks a moment apart (a tray moves an icon after taking it in, and a click meanwhile
        lands beside it)."""
        last = [None]

        def look():
            icons = self.tray_icons()
            if not icons:
                last[0] = None
                return None
            icon = icons[0]
            where = (icon.x, icon.y, icon.width, icon.height)
            settled = where == last[0] and icon.width > 0 and icon.height > 0
            last[0] = where
            return icon if settled else None
        return wait_for(look, "the tray icon in its place", interval=0.3)

    def top_window(self, caption=MAIN_CAPTION, timeout=None):
        """The X window of a top-level window, shown or not: the largest one with this caption."""
        def look():
            ws = [w for w in self.x_windows(name=caption) if not w.popup]
            return ws[0].wid if ws else None
        return self._wait(look, f"X window {caption!r}", timeout)

    def wm_state(self, wid):
        """(WM_STATE: 1 normal, 3 iconic, None when the window manager has none, set of _NET_WM_STATE names)."""
        return _wm_state(self.desk.display, wid)

    def frame_rect(self, wid):
        """(x, y, width, height) of the window with its window manager's frame (title bar, borders)."""
        return _frame_rect(self.desk.display, wid)

    def active_window(self):
        """The window the window manager names active (_NET_ACTIVE_WINDOW), or 0."""
        return _active_window(self.desk.display)

    def screen_size(self):
        s = _x(self.desk.display).screen()
        return s.width_in_pixels, s.height_in_pixels

    def close_window(self, caption=MAIN_CAPTION):
        """Closes a window as its title bar's close box does (WM_DELETE_WINDOW)."""
        _send_delete(self.desk.display, self.window_id(caption))

    def focus(self, caption=MAIN_CAPTION):
        """Gives a window the X input focus (there is no window manager to do it)."""
        wid = self.window_id(caption)
        self.desk.run(["xdotool", "windowfocus", "--sync", str(wid)])
        return wid

    def type_text(self, acc, text, caption=MAIN_CAPTION):
        """Types into a control as the operator: window focus, control focus, then the keys."""
        self.focus(caption)
        acc.queryComponent().grabFocus()
        wait_for(lambda: has_state(acc, "focused"), f"the focus on {describe(acc)}")
        self.desk.run(["xdotool", "type", "--delay", "20", text])

    def key(self, *keys, caption=MAIN_CAPTION):
        """Presses keys (xdotool names: Return, Escape, alt+f4, ...) in a window."""
        self.focus(caption)
        self.desk.run(["xdotool", "key", "--delay", "20"] + list(keys))

    def click_at(self, x, y, button=1):
        """A mouse click at screen coordinates."""
        self.desk.run(["xdotool", "mousemove", str(x), str(y), "click", str(button)])

    def screenshot(self, name, what=None):
        """Saves a PNG of the screen, or of one window (a caption or an accessible), and returns its path."""
        path = os.path.join(shots_dir(), re.sub(r"[^\w.-]+", "_", name) + ".png")
        if what is None:
            self.desk.run(["import", "-display", self.desk.display, "-window", "root", path])
            return path
        if isinstance(what, str):
            what = self.frame(what)
        x, y, w, h = extents(what)
        self.desk.run(["import", "-display", self.desk.display, "-window", "root",
                       "-crop", f"{w}x{h}+{x}+{y}", "+repage", path])
        return path


# ---- X helpers (python3-xlib) ---------------------------------------------------------------

# popup: an override-redirect window (menu, tooltip, the tray's balloon), never an operator window.
XWindow = collections.namedtuple("XWindow", "wid width height x y mapped popup")

_x_connections = {}


def _x(display_name):
    from Xlib import display
    d = _x_connections.get(display_name)
    if d is None:
        d = _x_connections[display_name] = display.Display(display_name)
    return d


def _tray_selection_owned(display_name):
    d = _x(display_name)
    sel = d.intern_atom(f"_NET_SYSTEM_TRAY_S{d.get_default_screen()}")
    return d.get_selection_owner(sel) != 0


def _set_xft_dpi(display_name, dpi):
    """Sets Xft.dpi in the root window's resources, as a desktop's settings do; Qt reads it at its start."""
    from Xlib import Xatom
    d = _x(display_name)
    d.screen().root.change_property(d.intern_atom("RESOURCE_MANAGER"), Xatom.STRING, 8,
                                    f"Xft.dpi:\t{dpi}\n".encode())
    d.sync()


def _window_manager_running(display_name):
    """Whether an EWMH window manager runs: its check window names itself, and exists."""
    from Xlib import X, error
    d = _x(display_name)
    check = d.intern_atom("_NET_SUPPORTING_WM_CHECK")
    p = d.screen().root.get_full_property(check, X.AnyPropertyType)
    if p is None or not len(p.value):
        return False
    try:
        own = d.create_resource_object("window", p.value[0]).get_full_property(check, X.AnyPropertyType)
    except error.XError:
        return False  # left behind by a window manager that ended
    return own is not None and len(own.value) and own.value[0] == p.value[0]


def _wm_state(display_name, wid):
    from Xlib import X
    d = _x(display_name)
    win = d.create_resource_object("window", wid)
    p = win.get_full_property(d.intern_atom("WM_STATE"), X.AnyPropertyType)
    n = win.get_full_property(d.intern_atom("_NET_WM_STATE"), X.AnyPropertyType)
    names = {d.get_atom_name(a) for a in n.value} if n is not None else set()
    return (p.value[0] if p is not None and len(p.value) else None), names


def _frame_rect(display_name, wid):
    d = _x(display_name)
    root = d.screen().root
    win = d.create_resource_object("window", wid)
    while True:
        parent = win.query_tree().parent
        if parent.id == root.id:
            break
        win = parent
    g = win.get_geometry()
    pos = win.translate_coords(root, 0, 0)
    return -pos.x - g.border_width, -pos.y - g.border_width, g.width + 2 * g.border_width, \
        g.height + 2 * g.border_width


def _active_window(display_name):
    from Xlib import X
    d = _x(display_name)
    p = d.screen().root.get_full_property(d.intern_atom("_NET_ACTIVE_WINDOW"), X.AnyPropertyType)
    return p.value[0] if p is not None and len(p.value) else 0


def _x_windows(display_name, pid, name=None, cls=None, embedded=False):
    from Xlib import X, error
    d = _x(display_name)
    root = d.screen().root
    pid_atom = d.intern_atom("_NET_WM_PID")
    wm_state = d.intern_atom("WM_STATE")
    name_atom = d.intern_atom("_NET_WM_NAME")
    utf8 = d.intern_atom("UTF8_STRING")
    found = []

    def visit(win, parent_is_root):
        try:
            children = win.query_tree().children
        except error.XError:
            return
        for c in children:
            try:
                p = c.get_full_property(pid_atom, X.AnyPropertyType)
                if p is not None and p.value[0] == pid:
                    n = c.get_full_property(name_atom, utf8)
                    title = n.value.decode("utf-8", "replace") if n is not None else (c.get_wm_name() or "")
                    wm_class = c.get_wm_class() or ()
                    ok = (name is None or title == name) and (cls is None or cls in wm_class)
                    if embedded:
                        # A window manager puts every window it manages into a frame of its own and
                        # marks it with WM_STATE: only a window held by another program counts.
                        st = c.get_full_property(wm_state, X.AnyPropertyType)
                        managed = st is not None and len(st.value) and st.value[0] != 0
                        ok = ok and not parent_is_root and not managed
                    if ok:
                        g = c.get_geometry()
                        at = c.get_attributes()
                        pos = c.translate_coords(root, 0, 0)
                        found.append(XWindow(c.id, g.width, g.height, -pos.x, -pos.y, at.map_state == X.IsViewable,
                                             bool(at.override_redirect)))
            except error.XError:
                continue  # the window went away meanwhile
            visit(c, False)

    visit(root, True)
    found.sort(key=lambda w: w[1] * w[2], reverse=True)
    return found


def _send_delete(display_name, wid):
    from Xlib import X
    from Xlib.protocol import event
    d = _x(display_name)
    win = d.create_resource_object("window", wid)
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    ev = event.ClientMessage(window=win, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    win.send_event(ev, event_mask=X.NoEventMask)
    d.sync()


# ---- Accessible helpers ----------------------------------------------------------------------

def _matches(acc, role, name):
    if role is not None and acc.getRoleName() != role:
        return False
    if name is None:
        return True
    n = acc.name or ""
    if isinstance(name, re.Pattern):
        return name.search(n) is not None
    if callable(name):
        return name(n)
    return n == name


# Their children are the cells: thousands of them in a full list. Read them with table_cells().
_CELL_HOLDERS = ("table", "tree table", "tree")


def _walk(root, max_depth=60):
    stack = [(root, 0)]
    while stack:
        acc, depth = stack.pop()
        yield acc
        if depth >= max_depth or (depth > 0 and acc.getRoleName() in _CELL_HOLDERS):
            continue
        try:
            n = acc.childCount
        except Exception:  # noqa: BLE001 - gone meanwhile
            continue
        kids = []
        for i in range(n):
            try:
                c = acc.getChildAtIndex(i)
            except Exception:  # noqa: BLE001
                c = None
            if c is not None:
                kids.append((c, depth + 1))
        stack.extend(reversed(kids))


def find_all(root, role=None, name=None, showing=False):
    """Every descendant of root (itself included) with this role name and name, in tree order, now.

    name: an exact text, a compiled regular expression (searched) or a predicate on the name.
    """
    return [a for a in _walk(root) if _matches(a, role, name) and (not showing or has_state(a, "showing"))]


def find(root, role=None, name=None, timeout=None, showing=False):
    """The first descendant matching, waited for: the tree fills asynchronously."""
    def look():
        r = find_all(root, role, name, showing)
        return r[0] if r else None
    return wait_for(look, f"{role or 'any role'} {name!r} under {describe(root)}", timeout)


def describe(acc):
    try:
        return f"{acc.getRoleName()} {acc.name!r}"
    except Exception:  # noqa: BLE001
        return "<gone>"


def dump(root, max_depth=12):
    """The tree below root as indented text (role, name, states), for finding one's way."""
    lines = []

    def visit(acc, depth):
        lines.append("  " * depth + f"{acc.getRoleName()} {acc.name!r} [{', '.join(sorted(states(acc)))}]")
        if depth < max_depth:
            for i in range(acc.childCount):
                c = acc.getChildAtIndex(i)
                if c is not None:
                    visit(c, depth + 1)
    visit(root, 0)
    return "\n".join(lines)


def states(acc):
    """The object's states as lower-case names: {"enabled", "showing", "checked", ...}."""
    _pump()
    return {s.value_nick.replace("-", " ") for s in acc.getState().getStates()}


def has_state(acc, state):
    return state in states(acc)


def click(acc):
    """Clicks, presses or toggles the control (its first action)."""
    if not acc.queryAction().doAction(0):
        raise AssertionError(f"{describe(acc)} refused its action")


def set_text(acc, text):
    """Sets an edit's text as the operator's edit does (raises its change events)."""
    if not acc.queryEditableText().setTextContents(text):
        raise AssertionError(f"{describe(acc)} refused the text {text!r}")


def text(acc):
    """The text of an edit, label or text area."""
    t = acc.queryText()
    return t.getText(0, t.characterCount)


def extents(acc):
    """(x, y, width, height) on the screen."""
    import pyatspi
    e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x, e.y, e.width, e.height


def table_size(acc):
    """(rows, columns) of a table."""
    t = acc.queryTable()
    return t.nRows, t.nColumns


def table_headers(acc):
    """The column captions of a table."""
    t = acc.queryTable()
    return [(h.name if h is not None else "") for h in (t.getColumnHeader(c) for c in range(t.nColumns))]


def table_cells(acc, first_row=0, max_rows=None):
    """The texts of a table's cells, as a list of rows (from first_row, at most max_rows rows)."""
    t = acc.queryTable()
    last = t.nRows if max_rows is None else min(t.nRows, first_row + max_rows)
    rows = []
    for r in range(first_row, last):
        row = []
        for c in range(t.nColumns):
            cell = t.getAccessibleAt(r, c)
            row.append(cell.name if cell is not None else "")
        rows.append(row)
    return rows


# ---- Seeding the settings folder -------------------------------------------------------------

_default_cfg = None


def default_cfg():
    """The korvel.cfg the program writes at its first start, as a bytearray to change and seed
    through Korvel(files={"korvel.cfg": bytes(cfg)})."""
    global _default_cfg
    if _default_cfg is None:
        k = Korvel(name="defaults").start()
        try:
            k.frame()  # the settings file is written during the start-up, before the window shows
            k.terminate()
        finally:
            k.stop()
        with open(os.path.join(k.settings_dir, "korvel.cfg"), "rb") as f:
            _default_cfg = f.read()
    return bytearray(_default_cfg)


# ---- unittest -------------------------------------------------------------------------------

class TestCase(unittest.TestCase):
    """A test case whose programs are ended after each test, passed or failed."""

    def start_korvel(self, **kw):
        """Starts the program (see Korvel for the arguments); it is ended after the test."""
        k = Korvel(**kw)
        self.addCleanup(k.stop)
        self.addCleanup(self._shot_on_failure, k)
        return k.start()

    def _shot_on_failure(self, k):
        # The screen as it was when the test failed: the first thing one wants to see.
        result = getattr(getattr(self, "_outcome", None), "result", None)
        failed = result is not None and any(t is self for t, _ in result.failures + result.errors)
        if failed and k.running():
            try:
                k.screenshot(f"FAILED-{self.id()}")
            except Exception:  # noqa: BLE001 - the shot must not hide the failure
                pass


def main(argv):
    """Runs tests (files, modules or module.Class.test names) and ends with `RESULT passed failed skipped`."""
    sys.path.insert(0, HERE)
    suite = unittest.TestSuite()
    for a in argv:
        name = os.path.basename(a)[:-3] if a.endswith(".py") else a
        suite.addTests(unittest.defaultTestLoader.loadTestsFromName(name))
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    skipped = len(result.skipped)
    passed = result.testsRun - failed - skipped
    print(f"RESULT {passed} {failed} {skipped}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
