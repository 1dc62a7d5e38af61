"""Drives the real Varnolde program for end-to-end tests.

A `Session` starts the built program on a private X server (Xvfb), with a private D-Bus session
and its accessibility bus, and optionally with the emulated camera preloaded. It reads the window
through the accessibility tree and sends real input with xdotool:

    from varnolde_driver import Session

    with Session({"devices": [{"index": 0, "name": "Desk Cam"}]}) as s:
        s.wait_status("Ready")
        s.press("Start")
        s.wait_status("Camera 0 started")
        s.key("Return")
        assert s.checked("Mirror") is False
        assert s.close() == 0

The camera config is the emulator's JSON config as a dict (see tools/camera-emulator/README.md);
`None` means a machine with no camera at all. Unless the config names a `log`, the session gives
the emulator one and `control_log()` reads it.

Use Debian's /usr/bin/python3 (pyatspi lives there). The program is build/varnolde of this
repository, or $VARNOLDE_BINARY; the emulator library is found beside it, or $CAMERA_EMULATOR_LIB.
For a build with AddressSanitizer, its runtime is put first in LD_PRELOAD, before the emulator;
the sanitizer options ($ASAN_OPTIONS, with a log_path: the program's stderr is not kept) pass
through to the program.

The window legitimately stops answering for a moment while the UI thread does blocking work (a
camera switch probes the new camera on it, Start opens the camera, Refresh enumerates). With
libatspi's own reply timeout (0.8 s) an accessibility call made then would time out, and pyatspi
turns most such timeouts into plausible empty answers (a name of "", no state, no children, no
action interface) rather than errors, so they cannot be told apart and asked again. The driver
therefore lets every call wait for the window's reply for up to ANSWER_BOUND seconds; a read or
action that waited that long, or whose reply never came, fails the test with `NotAnswering`.
Every wait longer than NOTED_WAIT is kept in `Session.answer_waits`.

Each Python process keeps one private D-Bus session with its accessibility bus (libatspi connects
to one bus per process); every Session gets its own X server, runtime directory and program.
CTest runs each test in its own process, so parallel tests share nothing.
"""

import atexit
import ctypes
import functools
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# How long the window may go without answering an accessibility call before a test fails. The
# longest freeze the program's behaviour requires is a camera switch: Stop, then the resolution
# probe (the camera opened with up to two back ends and a plain open, five 0.12 s settling waits,
# the release): under 1 s on an idle machine, 2.6 s at most in the soak on a machine loaded
# four times over. A freeze as long as V4L2's read timeout (10 s, what the UI thread would wait
# on a stalled camera if it waited for a read) is a hang and fails.
ANSWER_BOUND = float(os.environ.get("VARNOLDE_E2E_ANSWER_SECONDS", "8"))
# libatspi waits longer for an application in its first seconds on the bus; kept as it is.
_STARTUP_REPLY_MS = 15000
# The X server's screen: the most common one. Tests that need a bigger one say so; the
# performance script sets its own.
SCREEN = os.environ.get("VARNOLDE_E2E_SCREEN", "1920x1080x24")
# Waits for an answer longer than this are noted in Session.answer_waits.
NOTED_WAIT = 0.5

_bus = None  # (dbus-daemon process, session address, a11y address, runtime dir) for this process


def program_path():
    """The program under test: $VARNOLDE_BINARY, else build/varnolde of this repository."""
    path = os.environ.get("VARNOLDE_BINARY") or os.path.join(REPO, "build", "varnolde")
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"program not found at {path}: build it, or set VARNOLDE_BINARY")
    return os.path.abspath(path)


def emulator_path(program):
    """The emulator library: $CAMERA_EMULATOR_LIB, else the one built beside the program."""
    path = os.environ.get("CAMERA_EMULATOR_LIB") or os.path.join(
        os.path.dirname(program), "tools", "camera-emulator", "libcamera_emulator.so")
    if not os.path.exists(path):
        raise RuntimeError(f"camera emulator not found at {path}: build it, or set CAMERA_EMULATOR_LIB")
    return os.path.abspath(path)


def sanitizer_runtime(program):
    """The AddressSanitizer runtime that a sanitizer build of the program links, as a list of at
    most one path: it must come first in LD_PRELOAD when the emulator is preloaded."""
    ldd = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    for line in ldd.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[0].startswith("libasan.so") and parts[1] == "=>":
            return [parts[2]]
    return []


def mouse_move(x, y):
    """xdotool arguments that move the pointer to (x, y) and wait until it is there. A synced move
    to where the pointer already is would wait for ever, so it first steps one pixel aside."""
    return ["mousemove", str(x + 1), str(y), "mousemove", "--sync", str(x), str(y)]


