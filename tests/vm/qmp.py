#!/usr/bin/env python3
"""Minimal QMP client for the test bed: qmp.py SOCKET device_del ID

Deletes a device and waits until QEMU reports it gone (DEVICE_DELETED), so the
caller knows the stick has left the bus when this returns."""
import json
import socket
import sys
import time


def main():
    if len(sys.argv) != 4 or sys.argv[2] != "device_del":
        print("usage: qmp.py SOCKET device_del ID", file=sys.stderr)
        return 2
    path, dev = sys.argv[1], sys.argv[3]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    s.connect(path)
    f = s.makefile("rw")

    def send(cmd, **args):
        f.write(json.dumps({"execute": cmd, "arguments": args} if args else {"execute": cmd}) + "\n")
        f.flush()

    events = []

    def answer():
        while True:
            msg = json.loads(f.readline())
            if "event" in msg:
                events.append(msg)
                continue
            return msg

    json.loads(f.readline())  # greeting
    send("qmp_capabilities")
    answer()
    send("device_del", id=dev)
    reply = answer()
    if "error" in reply:
        print(reply["error"].get("desc", "device_del failed"))
        return 1
    deadline = time.monotonic() + 20
    while True:
        if any(e["event"] == "DEVICE_DELETED" and e.get("data", {}).get("device") == dev for e in events):
            return 0
        if time.monotonic() > deadline:
            print("QEMU did not remove " + dev)
            return 1
        events.append(json.loads(f.readline()))


if __name__ == "__main__":
    sys.exit(main())
