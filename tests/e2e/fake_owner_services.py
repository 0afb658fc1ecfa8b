#!/usr/bin/python3
"""Stand-ins for fprintd and polkit, for the owner-check tests.

fake_owner_services.py ADDRESS --fprint MODE --polkit MODE [--record FILE]

Connects to the bus at ADDRESS (a private one: the test runs under dbus-run-session, while the
real services live on the system bus), claims the names of the services that MODE does not leave
absent, and prints "ready" once it owns them. It runs until it is terminated.

  --fprint absent | no-device | no-fingers | empty-list | fingers
  --polkit absent | allow | deny | challenge

Every CheckAuthorization call is written to FILE as one JSON line, so the test can see what was
asked for.
"""

import argparse
import json
import signal
import sys

from gi.repository import Gio, GLib

FPRINT_NAME = "net.reactivated.Fprint"
MANAGER_PATH = "/net/reactivated/Fprint/Manager"
DEVICE_PATH = "/net/reactivated/Fprint/Device/0"
POLKIT_NAME = "org.freedesktop.PolicyKit1"
AUTHORITY_PATH = "/org/freedesktop/PolicyKit1/Authority"

MANAGER_XML = """
<node>
  <interface name="net.reactivated.Fprint.Manager">
    <method name="GetDefaultDevice"><arg type="o" direction="out"/></method>
  </interface>
</node>"""
DEVICE_XML = """
<node>
  <interface name="net.reactivated.Fprint.Device">
    <method name="ListEnrolledFingers">
      <arg type="s" direction="in"/><arg type="as" direction="out"/>
    </method>
  </interface>
</node>"""
AUTHORITY_XML = """
<node>
  <interface name="org.freedesktop.PolicyKit1.Authority">
    <method name="CheckAuthorization">
      <arg type="(sa{sv})" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{ss}" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="(bba{ss})" direction="out"/>
    </method>
  </interface>
</node>"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("address")
    parser.add_argument("--fprint", default="absent",
                        choices=["absent", "no-device", "no-fingers", "empty-list", "fingers"])
    parser.add_argument("--polkit", default="absent", choices=["absent", "allow", "deny", "challenge"])
    parser.add_argument("--record")
    args = parser.parse_args()

    connection = Gio.DBusConnection.new_for_address_sync(
        args.address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    loop = GLib.MainLoop()

    def on_fprint(conn, sender, path, interface, method, params, invocation):
        if method == "GetDefaultDevice":
            if args.fprint == "no-device":
                invocation.return_dbus_error("net.reactivated.Fprint.Error.NoSuchDevice", "No devices available")
            else:
                invocation.return_value(GLib.Variant("(o)", (DEVICE_PATH,)))
        elif method == "ListEnrolledFingers":
            if args.fprint == "no-fingers":
                invocation.return_dbus_error("net.reactivated.Fprint.Error.NoEnrolledPrints",
                                             "Failed to discover prints")
            elif args.fprint == "empty-list":
                invocation.return_value(GLib.Variant("(as)", ([],)))
            else:
                invocation.return_value(GLib.Variant("(as)", (["right-index-finger"],)))

    def on_polkit(conn, sender, path, interface, method, params, invocation):
        (kind, subject), action, details, flags, cancellation = params.unpack()
        if args.record:
            with open(args.record, "a") as out:
                out.write(json.dumps({"subject_kind": kind, "subject": subject, "action": action,
                                      "details": details, "flags": flags,
                                      "cancellation_id": cancellation}) + "\n")
        answer = {"allow": (True, False), "deny": (False, False), "challenge": (False, True)}[args.polkit]
        invocation.return_value(GLib.Variant("((bba{ss}))", ((answer[0], answer[1], {}),)))

    def register(xml, path, handler):
        info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
        connection.register_object(path, info, handler, None, None)

    wanted = []
    if args.fprint != "absent":
        register(MANAGER_XML, MANAGER_PATH, on_fprint)
        register(DEVICE_XML, DEVICE_PATH, on_fprint)
        wanted.append(FPRINT_NAME)
    if args.polkit != "absent":
        register(AUTHORITY_XML, AUTHORITY_PATH, on_polkit)
        wanted.append(POLKIT_NAME)

    owned = set()

    def announce_when_ready():
        if owned == set(wanted):
            print("ready", flush=True)

    def acquired(conn, name):
        owned.add(name)
        announce_when_ready()

    def lost(conn, name):
        print("lost " + name, file=sys.stderr, flush=True)
        loop.quit()

    for name in wanted:
        Gio.bus_own_name_on_connection(connection, name, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, acquired, lost)
    announce_when_ready()

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