class NotAnswering(AssertionError):
    """The window did not answer accessibility calls for ANSWER_BOUND seconds: it is hung."""


def _no_reply(error):
    """Whether an exception from pyatspi is a call that timed out waiting for the window's reply
    (as opposed to an object that went away)."""
    text = str(error)
    return "Did not receive a reply" in text or "Timeout was reached" in text


def wait_until(predicate, timeout, what):
    """Polls `predicate` until it returns a true value (which is returned) or `timeout` passes."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


def _reads(method):
    """For a Session method that reads the window: NotAnswering when the window keeps it waiting
    for ANSWER_BOUND seconds (see Session._answered)."""

    @functools.wraps(method)
    def patient(self, *args, **kwargs):
        return self._answered(lambda: method(self, *args, **kwargs), method.__name__)

    return patient


def start_xvfb(env, screen):
    """A private X server of the given screen geometry in a session of its own, and its display
    name; it picks a free display number itself and reports it through a pipe."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp"],
        pass_fds=[write_end], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        start_new_session=True)
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as pipe:
        while not number.endswith(b"\n"):
            chunk = pipe.read(1)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
    return xvfb, ":" + number.decode().strip()


def _start_bus():
    """Starts this process's private D-Bus session and accessibility bus, once."""
    global _bus
    if _bus is not None:
        return _bus
    runtime = tempfile.mkdtemp(prefix="varnolde-bus-")
    os.chmod(runtime, 0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    env.pop("DISPLAY", None)
    daemon = subprocess.Popen(
        ["dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:dir=" + runtime],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, start_new_session=True)
    session = daemon.stdout.readline().decode().strip()
    env["DBUS_SESSION_BUS_ADDRESS"] = session
    a11y = subprocess.run(
        ["dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus", "/org/a11y/bus",
         "org.a11y.Bus.GetAddress"], env=env, capture_output=True, text=True, timeout=20).stdout.strip()
    if not session or not a11y:
        raise RuntimeError("could not start the D-Bus session and its accessibility bus")
    # libatspi reads these when it first connects, so they are set before pyatspi is imported.
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = session
    os.environ["AT_SPI_BUS_ADDRESS"] = a11y
    import pyatspi

    pyatspi.setTimeout(int(ANSWER_BOUND * 1000), _STARTUP_REPLY_MS)
    _bus = (daemon, session, a11y, runtime)
    atexit.register(_stop_bus)
    return _bus


def _stop_bus():
    daemon, _, _, runtime = _bus
    # The accessibility bus launcher and registry were started by the daemon in its process group.
    try:
        os.killpg(daemon.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    daemon.wait(timeout=10)
    shutil.rmtree(runtime, ignore_errors=True)


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class _X11:
    """The Xlib calls that xdotool lacks: the close request, the NumLock state and a key pressed
    as it is, without the lock changes xdotool makes around keypad keys."""

    def __init__(self, display):
        self.lib = ctypes.CDLL("libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                        ctypes.c_void_p]
        self.lib.XFlush.argtypes = [ctypes.c_void_p]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.lib.XkbGetIndicatorState.argtypes = [ctypes.c_void_p, ctypes.c_uint,
                                                  ctypes.POINTER(ctypes.c_uint)]
        self.lib.XStringToKeysym.restype = ctypes.c_ulong
        self.lib.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.lib.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.lib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xtest = ctypes.CDLL("libXtst.so.6")
        self.xtest.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.lib.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError(f"cannot open X display {display}")

    def send_close_request(self, window):
        """WM_DELETE_WINDOW, as a window manager sends it when the user closes a window."""
        event = _XEvent()
        message = event.xclient
        message.type = 33  # ClientMessage
        message.window = window
        message.message_type = self.lib.XInternAtom(self.display, b"WM_PROTOCOLS", 0)
        message.format = 32
        message.data[0] = self.lib.XInternAtom(self.display, b"WM_DELETE_WINDOW", 0)
        message.data[1] = 0  # CurrentTime
        event.xclient = message
        self.lib.XSendEvent(self.display, window, 0, 0, ctypes.byref(event))
        self.lib.XFlush(self.display)

    def press_key(self, keysym_name):
        """Presses and releases the key that carries the keysym, whatever the lock state: what
        the program then reads depends on NumLock, as with a real keyboard."""
        keysym = self.lib.XStringToKeysym(keysym_name.encode())
        keycode = self.lib.XKeysymToKeycode(self.display, keysym) if keysym else 0
        if not keycode:
            raise ValueError(f"no key carries the keysym {keysym_name!r}")
        for press in (1, 0):
            self.xtest.XTestFakeKeyEvent(self.display, keycode, press, 0)
            self.lib.XSync(self.display, 0)

    def numlock(self):
        state = ctypes.c_uint(0)
        self.lib.XkbGetIndicatorState(self.display, 0x100, ctypes.byref(state))  # XkbUseCoreKbd
        return bool(state.value & 0x2)  # the "Num Lock" indicator of the default keymap

    def close(self):
        self.lib.XCloseDisplay(self.display)


class Session:
    """One run of the program on its own X server; a context manager.

    camera: the emulator config (a dict), or None for a machine without any camera.
    cwd: the program's working directory (recordings land there); a fresh one by default.
    screen: the X server's screen ("1366x768x24"); SCREEN by default.
    window_manager: run a real window manager with a panel (IceWM and its task bar), so that the
    screen's available area is smaller than the screen and the window gets a frame.
    env: more of the program's environment (QT_SCALE_FACTOR).
    wayland: run the program on a headless Wayland compositor (Weston, `screen` its output's size)
    instead of an X server, with Qt on its wayland platform; only what the accessibility tree
    reads and does works then (no xdotool input, no screen grabs), and close() ends the program
    with SIGTERM, as a session's end does.
    """

    def __init__(self, camera=None, cwd=None, start_timeout=30, screen=None, window_manager=False,
                 env=None, wayland=False):
        self.camera = camera
        self.wayland = wayland
        self.screen = screen or SCREEN
        self.window_manager = window_manager
        self.extra_env = dict(env or {})
        self._wm = None
        self.start_timeout = start_timeout
        self._tmp = tempfile.mkdtemp(prefix="varnolde-e2e-")
        self.cwd = cwd or os.path.join(self._tmp, "cwd")
        os.makedirs(self.cwd, exist_ok=True)
        self.log_path = None
        self.launched_at = None
        self.process = None
        self._xvfb = None
        self._x11 = None
        self._window = None
        self._found = {}
        # (seconds, what): every wait for the window's answer longer than NOTED_WAIT.
        self.answer_waits = []

    # --- lifetime ---

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self._teardown()
            raise
        return self

    def __exit__(self, *exc):
        self._teardown()
        return False

    @property
    def pid(self):
        return self.process.pid

    def _start(self):
        program = program_path()
        _, session, _, _ = _start_bus()
        runtime = os.path.join(self._tmp, "run")
        os.mkdir(runtime, 0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, DBUS_SESSION_BUS_ADDRESS=session,
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
        # Qt 6.4 takes a bus given here as the whole truth and then never turns its bridge on: it
        # must find the accessibility bus through the session bus instead.
        env.pop("AT_SPI_BUS_ADDRESS", None)
        for name in ("LD_PRELOAD", "CAMERA_EMULATOR_CONFIG", "WAYLAND_DISPLAY"):
            env.pop(name, None)

        if self.wayland:
            self._start_weston(env, runtime)
        else:
            self._xvfb, self.display = start_xvfb(env, self.screen)
            env["DISPLAY"] = self.display
        # The harness's own commands (xdotool, ffmpeg) run without the emulator and the sanitizer
        # runtime: those are preloaded into the program under test only.
        self._env = dict(env)
        if not self.wayland:
            self._x11 = _X11(self.display)
        if self.window_manager:
            self._start_window_manager()
        env.update(self.extra_env)

        if self.camera is not None:
            config = dict(self.camera)
            if "log" not in config:
                config["log"] = os.path.join(self._tmp, "camera-log.jsonl")
            self.log_path = config["log"]
            config_path = os.path.join(self._tmp, "camera.json")
            with open(config_path, "w") as f:
                json.dump(config, f)
            env["CAMERA_EMULATOR_CONFIG"] = config_path
            env["LD_PRELOAD"] = ":".join(sanitizer_runtime(program) + [emulator_path(program)])

        # time.monotonic() just before the exec (CLOCK_MONOTONIC), for start-up figures.
        self.launched_at = time.monotonic()
        self.process = subprocess.Popen([program], cwd=self.cwd, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.wayland:
            wait_until(lambda: self._answered(self._app, "start-up") is not None, self.start_timeout,
                       "the accessibility tree")
            return
        self._window = wait_until(self._find_x_window, self.start_timeout, "the Varnolde window")
        wait_until(lambda: self._answered(self._app, "start-up") is not None, self.start_timeout,
                   "the accessibility tree")
        if self.window_manager:
            # The window manager maps the window in its frame when it is ready; it then takes the
            # focus as a window manager gives it.
            def activated():
                return subprocess.run(["xdotool", "windowactivate", "--sync", str(self._window)],
                                      env=self._env, capture_output=True, timeout=20).returncode == 0
            wait_until(activated, 10, "the window to be activated")
        else:
            self._xdo("windowfocus", "--sync", str(self._window))

    def _start_weston(self, env, runtime):
        """A headless Weston with its desktop shell, its output `screen` large; the program's
        environment then points Qt at it."""
        width, height = self.screen.split("x")[:2]
        socket = "wayland-varnolde"
        self._xvfb = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", f"--socket={socket}", f"--width={width}",
             f"--height={height}", "--idle-time=0"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        wait_until(lambda: os.path.exists(os.path.join(runtime, socket)), 15, "Weston's socket")
        self.display = None
        env.pop("DISPLAY", None)
        env.update(WAYLAND_DISPLAY=socket, QT_QPA_PLATFORM="wayland")

    def _start_window_manager(self):
        """IceWM with its task bar, its own configuration kept away from the user's; ready once it
        has published the available area (_NET_WORKAREA) smaller than the screen."""
        home = os.path.join(self._tmp, "icewm")
        os.makedirs(home)
        with open(os.path.join(home, "preferences"), "w") as f:
            f.write("TaskBarAtTop=0\nTaskBarAutoHide=0\nShowTaskBar=1\nTaskBarShowClock=0\n")
        env = dict(self._env, ICEWM_PRIVCFG=home)
        self._wm = subprocess.Popen(["icewm", "--replace"], env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    start_new_session=True)
        width, height = (int(v) for v in self.screen.split("x")[:2])

        def panel_reserved():
            area = self.work_area()
            return area if area and (area[2], area[3]) != (width, height) else None
        wait_until(panel_reserved, 15, "the window manager's panel")

    def _root_property(self, name, window="-root"):
        args = ["xprop", window, name] if window == "-root" else ["xprop", "-id", str(window), name]
        out = subprocess.run(args, env=self._env, capture_output=True, text=True, timeout=10).stdout
        if "=" not in out:
            return None
        return [int(v) for v in out.split("=", 1)[1].replace(",", " ").split()]

    def work_area(self):
        """The screen's available area as the window manager reports it (_NET_WORKAREA): (x, y,
        width, height) in screen pixels, or None without a window manager."""
        values = self._root_property("_NET_WORKAREA")
        return tuple(values[:4]) if values and len(values) >= 4 else None

    def window_frame(self):
        """The window with the window manager's frame around it: (x, y, width, height) in screen
        pixels, read from the X server."""
        x, y, w, h = self.window_contents()
        extents = self._root_property("_NET_FRAME_EXTENTS", self._window) or [0, 0, 0, 0]
        left, right, top, bottom = extents[:4]
        return x - left, y - top, w + left + right, h + top + bottom

    def window_contents(self):
        """The window without the window manager's frame: (x, y, width, height) in screen pixels,
        read from the X server."""
        info = subprocess.run(["xwininfo", "-id", str(self._window)], env=self._env,
                              capture_output=True, text=True, check=True, timeout=10).stdout
        fields = {}
        for line in info.splitlines():
            if ":" in line:
                key, value = line.split(":", 1)
                fields[key.strip()] = value.strip()
        return (int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]),
                int(fields["Width"]), int(fields["Height"]))

    def resize_window(self, width, height):
        """Resizes the window by hand, as a user drags its corner: to width x height screen
        pixels."""
        self._xdo("windowsize", "--sync", str(self._window), str(width), str(height))

    def _teardown(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)
        if self._wm is not None:
            self._wm.terminate()
            try:
                self._wm.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._wm.kill()
                self._wm.wait()
            self._wm = None
        if self._x11 is not None:
            self._x11.close()
            self._x11 = None
        if self._xvfb is not None:
            self._xvfb.terminate()
            try:
                self._xvfb.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._xvfb.kill()
                self._xvfb.wait()
            self._xvfb = None
        shutil.rmtree(self._tmp, ignore_errors=True)

    def close(self, timeout=10):
        """Asks the window to close, as a window manager does; returns the program's exit status.
        On Wayland the program is sent SIGTERM instead."""
        if self.wayland:
            self.process.send_signal(signal.SIGTERM)
        else:
            self._x11.send_close_request(self._window)
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"the program did not end within {timeout} s of the close request")

    # --- the accessibility tree ---

    def _answered(self, call, what):
        """call(), which reads the window or acts on it; NotAnswering when a reply did not come, or
        came only after ANSWER_BOUND seconds (its answer may then be one of pyatspi's empty
        stand-ins). Any other error is the caller's."""
        began = time.monotonic()
        try:
            value = call()
        except NotAnswering:
            raise
        except Exception as error:
            if _no_reply(error):
                raise NotAnswering(f"the window did not answer ({what}) within {ANSWER_BOUND} s; "
                                   f"the program is hung") from error
            raise
        waited = time.monotonic() - began
        if waited >= ANSWER_BOUND:
            raise NotAnswering(f"the window did not answer ({what}) within {ANSWER_BOUND} s; "
                               f"the program is hung")
        if waited > NOTED_WAIT:
            self.answer_waits.append((round(waited, 2), what))
        return value

    def _app(self):
        import pyatspi  # imported late: the bus addresses must be in the environment first

        for app in pyatspi.Registry.getDesktop(0):
            try:
                if app is not None and app.get_process_id() == self.process.pid and app.childCount:
                    return app
            except Exception as error:
                if _no_reply(error):
                    raise
                continue
        return None

    def _find(self, predicate, what, timeout=5, cache_key=None):
        """The first accessible below the program's windows that satisfies `predicate`."""
        if cache_key is not None and cache_key in self._found:
            return self._found[cache_key]

        def search():
            app = self._app()
            stack = list(app) if app is not None else []
            while stack:
                node = stack.pop(0)
                if node is None:
                    continue
                try:
                    if predicate(node):
                        return node
                    stack.extend(node)
                except Exception as error:
                    if _no_reply(error):
                        raise
                    continue
            return None

        node = wait_until(search, timeout, what)
        if cache_key is not None:
            self._found[cache_key] = node
        return node

    @staticmethod
    def _fresh(node):
        node.clearCache()
        return node

    def _by_description(self, description, role=None):
        import pyatspi

        def matches(node):
            return node.description == description and (role is None or node.getRole() == role)

        return self._find(matches, f"the control described as {description!r}", cache_key=("d", description))

    def _by_name(self, role, name):
        return self._find(lambda n: n.getRole() == role and n.name == name, f"{name!r}",
                          cache_key=("n", role, name))

    def _do(self, node, action_name):
        """Runs an action of `node`."""

        def act():
            action = node.queryAction()
            for i in range(action.nActions):
                if action.getName(i) == action_name:
                    action.doAction(i)
                    return
            raise RuntimeError(f"{node.name!r} has no action {action_name!r}")

        self._answered(act, action_name)

    @_reads
    def _box(self, node):
        import pyatspi

        e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return e.x, e.y, e.width, e.height

    # --- reading the window ---

    @_reads
    def title(self):
        """The main window's title."""
        import pyatspi

        app = self._app()
        names = [w.name for w in app if w is not None and w.getRole() in (pyatspi.ROLE_FILLER, pyatspi.ROLE_FRAME)]
        return names[0] if names else None

    @_reads
    def status(self):
        """The status line's text."""
        return self._fresh(self._by_description("status")).name

    def wait_status(self, text, timeout=5):
        """Waits until the status line reads `text`; on timeout, fails showing what it read."""
        try:
            wait_until(lambda: self.status() == text, timeout, f"the status {text!r}")
        except TimeoutError:
            raise AssertionError(f"status is {self.status()!r}, expected {text!r} within {timeout} s")

    @_reads
    def combo(self, description):
        """The text a combo box shows ("camera" or "resolution")."""
        return self._fresh(self._by_description(description)).name

    @_reads
    def combo_items(self, description):
        """The entries of a combo box's list, in order."""
        import pyatspi

        combo = self._by_description(description)
        items = []
        for child in self._fresh(combo):
            if child is not None and child.getRole() == pyatspi.ROLE_LIST:
                items = [self._fresh(item).name for item in self._fresh(child) if item is not None]
        return items

    @_reads
    def sharpness(self):
        """The meter's raw readings ("Sharpness 206064.8   best 206776.3 at focus 150"), the
        accessible description of its bar; empty before the first frame."""
        import pyatspi

        return self._fresh(self._by_name(pyatspi.ROLE_PROGRESS_BAR, "Sharpness of best")).description

    @_reads
    def meter(self):
        """What the meter shows: (its text, such as "Sharpness 87% of best (focus 150)", and the
        bar's value)."""
        import pyatspi

        bar = self._fresh(self._by_name(pyatspi.ROLE_PROGRESS_BAR, "Sharpness of best"))
        return self._fresh(self._by_description("sharpness")).name, bar.queryValue().currentValue

    @_reads
    def frame_rate(self):
        """The frame-rate label's text beside the sharpness meter, after the frames' size
        ("1920x1080, 30.0 fps", with ", 3 damaged frames skipped" once there are any); empty while
        no preview runs."""
        return self._fresh(self._by_description("frame rate")).name

    @_reads
    def scale(self):
        """The scale the preview shows the frames at ("50%"), or "" while it is 1 (the label is
        then hidden)."""
        import pyatspi

        label = self._fresh(self._by_description("scale"))
        return label.name if label.getState().contains(pyatspi.STATE_SHOWING) else ""

    @_reads
    def box_of(self, description):
        """The on-screen box of the widget with this accessible description ("status", "frame
        rate", "sharpness"): (x, y, width, height)."""
        return self._box(self._by_description(description))

    @_reads
    def window_box(self):
        """The main window's contents on screen, as the accessibility tree gives them."""
        return self._box(self._answered(
            lambda: self._find(lambda n: n.name == "Varnolde", "the main window", cache_key="window"),
            "the main window"))

    @_reads
    def preview_area_box(self):
        """The room the preview has (the scroll area around the picture): (x, y, width, height)."""
        return self._box(self._find(lambda n: n.name == "Preview area", "the preview area",
                                    cache_key="preview area"))

    @_reads
    def plot_summary(self):
        """The summary line of the best-focus plot ("31 steps, 160 frames, 5.4 s"), empty before a sweep."""
        plot = self._find(lambda n: n.name == "Best focus plot", "the best-focus plot", cache_key="plot")
        return self._fresh(plot).description

    @_reads
    def checked(self, check_box_text):
        """Whether the check box ("Mirror", "Autofocus") is ticked."""
        import pyatspi

        box = self._fresh(self._by_name(pyatspi.ROLE_CHECK_BOX, check_box_text))
        return box.getState().contains(pyatspi.STATE_CHECKED)

    @_reads
    def control_state(self, name):
        """Whether the button, check box or spin box named `name` ("Find Max (M)", "Autofocus",
        "Focus" for the focus box) can be used, and its accessible description (a button's or
        check box's tooltip, where it has no description of its own)."""
        import pyatspi

        roles = (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_SPIN_BUTTON)
        node = self._fresh(self._find(lambda n: n.getRole() in roles and n.name == name, f"{name!r}",
                                      cache_key=("c", name)))
        return node.getState().contains(pyatspi.STATE_ENABLED), node.description

    @_reads
    def focus_text(self):
        """The focus spin box's text."""
        return self._fresh(self._by_description("focus")).queryText().getText(0, -1)

    @_reads
    def preview_box(self):
        """The preview's on-screen box: (x, y, width, height) in screen pixels."""
        return self._box(self._by_description("preview"))

    def wait_preview(self, timeout=10, size=None):
        """Waits until the preview shows a picture (of `size`, (width, height), when given: the
        preview has its own size until the first frame reaches it); returns its on-screen box."""
        def shown(box):
            if size is not None:
                return box if (box[2], box[3]) == tuple(size) else None
            return box if box[2] > 0 and box[3] > 0 else None
        what = "a picture in the preview" if size is None else f"a {size[0]}x{size[1]} picture in the preview"
        return wait_until(lambda: shown(self.preview_box()), timeout, what)

    def wait_picture_still(self, timeout=5):
        """Waits until the preview's box is the same twice 0.3 s apart: the window's fit to a
        started preview comes after its first frame and moves the picture (a slow run fits late).
        Returns quietly at `timeout`; the caller's checks say what is wrong."""
        last = None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            box = self.preview_box()
            if box == last:
                return
            last = box
            time.sleep(0.3)

    def _message_boxes(self):
        """Every message box the program has, oldest first, as (window, title, text, showing). A
        box can be there without showing: one answered while a box opened after it was still
        open stays until that one closes (each waits in its own nested event loop)."""
        import pyatspi

        app = self._app()
        boxes = []
        for window in app if app is not None else []:
            try:
                if window is None or window.getRole() not in (pyatspi.ROLE_ALERT, pyatspi.ROLE_DIALOG):
                    continue
                showing = window.getState().contains(pyatspi.STATE_SHOWING)
                labels = [n.name for n in window if n is not None and n.getRole() == pyatspi.ROLE_LABEL and n.name]
                boxes.append((window, window.name, "\n".join(labels), showing))
            except Exception as error:  # a box that closed while it was being read is no box
                if _no_reply(error):
                    raise
                continue
        return boxes

    def _front_box(self):
        """The message box the user sees in front and can answer, or None: the newest one showing.
        Each box blocks the windows opened before it, and boxes join the application's windows in
        the order they open."""
        showing = [box for box in self._message_boxes() if box[3]]
        return showing[-1] if showing else None

    @_reads
    def dialog(self):
        """(title, text) of the message box in front, or None."""
        box = self._front_box()
        return None if box is None else box[1:3]

    @_reads
    def boxes(self):
        """(title, text, showing) of every message box the program has, oldest first: what a
        failure message shows."""
        return [box[1:] for box in self._message_boxes()]

    def wait_dialog(self, timeout=5):
        """Waits for a message box and returns its (title, text)."""
        return wait_until(self.dialog, timeout, "a message box")

    def dismiss(self):
        """Closes the message box in front with its button, as the user would, and waits until it
        has closed. A box that was open behind it shows again then."""
        import pyatspi

        def front_button():
            box = self._front_box()
            if box is None:
                raise RuntimeError("no message box is open")
            stack = list(box[0])
            while stack:
                node = stack.pop(0)
                if node is not None and node.getRole() == pyatspi.ROLE_PUSH_BUTTON:
                    return box, node
                stack.extend(c for c in node if node is not None)
            raise RuntimeError(f"the message box {box[1:3]!r} has no button")

        (window, title, text, _), button = self._answered(front_button, "the message box's button")
        self._do(button, "Press")

        def closed():
            try:
                state = window.getState()
                return state.contains(pyatspi.STATE_DEFUNCT) or not state.contains(pyatspi.STATE_SHOWING)
            except Exception as error:  # the box has gone from the tree
                if _no_reply(error):
                    raise
                return True

        try:
            wait_until(lambda: self._answered(closed, "the message box's state"), 5,
                       "the message box to close")
        except TimeoutError:
            raise TimeoutError(f"the message box {(title, text)!r} did not close within 5 s of a "
                               f"press on its button; the program's boxes: {self.boxes()}") from None

    # --- input ---

    def press(self, button_text):
        """Presses a push button ("Start", "Stop", "Refresh", ...) through its "Press" action."""
        import pyatspi

        button = self._answered(lambda: self._by_name(pyatspi.ROLE_PUSH_BUTTON, button_text),
                                f"the button {button_text!r}")
        self._do(button, "Press")

    def _xdo(self, *args):
        subprocess.run(["xdotool", *args], env=self._env, check=True, timeout=20,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def key(self, *keysyms):
        """Types keys by X11 keysym name into the window, for example key("Return") or key("KP_Add").

        xdotool presses Num_Lock around keypad digit keys, which can leave NumLock changed: use
        keypad() for those.
        """
        self._xdo("windowfocus", "--sync", str(self._window))
        self._xdo("key", "--delay", "30", *keysyms)

    def hold(self, keysym, seconds):
        """Holds a key down for `seconds`: the X server repeats it as a held key does."""
        self._xdo("windowfocus", "--sync", str(self._window))
        self._xdo("keydown", keysym)
        time.sleep(seconds)
        self._xdo("keyup", keysym)

    def keypad(self, *keysyms):
        """Presses the keys that carry these keysyms, one after the other, with no modifier and
        no change of NumLock: keypad("KP_8") is the keypad's 8, which the program reads as KP_8
        with NumLock on and as KP_Up with it off. Call set_numlock() first."""
        self._xdo("windowfocus", "--sync", str(self._window))
        for keysym in keysyms:
            self._x11.press_key(keysym)
            time.sleep(0.03)

    def set_numlock(self, on):
        """Sets the keyboard's NumLock state."""
        if self._x11.numlock() != on:
            self._xdo("key", "Num_Lock")
            wait_until(lambda: self._x11.numlock() == on, 5, "NumLock to change")

    def numlock(self):
        """Whether NumLock is on."""
        return self._x11.numlock()

    def click(self, x, y, button=1):
        """A mouse click at a screen position."""
        self._xdo(*mouse_move(x, y), "click", str(button))

    def _click_box(self, box):
        """A left click in the middle of a box the accessibility tree gave. Qt gives boxes in its
        own device independent pixels: on a screen it scales (QT_SCALE_FACTOR), the click goes to
        the screen pixel under the box's middle."""
        x, y, w, h = box
        factor = float(self.extra_env.get("QT_SCALE_FACTOR", "1"))
        self.click(round((x + w // 2) * factor), round((y + h // 2) * factor))

    def click_check_box(self, text):
        """A left click in the middle of a check box ("Peaking", "Magnifier", ...)."""
        import pyatspi

        self._click_box(self._box(self._answered(
            lambda: self._by_name(pyatspi.ROLE_CHECK_BOX, text), f"the check box {text!r}")))

    def click_control(self, description):
        """A left click in the middle of a control ("focus" for the focus box)."""
        self._click_box(self._box(self._by_description(description)))

    def _preview_centre(self):
        x, y, w, h = self.preview_box()
        return x + w // 2, y + h // 2

    def preview_point(self, dx=0, dy=0):
        """The screen position (dx, dy) pixels away from the preview's centre."""
        x, y = self._preview_centre()
        return x + dx, y + dy

    def move_pointer(self, x, y):
        """Moves the pointer to (x, y) in one motion event and waits until it is there; a move to
        where it already is sends nothing. X delivers motions that come faster than the program
        takes them as one, so a caller that needs each motion seen on its own paces them."""
        where = subprocess.run(["xdotool", "getmouselocation", "--shell"], env=self._env, check=True,
                               capture_output=True, text=True, timeout=20).stdout
        fields = dict(line.split("=", 1) for line in where.split() if "=" in line)
        if (int(fields["X"]), int(fields["Y"])) != (x, y):
            self._xdo("mousemove", "--sync", str(x), str(y))

    def button_down(self, button):
        """Presses a mouse button (1 left, 2 middle, 3 right) where the pointer is."""
        self._xdo("mousedown", str(button))

    def button_up(self, button):
        """Releases a mouse button where the pointer is."""
        self._xdo("mouseup", str(button))

    def drag(self, button, dx, dy, steps=10):
        """Drags on the preview with a mouse button (1 left, 2 middle, 3 right) by (dx, dy) pixels,
        from its centre, in `steps` motion events."""
        x, y = self._preview_centre()
        self._xdo(*mouse_move(x, y), "mousedown", str(button))
        for i in range(1, steps + 1):
            self._xdo(*mouse_move(x + dx * i // steps, y + dy * i // steps))
        self._xdo("mouseup", str(button))

    def wheel(self, notches):
        """Turns the wheel over the preview; positive notches turn it away from the user."""
        x, y = self._preview_centre()
        button = "4" if notches > 0 else "5"
        self._xdo(*mouse_move(x, y), "click", "--repeat", str(abs(notches)),
                  "--delay", "30", button)

    def pick(self, description, entry_text):
        """Opens a combo box with the mouse and clicks the entry that reads `entry_text`."""
        import pyatspi

        self._click_box(self._box(self._answered(lambda: self._by_description(description),
                                                 description)))

        def visible_entry():
            combo = self._by_description(description)
            for child in self._fresh(combo):
                if child is not None and child.getRole() == pyatspi.ROLE_LIST:
                    for item in child:
                        if item is not None and item.name == entry_text:
                            box = self._box(item)
                            return box if box[2] > 0 and box[3] > 0 else None
            return None

        self._click_box(wait_until(lambda: self._answered(visible_entry, f"the entry {entry_text!r}"),
                                   5, f"the entry {entry_text!r} to show"))

    # --- the outside world ---

    def control_log(self):
        """The emulator's log: one dict per open, format change, stream on/off and control write."""
        if self.log_path is None or not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def screenshot(self, path):
        """Saves a PNG of the program's window."""
        x, y, w, h = self._box(self._answered(
            lambda: self._find(lambda n: n.name == "Varnolde", "the main window", cache_key="window"),
            "the main window"))
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", f"{w}x{h}",
                        "-i", f"{self.display}+{x},{y}", "-frames:v", "1", path],
                       env=self._env, check=True, timeout=30, stdin=subprocess.DEVNULL)

    def grab(self, x, y, w, h):
        """What the screen shows in a box of screen pixels, read from the X server: (BGR bytes,
        width, height)."""
        return subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0",
                               "-video_size", f"{w}x{h}",
                               "-i", f"{self.display}+{x},{y}", "-frames:v", "1", "-f", "rawvideo",
                               "-pix_fmt", "bgr24", "-"],
                              env=self._env, capture_output=True, check=True, timeout=30,
                              stdin=subprocess.DEVNULL).stdout, w, h

    def grab_preview(self):
        """What the screen shows in the preview's box, read from the X server: (BGR bytes, width,
        height)."""
        return self.grab(*self.preview_box())

    def grab_area(self):
        """What the screen shows in the preview's room (the scroll area around the picture):
        (BGR bytes, width, height)."""
        return self.grab(*self.preview_area_box())

    def _find_x_window(self):
        result = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid), "--name", "^Varnolde$"],
                                env=self._env, capture_output=True, text=True)
        if self.process.poll() is not None:
            raise RuntimeError(f"the program ended during start-up with status {self.process.returncode}")
        ids = result.stdout.split()
        return int(ids[0]) if ids else None
