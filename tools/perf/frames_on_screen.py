"""Counts the frames a program puts on an X screen, from outside it: the X server's Damage extension
reports every rectangle that drawing changes on the screen; one frame of a video is one batch of
changes that covers most of a frame's area (a status line or a button repainted is not). This counts
what each peer shows the same way, whatever it draws with (X images, OpenGL, SDL).

    counter = FramesOnScreen(":5", min_area=1280 * 720 // 4)
    counter.start(); ...; n0 = counter.frames; ...; n1 = counter.frames; counter.stop()
"""

import ctypes
import select
import threading
import time

DAMAGE_REPORT_RAW_RECTANGLES = 0
DAMAGE_NOTIFY = 0


class _XRectangle(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short),
                ("width", ctypes.c_ushort), ("height", ctypes.c_ushort)]


class _XDamageNotifyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("drawable", ctypes.c_ulong), ("damage", ctypes.c_ulong),
                ("level", ctypes.c_int), ("more", ctypes.c_int), ("timestamp", ctypes.c_ulong),
                ("area", _XRectangle), ("geometry", _XRectangle)]


class _XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("damage", _XDamageNotifyEvent), ("pad", ctypes.c_long * 24)]


class Batches:
    """Groups damage rectangles into batches (a batch ends with the last rectangle of a report) and
    counts the batches whose bounding box covers at least min_area pixels."""

    def __init__(self, min_area):
        self.min_area = min_area
        self.frames = 0
        self._box = None

    def add(self, x, y, width, height, more):
        right, bottom = x + width, y + height
        if self._box is None:
            self._box = [x, y, right, bottom]
        else:
            box = self._box
            box[0], box[1] = min(box[0], x), min(box[1], y)
            box[2], box[3] = max(box[2], right), max(box[3], bottom)
        if not more:
            left, top, right, bottom = self._box
            if (right - left) * (bottom - top) >= self.min_area:
                self.frames += 1
            self._box = None


class FramesOnScreen:
    def __init__(self, display, min_area):
        self._x11 = ctypes.CDLL("libX11.so.6")
        self._damage = ctypes.CDLL("libXdamage.so.1")
        self._x11.XOpenDisplay.restype = ctypes.c_void_p
        self._x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self._x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self._x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        for name in ("XPending", "XConnectionNumber", "XFlush", "XCloseDisplay"):
            getattr(self._x11, name).argtypes = [ctypes.c_void_p]
        self._x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(_XEvent)]
        self._damage.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                                       ctypes.POINTER(ctypes.c_int)]
        self._damage.XDamageCreate.restype = ctypes.c_ulong
        self._damage.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
        self._display = self._x11.XOpenDisplay(display.encode())
        if not self._display:
            raise RuntimeError(f"cannot open the X display {display}")
        event_base, error_base = ctypes.c_int(), ctypes.c_int()
        if not self._damage.XDamageQueryExtension(self._display, ctypes.byref(event_base),
                                                  ctypes.byref(error_base)):
            raise RuntimeError("the X server has no Damage extension")
        self._notify = event_base.value + DAMAGE_NOTIFY
        # Damage on the root window covers the whole screen, every window drawn into included.
        self._damage.XDamageCreate(self._display, self._x11.XDefaultRootWindow(self._display),
                                   DAMAGE_REPORT_RAW_RECTANGLES)
        self._x11.XFlush(self._display)
        self._batches = Batches(min_area)
        self._lock = threading.Lock()
        self._running = False
        self._thread = threading.Thread(target=self._run, daemon=True)

    @property
    def frames(self):
        with self._lock:
            return self._batches.frames

    def start(self):
        self._running = True
        self._thread.start()

    def stop(self):
        self._running = False
        self._thread.join()
        self._x11.XCloseDisplay(self._display)

    def _run(self):
        fd = self._x11.XConnectionNumber(self._display)
        event = _XEvent()
        while self._running:
            if not self._x11.XPending(self._display):
                select.select([fd], [], [], 0.05)
                continue
            self._x11.XNextEvent(self._display, ctypes.byref(event))
            if event.type == self._notify:
                d = event.damage
                with self._lock:
                    self._batches.add(d.area.x, d.area.y, d.area.width, d.area.height, d.more)


if __name__ == "__main__":
    import sys
    counter = FramesOnScreen(sys.argv[1], int(sys.argv[2]))
    counter.start()
    before = counter.frames
    time.sleep(float(sys.argv[3]))
    print(counter.frames - before)
    counter.stop()
