#!/usr/bin/python3
"""Stand-ins for a desktop's D-Bus services, for the desktop shell tests.

    desktop-fakes.py watcher|notifications|login1|impostor BUS-ADDRESS

Each prints one JSON object per line on standard output for what it receives or does (the first
is {"event": "ready"} once it owns its name) and takes commands, one per line, on standard input;
it exits when standard input closes.

watcher        a StatusNotifierWatcher that also acts as the tray host: it reads every item that
               registers (all its properties and its menu layout, with their D-Bus signatures) and
               on command "activate" or "click ID" acts on the last registered item.
notifications  a notification server that records every Notify call.
login1         a login manager whose commands "sleep" and "wake" emit PrepareForSleep(true/false).
impostor       the same signals from a peer that does not own the login manager's name.
portal         the settings portal: Read of "org.freedesktop.appearance" "color-scheme" answers
               the current scheme (0 until command "scheme N" sets it, which also emits
               SettingChanged).
"""
import json
import os
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>
"""

NOTIFICATIONS_XML = """
<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>
"""

LOGIN1_XML = """
<node><interface name="org.freedesktop.login1.Manager">
  <signal name="PrepareForSleep"><arg type="b"/></signal>
</interface></node>
"""

PORTAL_XML = """
<node><interface name="org.freedesktop.portal.Settings">
  <method name="Read">
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
  </method>
  <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
</interface></node>
"""


def record(**fields):
    print(json.dumps(fields), flush=True)


def plain(value):
    """A GLib.Variant's value as JSON-ready data, keeping the type of every variant inside."""
    if isinstance(value, GLib.Variant):
        return {"type": value.get_type_string(), "value": plain(value.unpack())}
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    if isinstance(value, dict):
        return {key: plain(item) for key, item in value.items()}
    if isinstance(value, bytes):
        return list(value)
    return value


def typed_dict(variant):
    """An a{sv} variant as {key: {"type", "value"}}, keeping the type of each value."""
    result = {}
    for index in range(variant.n_children()):
        entry = variant.get_child_value(index)
        result[entry.get_child_value(0).get_string()] = plain(
            entry.get_child_value(1).get_variant())
    return result


def connect(address):
    flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
             | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)


def own(connection, name):
    reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "RequestName",
                                 GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"),
                                 Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:
        sys.exit(f"{name} is taken")


def export(connection, path, xml, on_call):
    interface = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
    connection.register_object(path, interface, on_call, None, None)


