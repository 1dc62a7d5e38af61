"""A process that uses the emulated cameras on request, for the tests that need several processes
at once. Run it under tools/run-with-camera; it reads one JSON command a line on stdin and answers
each with one JSON line on stdout:

    {"op": "open", "path": "/dev/video0"}            -> {"fd": 3} or {"errno": "ENOENT"}
    {"op": "call", "fd": 3, "ioctl": "S_FMT", ...}    -> {"ok": true, ...} or {"errno": "EBUSY"}
    {"op": "subscribe", "fd": 3, "control": ID}
    {"op": "wait_event", "fd": 3, "timeout_ms": N}    -> {"id": ..., "value": ..., "changes": ...}
                                                         or {"timeout": true}
    {"op": "watch", "path": "/dev"}                   -> inotify on the path (IN_CREATE, IN_DELETE,
                                                         IN_ATTRIB; "events": [names] for others)
    {"op": "watched", "timeout_ms": N}                -> {"events": [["IN_CREATE", "video2"], ...]}
    {"op": "listdir" | "realpath" | "read", "path": P}

Its ioctls go through libc (fcntl.ioctl), its waits through poll(), its inotify through libc's
inotify_add_watch: the calls a program makes."""

import ctypes
import errno
import fcntl
import json
import os
import select
import struct
import sys

libc = ctypes.CDLL(None, use_errno=True)


def ioc(direction, number, size):
    return (direction << 30) | (size << 16) | (ord("V") << 8) | number


W, R = 1, 2
FORMAT_SIZE = 208  # struct v4l2_format
PARM_SIZE = 204  # struct v4l2_streamparm
IOCTLS = {
    "G_FMT": ioc(R | W, 4, FORMAT_SIZE),
    "S_FMT": ioc(R | W, 5, FORMAT_SIZE),
    "TRY_FMT": ioc(R | W, 64, FORMAT_SIZE),
    "REQBUFS": ioc(R | W, 8, 20),
    "G_PARM": ioc(R | W, 21, PARM_SIZE),
    "S_PARM": ioc(R | W, 22, PARM_SIZE),
    "S_INPUT": ioc(R | W, 39, 4),
    "G_CTRL": ioc(R | W, 27, 8),
    "S_CTRL": ioc(R | W, 28, 8),
}
SUBSCRIBE_EVENT = ioc(W, 90, 32)
DQEVENT = ioc(R, 89, 136)
CAPTURE = 1
MMAP = 1
EVENT_CTRL = 3
IN_NAMES = {0x100: "IN_CREATE", 0x200: "IN_DELETE", 0x4: "IN_ATTRIB", 0x20: "IN_OPEN", 0x8: "IN_CLOSE_WRITE",
            0x10: "IN_CLOSE_NOWRITE"}


def fourcc(text):
    return struct.unpack("<I", text.encode())[0]


def call(fd, name, command):
    """One ioctl, its argument built from the command and its answer read back."""
    if name in ("G_FMT", "S_FMT", "TRY_FMT"):
        arg = bytearray(FORMAT_SIZE)
        struct.pack_into("<I", arg, 0, CAPTURE)
        # the union starts at offset 8 (it holds pointers)
        struct.pack_into("<III", arg, 8, command.get("width", 0), command.get("height", 0),
                         fourcc(command.get("fourcc", "YUYV")))
    elif name in ("G_PARM", "S_PARM"):
        arg = bytearray(PARM_SIZE)
        struct.pack_into("<IIIII", arg, 0, CAPTURE, 0, 0, 1, command.get("fps", 30))
    elif name == "REQBUFS":
        arg = bytearray(struct.pack("<III8x", command.get("count", 2), CAPTURE, MMAP))
    elif name == "S_INPUT":
        arg = bytearray(struct.pack("<i", 0))
    else:
        arg = bytearray(struct.pack("<Ii", command["control"], command.get("value", 0)))
    try:
        fcntl.ioctl(fd, IOCTLS[name], arg, True)
    except OSError as error:
        return {"errno": errno.errorcode[error.errno]}
    answer = {"ok": True}
    if name in ("G_FMT", "S_FMT", "TRY_FMT"):
        width, height, code = struct.unpack_from("<III", arg, 8)
        answer.update(width=width, height=height, fourcc=struct.pack("<I", code).decode())
    elif name in ("G_CTRL", "S_CTRL"):
        answer["value"] = struct.unpack_from("<i", arg, 4)[0]
    return answer


def wait_event(fd, timeout_ms):
    poller = select.poll()
    poller.register(fd, select.POLLPRI)
    ready = poller.poll(timeout_ms)
    if not ready:
        return {"timeout": True}
    arg = bytearray(136)
    try:
        fcntl.ioctl(fd, DQEVENT, arg, True)
    except OSError as error:
        return {"errno": errno.errorcode[error.errno], "revents": ready[0][1]}
    # struct v4l2_event: its union (a v4l2_event_ctrl here) at 8, pending and sequence at 72, id at 96
    changes, value, flags = struct.unpack_from("<I4xi4xI", arg, 8)
    pending, sequence = struct.unpack_from("<II", arg, 72)
    control_id = struct.unpack_from("<I", arg, 96)[0]
    return {"id": control_id, "changes": changes, "value": value, "flags": flags, "pending": pending,
            "sequence": sequence}


class Watcher:
    def __init__(self):
        self.fd = libc.inotify_init1(os.O_NONBLOCK)

    def watch(self, path, names=("IN_CREATE", "IN_DELETE", "IN_ATTRIB")):
        mask = sum(bit for bit, text in IN_NAMES.items() if text in names)
        return libc.inotify_add_watch(self.fd, path.encode(), mask)

    def events(self, timeout_ms):
        poller = select.poll()
        poller.register(self.fd, select.POLLIN)
        found = []
        while poller.poll(timeout_ms):
            data = os.read(self.fd, 4096)
            offset = 0
            while offset < len(data):
                _, mask, _, length = struct.unpack_from("<iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
                found += [[text, name] for bit, text in IN_NAMES.items() if mask & bit]
                offset += 16 + length
            timeout_ms = 200  # what belongs to the same change comes at once
        return found


def answer(command, watcher):
    op = command["op"]
    try:
        if op == "open":
            return {"fd": os.open(command["path"], os.O_RDWR | os.O_NONBLOCK)}
        if op == "close":
            os.close(command["fd"])
            return {"ok": True}
        if op == "call":
            return call(command["fd"], command["ioctl"], command)
        if op == "subscribe":
            arg = bytearray(struct.pack("<III20x", EVENT_CTRL, command["control"], 0))
            fcntl.ioctl(command["fd"], SUBSCRIBE_EVENT, arg, True)
            return {"ok": True}
        if op == "wait_event":
            return wait_event(command["fd"], command["timeout_ms"])
        if op == "watch":
            if "events" in command:
                return {"watch": watcher.watch(command["path"], command["events"])}
            return {"watch": watcher.watch(command["path"])}
        if op == "watched":
            return {"events": watcher.events(command["timeout_ms"])}
        if op == "listdir":
            return {"names": sorted(os.listdir(command["path"]))}
        if op == "realpath":
            return {"path": os.path.realpath(command["path"]), "exists": os.path.exists(command["path"])}
        if op == "read":
            with open(command["path"]) as f:
                return {"text": f.read()}
    except OSError as error:
        return {"errno": errno.errorcode.get(error.errno, str(error.errno))}
    return {"error": "unknown op " + op}


def main():
    watcher = Watcher()
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        print(json.dumps(answer(json.loads(line), watcher)), flush=True)


if __name__ == "__main__":
    main()
