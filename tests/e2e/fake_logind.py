"""Stands in for logind on a private bus, as far as sleep goes: owns org.freedesktop.login1 there
and sends the manager's PrepareForSleep signal, true before a sleep and false at the resume, each
time a line "sleep" or "resume" comes on standard input. Prints the bus address, then "ready"."""

import subprocess
import sys

from gi.repository import Gio, GLib


def main():
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    try:
        address = bus.stdout.readline().strip()
        connection = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "RequestName", GLib.Variant("(su)", ("org.freedesktop.login1", 4)),
                                     GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
        assert reply.unpack() == (1,), reply  # the primary owner
        print(address, flush=True)
        print("ready", flush=True)
        for line in sys.stdin:
            sleeping = {"sleep": True, "resume": False}[line.strip()]
            connection.emit_signal(None, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                   "PrepareForSleep", GLib.Variant("(b)", (sleeping,)))
            connection.flush_sync(None)
            print("sent", flush=True)
    finally:
        bus.terminate()
        bus.wait()


if __name__ == "__main__":
    main()
