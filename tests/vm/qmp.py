#!/usr/bin/env python3
"""QMP client for the test bed.

  qmp.py SOCKET unplug NAME [STICKFILE]  pull stick NAME out; returns once QEMU has removed it
  qmp.py SOCKET plug STICKFILE           plug a stick back in (STICKFILE: JSON written by bed.sh)
  qmp.py SOCKET throttle NAME BPS        hold stick NAME's writes to BPS bytes a second (0: no limit)

Unplugging notes the port in STICKFILE, and the stick goes back to that port,
as a loose plug or a USB reset does.

A stick NAME is usb-bot "bot-NAME" holding scsi-hd "disk-NAME" on block node
"node-NAME". Plugging follows QEMU's two-step usb-bot hot-plug: add the
adapter detached, add its disk, then attach it."""
import json
import os
import re
import socket
import sys
import time


class Qmp:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(30)
        self.sock.connect(path)
        self.f = self.sock.makefile("rw")
        self.events = []
        self.read()  # greeting
        self.call("qmp_capabilities")

    def read(self):
        line = self.f.readline()
        if not line:
            raise OSError("QEMU closed the QMP connection")
        return json.loads(line)

    def call(self, cmd, **args):
        msg = {"execute": cmd}
        if args:
            msg["arguments"] = args
        self.f.write(json.dumps(msg) + "\n")
        self.f.flush()
        while True:
            reply = self.read()
            if "event" in reply:
                self.events.append(reply)
                continue
            if "error" in reply:
                raise RuntimeError(reply["error"].get("desc", cmd + " failed"))
            return reply.get("return")

    def wait_event(self, name, device, seconds):
        deadline = time.monotonic() + seconds
        while True:
            if any(e["event"] == name and e.get("data", {}).get("device") == device for e in self.events):
                return
            if time.monotonic() > deadline:
                raise RuntimeError("QEMU did not remove " + device)
            self.events.append(self.read())


def port_of(q, name):
    text = q.call("human-monitor-command", **{"command-line": "info usb"}) or ""
    m = re.search(r"Port ([0-9.]+),.*ID: bot-" + re.escape(name) + r"\r?$", text, re.M)
    return m.group(1) if m else None


def unplug(q, name, stickfile=None):
    if stickfile:
        port = port_of(q, name)
        with open(stickfile) as f:
            stick = json.load(f)
        if port:
            stick["port"] = port
        with open(stickfile + ".tmp", "w") as f:
            json.dump(stick, f)
        os.replace(stickfile + ".tmp", stickfile)
    q.call("device_del", id="bot-" + name)
    q.wait_event("DEVICE_DELETED", "bot-" + name, 20)
    # The disk's block node outlives the device; drop it so the image can be
    # opened again by a later plug.
    try:
        q.call("blockdev-del", **{"node-name": "node-" + name})
    except RuntimeError:
        pass


def plug(q, stick):
    name = stick["name"]
    # A plain image unless the stick names its own (a blkdebug or nbd node).
    q.call("blockdev-add", driver="raw", **{"node-name": "node-" + name},
           file=stick.get("file") or {"driver": "file", "filename": stick["image"], "aio": "threads"})
    where = {"port": stick["port"]} if stick.get("port") else {}
    q.call("device_add", driver="usb-bot", id="bot-" + name, bus="xhci.0", serial=stick["serial"],
           attached=False, **where)
    q.call("device_add", driver="scsi-hd", id="disk-" + name, bus="bot-" + name + ".0",
           drive="node-" + name, vendor=stick["vendor"], product=stick["product"],
           serial=stick["serial"], removable=True)
    q.call("qom-set", path="bot-" + name, property="attached", value=True)


def throttle(q, name, bps):
    # On the device's own block backend: the stick's graph stays as it is.
    q.call("block_set_io_throttle", id="disk-" + name, bps=0, bps_rd=0, bps_wr=bps,
           iops=0, iops_rd=0, iops_wr=0)


def main():
    if len(sys.argv) not in (4, 5) or sys.argv[2] not in ("unplug", "plug", "throttle"):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        q = Qmp(sys.argv[1])
        if sys.argv[2] == "throttle":
            throttle(q, sys.argv[3], int(sys.argv[4]))
        elif sys.argv[2] == "unplug":
            unplug(q, sys.argv[3], sys.argv[4] if len(sys.argv) == 5 else None)
        else:
            with open(sys.argv[3]) as f:
                plug(q, json.load(f))
    except (OSError, RuntimeError, ValueError) as e:
        print(e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
