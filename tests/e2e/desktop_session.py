"""What the window tests share: the desktop's side of the session they run in (a stub tray host on
the session bus, the X window as xwininfo sees it, a screenshot), the window's processes and the
speech libraries they map, and their failure reporting.

They run inside xvfb-run and dbus-run-session, so DISPLAY and the session bus are their own."""

import os
import re
import subprocess
import threading
import time

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WAIT = 60

# The sanitizer settings of the programs under test: LeakSanitizer ignores what the desktop stack's
# own libraries keep until exit, and nothing else.
SANITIZER_ENV = {
    "UBSAN_OPTIONS": "print_stacktrace=1",
    "LSAN_OPTIONS": "suppressions=" + os.path.join(HERE, "lsan-gtk.supp") + ":print_suppressions=0",
}
SANITIZER_MARKERS = ("ERROR: LeakSanitizer", "ERROR: AddressSanitizer", "runtime error:")

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg name="service" type="s"/></signal>
  </interface>
</node>"""


class Failed(Exception):
    pass


# The system's flite and its voices, as WebKit links them (the program's own speech folder holds
# libraries of the same names elsewhere).
SYSTEM_FLITE = re.compile(r"^/(usr/)?lib/.*/libflite[^/]*\.so[.0-9]*$")
FLITE = re.compile(r"/libflite[^/]*\.so[.0-9]*$")
# WebKit's processes, by their programs' names.
WEBKIT_PROCESSES = ("WebKitWebProcess", "WebKitNetworkProcess")


def process_tree(pid):
    """`pid` and every process descended from it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rpartition(")")[2].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(entry))
    tree, todo = [], [pid]
    while todo:
        tree.append(todo.pop())
        todo.extend(children.get(tree[-1], []))
    return tree


def program_name(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return ""


def window_processes(pid):
    """The processes of the tree at `pid` that link WebKit (the one that shows the window, and
    WebKit's web and network processes), by pid: program name."""
    return {p: program_name(p) for p in process_tree(pid) if flite_files(p)}


def flite_files(pid):
    """The flite libraries a process maps."""
    try:
        with open(f"/proc/{pid}/maps") as f:
            return sorted({line.split(maxsplit=5)[-1].strip() for line in f if FLITE.search(line.strip())})
    except OSError:
        return []


def check_no_system_flite(pid, when):
    """Checks that the application in the tree at `pid` and both of WebKit's processes are up and
    that none of them maps the system's flite, each mapping the speech folder's instead."""
    processes = window_processes(pid)
    webkit = sorted(name for name in processes.values() if name in WEBKIT_PROCESSES)
    check(webkit == sorted(WEBKIT_PROCESSES) and len(processes) == len(WEBKIT_PROCESSES) + 1,
          f"{when}: the window's processes are {processes}")
    for process, name in processes.items():
        files = flite_files(process)
        system = [f for f in files if SYSTEM_FLITE.match(f)]
        check(not system, f"{when}: {name} maps the system's flite: {system}")
        check(any(f.endswith("/speech/libflite.so.1") for f in files),
              f"{when}: {name} maps no libflite.so.1 of the speech folder: {files}")


def check(condition, message):
    if not condition:
        raise Failed(message)


def wait_until(condition, message, timeout=WAIT):
    """Polls `condition` until it holds; fails with `message` (a text or a function giving one)
    when the deadline passes first."""
    deadline = time.time() + timeout
    while not condition():
        if time.time() >= deadline:
            raise Failed(message() if callable(message) else message)
        time.sleep(0.05)


def check_no_sanitizer_report(log):
    for marker in SANITIZER_MARKERS:
        check(marker not in log, f"the sanitizers reported: {marker}")


class FakeWatcher:
    """The tray host's side: owns org.kde.StatusNotifierWatcher and notes every item that registers."""

    def __init__(self):
        self.items = []  # (bus name, object path)
        self.lock = threading.Lock()
        self.owned = threading.Event()
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self.bus.register_object("/StatusNotifierWatcher", node.interfaces[0], self.on_call, self.on_get, None)
        Gio.bus_own_name_on_connection(self.bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                       lambda *_: self.owned.set(), lambda *_: None)
        self.loop = GLib.MainLoop()
        threading.Thread(target=self.loop.run, daemon=True).start()
        check(self.owned.wait(10), "the fake watcher could not own its name")

    def on_call(self, _bus, sender, _path, _iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            with self.lock:
                self.items.append(item)
        invocation.return_value(None)

    def on_get(self, _bus, _sender, _path, _iface, name):
        if name == "RegisteredStatusNotifierItems":
            with self.lock:
                return GLib.Variant("as", [n + p for n, p in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def wait_item(self):
        def registered():
            with self.lock:
                return bool(self.items)
        wait_until(registered, "no StatusNotifierItem registered with the watcher")
        with self.lock:
            return self.items[0]

    def call(self, name, path, iface, method, args, reply_type=None):
        return self.bus.call_sync(name, path, iface, method, args,
                                  GLib.VariantType(reply_type) if reply_type else None,
                                  Gio.DBusCallFlags.NONE, 10000, None).unpack()

    def prop(self, item, prop):
        name, path = item
        return self.call(name, path, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", prop)), "(v)")[0]

    def menu(self, item):
        name, _ = item
        path = self.prop(item, "Menu")
        _, (_, _, children) = self.call(name, path, "com.canonical.dbusmenu", "GetLayout",
                                        GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        return path, [(child[0], child[1].get("label", "")) for child in children]

    def click_menu(self, item, label):
        name, _ = item
        path, entries = self.menu(item)
        ids = [i for i, text in entries if text == label]
        check(ids, f"the tray menu has no item {label!r}: {entries}")
        self.call(name, path, "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("i", 0), 0)))

    def activate(self, item):
        """A left click on the icon, as the tray host reports it."""
        self.call(item[0], item[1], "org.kde.StatusNotifierItem", "Activate", GLib.Variant("(ii)", (0, 0)))


def _window_info():
    return subprocess.run(["xwininfo", "-name", "Tavlin Zuzid"], capture_output=True, text=True)


def window_origin():
    """Where the application's window sits on the screen, and whether it is mapped and viewable."""
    found = _window_info()
    found.check_returncode()
    x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", found.stdout).group(1))
    y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", found.stdout).group(1))
    return x, y, "IsViewable" in found.stdout


def window_focused():
    """Whether the application's window holds the X input focus. A window brought forward is on
    screen a moment before it is focused, and a click on the tray icon treats the two apart."""
    found = re.search(r"Window id: (0x[0-9a-f]+)", _window_info().stdout)
    if not found:
        return False
    focus = subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True).stdout.strip()
    return focus.isdigit() and int(focus) == int(found.group(1), 16)


def window_viewable():
    """Whether the application's window is on screen; False while there is no such window."""
    return "IsViewable" in _window_info().stdout


def check_screenshot(path, timeout=0):
    """Takes a screenshot of the whole display into `path` and fails when it is nearly blank. With a
    timeout, shots are taken again until one is not: a window just mapped may not be drawn yet."""
    colours = 0

    def drawn():
        nonlocal colours
        subprocess.run(["import", "-display", os.environ["DISPLAY"], "-window", "root", path], check=True,
                       timeout=60)
        colours = int(subprocess.run(["identify", "-format", "%k", path], capture_output=True, text=True,
                                     check=True).stdout)
        return colours > 8
    wait_until(drawn, lambda: f"the screenshot is nearly blank ({colours} colours)", timeout)
