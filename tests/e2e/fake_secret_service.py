#!/usr/bin/python3
"""A Secret Service that stalls, for the tests of a keyring that never answers or goes away.

fake_secret_service.py MODE

Claims org.freedesktop.secrets on the session bus (a private one: the test runs under
dbus-run-session), prints "ready" once it owns it, and runs until it is terminated.

  silent   never answers any call, as a service that hangs does
  prompt   answers like a fresh desktop whose default keyring does not exist yet: creating it
           takes a prompt (the "choose a password" dialog), which is shown and never completes,
           as while the person has not answered
  leave    the same, but the service ends right after it showed the prompt, as a keyring daemon
           that exits while its dialog is up
  no-session  the same as prompt, but a session is never opened: OpenSession is never answered

Each call is printed to standard output as "call <interface>.<method>", and each session it opens
as "session opened".
"""

import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.secrets"
SERVICE_PATH = "/org/freedesktop/secrets"
PROMPT_PATH = "/org/freedesktop/secrets/prompt/p1"

SERVICE_XML = """
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="v" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="CreateCollection">
      <arg type="a{sv}" direction="in"/><arg type="s" direction="in"/>
      <arg type="o" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg type="a{ss}" direction="in"/><arg type="ao" direction="out"/><arg type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg type="ao" direction="in"/><arg type="ao" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
</node>"""
PROMPT_XML = """
<node>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
</node>"""


def main():
    mode = sys.argv[1]
    if mode not in ("silent", "prompt", "leave", "no-session"):
        sys.exit(__doc__)
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    held = []  # invocations never answered stay referenced, so GDBus does not answer them for us

    def service_call(connection, sender, path, interface, method, params, invocation):
        print(f"call {interface}.{method}", flush=True)
        if mode == "silent" or (mode == "no-session" and method == "OpenSession"):
            held.append(invocation)
        elif method == "OpenSession":
            algorithm = params.unpack()[0]
            if algorithm != "plain":
                invocation.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", "plain only")
            else:
                print("session opened", flush=True)
                invocation.return_value(GLib.Variant("(vo)", (GLib.Variant("s", ""),
                                                              "/org/freedesktop/secrets/session/s1")))
        elif method == "ReadAlias":
            invocation.return_value(GLib.Variant("(o)", ("/",)))
        elif method == "SearchItems":
            invocation.return_value(GLib.Variant("(aoao)", ([], [])))
        elif method == "CreateCollection":
            invocation.return_value(GLib.Variant("(oo)", ("/", PROMPT_PATH)))
        else:
            held.append(invocation)

    def service_property(connection, sender, path, interface, name):
        return GLib.Variant("ao", [])

    def prompt_call(connection, sender, path, interface, method, params, invocation):
        print(f"call {interface}.{method}", flush=True)
        invocation.return_value(None)
        if method == "Prompt" and mode == "leave":
            # Gone once the answer is out, with the dialog's Completed never sent.
            GLib.timeout_add(200, loop.quit)

    service = Gio.DBusNodeInfo.new_for_xml(SERVICE_XML).interfaces[0]
    prompt = Gio.DBusNodeInfo.new_for_xml(PROMPT_XML).interfaces[0]
    if mode == "silent":
        # Not even the properties: GDBus would answer their Get itself.
        bus.register_object(SERVICE_PATH, service, service_call, None, None)
    else:
        bus.register_object(SERVICE_PATH, service, service_call, service_property, None)
        bus.register_object(PROMPT_PATH, prompt, prompt_call, None, None)

    def acquired(connection, name):
        print("ready", flush=True)

    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, acquired, lambda *a: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
