#!/usr/bin/python3
"""A stand-in for the UDisks2 service on a private bus, for the tests:
OpenDevice opens /dev/NAME read-only and hands over the descriptor, or, in
'refuse' mode, answers as polkit does when authorization is refused.

    udisks_standin.py BUS_ADDRESS allow|refuse
(run with the system's python3, which has dbus and gi)
"""
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

ADDRESS, MODE = sys.argv[1], sys.argv[2]


class Blocks(dbus.service.FallbackObject):
    @dbus.service.method("org.freedesktop.UDisks2.Block", in_signature="sa{sv}", out_signature="h",
                         path_keyword="path")
    def OpenDevice(self, mode, options, path=None):
        if MODE == "refuse":
            raise dbus.exceptions.DBusException("Not authorized to perform operation",
                                                name="org.freedesktop.UDisks2.Error.NotAuthorized")
        if mode != "r":
            raise dbus.exceptions.DBusException("only read-only opens here",
                                                name="org.freedesktop.UDisks2.Error.Failed")
        fd = os.open("/dev/" + path.rsplit("/", 1)[1], os.O_RDONLY)
        return dbus.types.UnixFd(fd)


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(ADDRESS)
name = dbus.service.BusName("org.freedesktop.UDisks2", bus)
Blocks(bus, "/org/freedesktop/UDisks2/block_devices")
print("ready", flush=True)
GLib.MainLoop().run()
