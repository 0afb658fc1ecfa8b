#!/usr/bin/python3
"""A small window in the screen's top-left corner whose button can be dragged, offering the URIs
given as arguments as a text/uri-list, the way a file manager offers files. Prints "ready" once
shown and ends when the drag ends."""

import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

uris = sys.argv[1:]
window = Gtk.Window(title="drag source")
window.set_default_size(120, 30)
window.move(0, 0)
button = Gtk.Button(label="files")
button.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
button.drag_source_add_uri_targets()
button.connect("drag-data-get", lambda _w, _ctx, data, _info, _time: data.set_uris(uris))
button.connect("drag-end", lambda *_: Gtk.main_quit())
window.add(button)
window.connect("destroy", Gtk.main_quit)
window.connect("map-event", lambda *_: print("ready", flush=True))
window.show_all()
Gtk.main()