class Watcher:
    def __init__(self, connection):
        self.connection = connection
        self.items = []
        export(connection, "/StatusNotifierWatcher", WATCHER_XML, self.on_call)
        self.connection.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus",
                                         "NameOwnerChanged", "/org/freedesktop/DBus", None,
                                         Gio.DBusSignalFlags.NONE, self.on_owner_changed)

    def on_call(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = parameters.unpack()
            bus_name, item_path = (sender, service) if service.startswith("/") else (
                service, "/StatusNotifierItem")
            invocation.return_value(None)
            connection.emit_signal(None, "/StatusNotifierWatcher",
                                   "org.kde.StatusNotifierWatcher",
                                   "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (bus_name + item_path,)))
            GLib.idle_add(self.inspect, service, sender, bus_name, item_path)
        else:
            invocation.return_value(None)

    def call(self, bus_name, path, interface, method, arguments, reply_type):
        return self.connection.call_sync(bus_name, path, interface, method, arguments,
                                         GLib.VariantType(reply_type) if reply_type else None,
                                         Gio.DBusCallFlags.NO_AUTO_START, 5000, None)

    def inspect(self, service, sender, bus_name, item_path):
        try:
            owner = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetNameOwner",
                              GLib.Variant("(s)", (bus_name,)), "(s)").unpack()[0]
            reply = self.call(bus_name, item_path, "org.freedesktop.DBus.Properties", "GetAll",
                              GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")
            typed = typed_dict(reply.get_child_value(0))
            menu_path = typed.get("Menu", {}).get("value", "/")
            layout = self.call(bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
            self.items.append((bus_name, item_path, menu_path))
            record(event="registered", service=service, ownerIsSender=(owner == sender),
                   properties=typed, layout=plain(layout.get_child_value(1)))
        except GLib.Error as error:
            record(event="error", step="inspect", message=error.message)
        return False

    def on_owner_changed(self, connection, sender, path, interface, signal, parameters):
        name, old, new = parameters.unpack()
        for bus_name, _, _ in self.items:
            if bus_name == name and old and not new:
                record(event="vanished", service=name)

    def command(self, words):
        if not self.items:
            record(event="error", step=words[0], message="no item registered")
            return
        bus_name, item_path, menu_path = self.items[-1]
        try:
            if words[0] == "activate":
                self.call(bus_name, item_path, "org.kde.StatusNotifierItem", "Activate",
                          GLib.Variant("(ii)", (0, 0)), None)
            elif words[0] == "click":
                self.call(bus_name, menu_path, "com.canonical.dbusmenu", "Event",
                          GLib.Variant("(isvu)", (int(words[1]), "clicked",
                                                  GLib.Variant("i", 0), 0)), None)
            record(event="done", command=" ".join(words))
        except GLib.Error as error:
            record(event="refused", command=" ".join(words), message=error.message)


class Notifications:
    def __init__(self, connection):
        self.next_id = 0
        export(connection, "/org/freedesktop/Notifications", NOTIFICATIONS_XML, self.on_call)

    def on_call(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "Notify":
            self.next_id += 1
            app, replaces, icon, summary, body, actions, hints, timeout = parameters.unpack()
            record(event="notify", signature=parameters.get_type_string(), appName=app,
                   replacesId=replaces, appIcon=icon, summary=summary, body=body,
                   actions=actions, hints=typed_dict(parameters.get_child_value(6)),
                   timeout=timeout)
            invocation.return_value(GLib.Variant("(u)", (self.next_id,)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body", "body-markup"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("fake", "tests", "1", "1.2")))
        else:
            invocation.return_value(None)

    def command(self, words):
        record(event="error", step=words[0], message="unknown command")


class Login1:
    def __init__(self, connection):
        self.connection = connection
        export(connection, "/org/freedesktop/login1", LOGIN1_XML, self.on_call)

    def on_call(self, connection, sender, path, interface, method, parameters, invocation):
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def command(self, words):
        start = words[0] == "sleep"
        self.connection.emit_signal(None, "/org/freedesktop/login1",
                                    "org.freedesktop.login1.Manager", "PrepareForSleep",
                                    GLib.Variant("(b)", (start,)))
        self.connection.flush_sync(None)
        record(event="emitted", start=start)


class Portal:
    PATH = "/org/freedesktop/portal/desktop"
    INTERFACE = "org.freedesktop.portal.Settings"

    def __init__(self, connection):
        self.connection = connection
        self.scheme = 0
        export(connection, self.PATH, PORTAL_XML, self.on_call)

    def on_call(self, connection, sender, path, interface, method, parameters, invocation):
        group, key = parameters.unpack()
        record(event="read", group=group, key=key)
        if method == "Read" and (group, key) == ("org.freedesktop.appearance", "color-scheme"):
            # Read nests the value in a second variant, as the portal's first version does.
            invocation.return_value(
                GLib.Variant("(v)", (GLib.Variant("v", GLib.Variant("u", self.scheme)),)))
        else:
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", key)

    def command(self, words):
        self.scheme = int(words[1])
        self.connection.emit_signal(None, self.PATH, self.INTERFACE, "SettingChanged",
                                    GLib.Variant("(ssv)", ("org.freedesktop.appearance",
                                                           "color-scheme",
                                                           GLib.Variant("u", self.scheme))))
        self.connection.flush_sync(None)
        record(event="emitted", scheme=self.scheme)


ROLES = {
    "watcher": ("org.kde.StatusNotifierWatcher", Watcher),
    "notifications": ("org.freedesktop.Notifications", Notifications),
    "login1": ("org.freedesktop.login1", Login1),
    # Sends what login1 sends, without owning its name.
    "impostor": (None, Login1),
    "portal": ("org.freedesktop.portal.Desktop", Portal),
}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ROLES:
        sys.exit(__doc__)
    name, role = ROLES[sys.argv[1]]
    connection = connect(sys.argv[2])
    peer = role(connection)
    if name:
        own(connection, name)
    loop = GLib.MainLoop()

    pending = bytearray()

    # Reads the descriptor itself: a buffered readline would keep later commands out of sight.
    def on_input(channel, condition):
        chunk = os.read(sys.stdin.fileno(), 4096)
        if not chunk:
            loop.quit()
            return False
        pending.extend(chunk)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            words = line.decode().split()
            if words:
                peer.command(words)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
    record(event="ready", uniqueName=connection.get_unique_name())
    loop.run()


if __name__ == "__main__":
    main()
