#!/usr/bin/python3
"""A stand-in for the desktop's system prompter, which gnome-keyring asks to show its unlock
prompt, for the tests of a locked keyring.

fake_prompter.py accept|dismiss [--record FILE]

Connects to the session bus (a private one: the tests run under tests/run-with-keyring), claims
the prompter's name and prints "ready" once it owns it. Every password prompt is answered at once:
"accept" with the keyring's password (TAVLIN_TEST_KEYRING_PASSWORD), "dismiss" as a person who
closes the prompt. Every prompt is written to FILE as one JSON line of its properties (title,
message, ...), so a test can count and read them. It runs until it is terminated.

The prompter speaks gcr's private prompter interface. A password travels encrypted: the asking
side sends a Diffie-Hellman public value (the 1536-bit MODP group of RFC 3526), the answer carries
ours and the password under AES-128-CBC with a key made by HKDF-SHA256 from the shared secret.
"""

import argparse
import base64
import json
import os
import signal
import sys

from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.asymmetric import dh
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from gi.repository import Gio, GLib

PROMPTER_NAME = "org.gnome.keyring.SystemPrompter"
PROMPTER_PATH = "/org/gnome/keyring/Prompter"
CALLBACK_INTERFACE = "org.gnome.keyring.internal.Prompter.Callback"
PROMPTER_XML = """
<node>
  <interface name="org.gnome.keyring.internal.Prompter">
    <method name="BeginPrompting"><arg name="callback" type="o" direction="in"/></method>
    <method name="PerformPrompt">
      <arg name="callback" type="o" direction="in"/>
      <arg name="type" type="s" direction="in"/>
      <arg name="properties" type="a{sv}" direction="in"/>
      <arg name="exchange" type="s" direction="in"/>
    </method>
    <method name="StopPrompting"><arg name="callback" type="o" direction="in"/></method>
  </interface>
</node>"""

MODP_1536 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA237327FFFFFFFFFFFFFFFF", 16)
GROUP = dh.DHParameterNumbers(MODP_1536, 2)


def exchange_fields(text):
    """The key=value lines of a secret exchange text ("[sx-aes-1]" and its fields)."""
    fields = {}
    for line in text.splitlines():
        key, sep, value = line.partition("=")
        if sep:
            fields[key.strip()] = value.strip()
    return fields


def encrypted_password(peer_public, password):
    """Our answer to the asking side's exchange: our public value and the password it can open."""
    parameters = GROUP.parameters()
    ours = parameters.generate_private_key()
    peer = dh.DHPublicNumbers(int.from_bytes(base64.b64decode(peer_public), "big"), GROUP).public_key()
    # gnome-keyring keys the cipher with the shared secret as an unsigned number written in as few
    # bytes as it takes; the library's answer is padded to the prime's size, so a secret beginning
    # with a zero byte (one in 256) would key a different cipher.
    shared = ours.exchange(peer).lstrip(b"\0")
    key = HKDF(algorithm=hashes.SHA256(), length=16, salt=None, info=b"").derive(shared)
    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    plain = padder.update(password) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    sealed = encryptor.update(plain) + encryptor.finalize()
    y = ours.public_key().public_numbers().y
    public = y.to_bytes((y.bit_length() + 7) // 8, "big")
    b64 = lambda data: base64.b64encode(data).decode()
    return f"[sx-aes-1]\npublic={b64(public)}\nsecret={b64(sealed)}\niv={b64(iv)}\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("answer", choices=["accept", "dismiss"])
    parser.add_argument("--record")
    args = parser.parse_args()
    password = os.environ.get("TAVLIN_TEST_KEYRING_PASSWORD", "").encode()

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    loop = GLib.MainLoop()

    def ready(sender, callback, reply, exchange=""):
        bus.call(sender, callback, CALLBACK_INTERFACE, "PromptReady",
                 GLib.Variant("(sa{sv}s)", (reply, {}, exchange)), None, Gio.DBusCallFlags.NONE, -1, None, None)

    def on_call(_bus, sender, _path, _interface, method, parameters, invocation):
        values = parameters.unpack()
        invocation.return_value(None)
        callback = values[0]
        if method == "BeginPrompting":
            # The asking side waits for a first, empty "ready" before it prompts.
            ready(sender, callback, "")
        elif method == "PerformPrompt":
            _, kind, properties, exchange = values
            if args.record:
                with open(args.record, "a") as f:
                    f.write(json.dumps({"type": kind, **properties}) + "\n")
            if args.answer == "dismiss":
                ready(sender, callback, "no")
            elif kind == "password":
                ready(sender, callback, "yes", encrypted_password(exchange_fields(exchange)["public"], password))
            else:
                ready(sender, callback, "yes")
        elif method == "StopPrompting":
            bus.call(sender, callback, CALLBACK_INTERFACE, "PromptDone", None, None,
                     Gio.DBusCallFlags.NONE, -1, None, None)

    bus.register_object(PROMPTER_PATH, Gio.DBusNodeInfo.new_for_xml(PROMPTER_XML).interfaces[0], on_call, None, None)
    # A prompter of an earlier test may still hold the name for a moment; ours is queued behind it.
    Gio.bus_own_name_on_connection(bus, PROMPTER_NAME, Gio.BusNameOwnerFlags.NONE,
                                   lambda *_: print("ready", flush=True), None)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


if __name__ == "__main__":
    sys.exit(main())
