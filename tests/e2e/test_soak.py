"""The soak: the real program driven for a while with a seeded random mix of everything a user
does, against emulated cameras that unplug, stall, refuse control writes or do not open, and come
back on the next open. Throughout, the program answers; after warm-up its descriptors, threads
and memory stay flat; every recording it makes is complete; closing the window ends it at once.

A second soak kills the program during recordings at seeded moments and restarts it; every
recording it made plays.

    VARNOLDE_SOAK_SECONDS (default 180) and VARNOLDE_SOAK_SEED (default 7) set the run;
    /usr/bin/python3 -m pytest -s tests/e2e/test_soak.py prints its figures.
"""

import collections
import contextlib
import glob
import json
import os
import random
import shutil
import signal
import subprocess
import tempfile
import time

from varnolde_driver import NOTED_WAIT, NotAnswering, Session, mouse_move, wait_until

SECONDS = float(os.environ.get("VARNOLDE_SOAK_SECONDS", "180"))
SEED = int(os.environ.get("VARNOLDE_SOAK_SEED", "7"))

# What "flat" allows after warm-up, at quiet moments (no preview, no recording, no frame loop
# left): the same descriptors give or take a few that Qt and the accessibility bridge open
# lazily, a thread or two more, and a heap that may settle a little higher (about 44 frames: the
# laptop cameras' frames are 2.7 MB each at 1280x720). Not counted: the threads of Qt's own thread pool, which come with image work
# and end after 30 s idle, and the event descriptors (eventfd) that every such thread holds.
FD_SLACK = 3
THREAD_SLACK = 2
RSS_SLACK_KB = 120 * 1024
# After Stop, a frame loop stuck in a stalled camera's read keeps its thread and the device until
# the read gives up (V4L2's select timeout, 10 s); a quiet sample waits this long for it.
SETTLE_SECONDS = 12.0

WRITES_REFUSED = {name: {"writable": False} for name in
                  ("focus_absolute", "focus_auto", "exposure_auto", "pan_absolute", "tilt_absolute", "zoom_absolute")}


def cameras():
    # Laptop cameras (1280x720 at 30 frames per second in MJPEG), with their faults; the one that
    # refuses control writes a 1080p webcam, which has every control to refuse.
    def device(index, name, **options):
        d = {"index": index, "profile": "laptop-camera", "name": name}
        d.update(options)
        return d

    return {"devices": [
        device(0, "Steady Cam"),
        device(1, "Flaky Cam", unplug_after_frames=90),
        device(2, "Stalling Cam", stall_after_frames=60),
        device(3, "Locked Cam", profile="webcam-1080p", controls=WRITES_REFUSED),
        device(4, "Busy Cam", refuse_open=True),
    ]}


# Every row of the key table, by keysym and by character, and keys that match no row.
KEYS = ["Escape", "Return", "KP_Enter", "d", "D", "KP_Decimal", "period", "a", "A", "KP_0", "0",
        "8", "KP_8", "KP_Up", "2", "KP_2", "KP_Down", "plus", "KP_Add", "minus", "KP_Subtract", "5",
        "KP_5", "f", "F", "4", "KP_4", "Left", "KP_Left", "6", "KP_6", "Right", "KP_Right",
        "asterisk", "KP_Multiply", "slash", "KP_Divide", "m", "r", "R", "ctrl+d", "shift+8",
        "KP_1", "KP_Begin", "Up", "Down", "x", "F5"]


def thread_names(pid):
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(OSError), open(f"/proc/{pid}/task/{task}/comm") as f:
            names.append(f.read().strip())
    return names


def sample(pid):
    """(open descriptors, threads, resident memory in kB) of the process, without Qt's pool
    threads and the event descriptors (see FD_SLACK)."""
    fds = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):
            fds += os.readlink(f"/proc/{pid}/fd/{fd}") != "anon_inode:[eventfd]"
    threads = sum(name != "Thread (pooled)" for name in thread_names(pid))
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return fds, threads, int(fields["VmRSS"][0])


def what_is_open(pid):
    """What the process holds, for a failure message: its descriptors by kind of target and its
    threads by name."""
    targets = collections.Counter()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            targets[target if target.startswith("anon_inode") else target.split(":[")[0]] += 1
    return dict(targets), dict(collections.Counter(thread_names(pid)))


def probe(path):
    """Frames in a recording as ffprobe decodes them. A file that ffprobe cannot read (one left
    incomplete) fails, and so does one without a video stream or frames: a recording that ended
    before its first frame leaves no file."""
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height,nb_read_frames", "-of", "json", path],
        capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, f"ffprobe cannot read {path}: {result.stderr}"
    streams = json.loads(result.stdout)["streams"]
    assert streams and streams[0]["codec_name"] == "mpeg4", f"{path}: {streams}"
    frames = int(streams[0]["nb_read_frames"])
    assert frames >= 1, f"{path} holds no frame"
    return frames


class Soak:
    def __init__(self, session, rng):
        self.s = session
        self.rng = rng
        self.done = collections.Counter()
        # (seconds, what was read, the operation it followed) of every wait for the window's answer
        self.waits = []
        # The latest operations, (seconds into the run, what), shown when the soak fails.
        self.trail = collections.deque(maxlen=20)
        self.began = time.monotonic()

    def dismiss_boxes(self):
        # Operations sent while a box was open may each bring a box of their own (a camera that
        # refuses the user says so at every Start; a button pressed through the accessibility
        # tree reaches the window behind a box and opens another over it): they are answered one
        # after the other, the one in front first, and boxes that never stop coming fail the soak.
        deadline = time.monotonic() + 30
        answered, stuck = [], []
        while (front := self.s.dialog()) is not None:
            if time.monotonic() >= deadline:
                raise AssertionError(
                    f"message boxes kept coming for 30 s: {front}; answered "
                    f"{dict(collections.Counter(answered))}; pressed without closing {stuck}; the "
                    f"program's boxes (title, text, showing) {self.s.boxes()}; {self.window_answers()}")
            if sum(showing for _, _, showing in self.s.boxes()) > 1:
                self.done["box in front of another"] += 1
            try:
                self.s.dismiss()
                answered.append(front)
            except TimeoutError:
                stuck.append(front)  # pressed again until the 30 s are up
            self.done["box dismissed"] += 1

    def window_answers(self):
        """Whether the main window answers, for a failure message: what its status line reads
        and how long the reading took."""
        began = time.monotonic()
        try:
            status = self.s.status()
        except NotAnswering as error:
            return f"the window does not answer: {error}"
        return f"the window answers: status {status!r} read in {time.monotonic() - began:.2f} s"

    def op_button(self):
        button = self.rng.choice(["Start", "Start", "Stop", "Refresh", "Record (R)"])
        self.s.press(button)
        return f"press {button}"

    def op_pick(self, description):
        items = self.s.combo_items(description)
        if not items:
            return f"no {description} to pick"
        entry = self.rng.choice(items)
        try:
            self.s.pick(description, entry)
        except TimeoutError:
            self.s.key("Escape")  # the list did not show the entry: close it
            self.done["pick missed"] += 1
        return f"pick {description} {entry}"

    def op_key(self):
        keys = self.rng.sample(KEYS, self.rng.randint(1, 3))
        self.s.key(*keys)
        return "keys " + " ".join(keys)

    def op_drag(self):
        self.s.drag(self.rng.choice([1, 3]), self.rng.randint(-120, 120), self.rng.randint(-120, 120),
                    steps=self.rng.randint(2, 8))
        return "drag"

    def op_wheel(self):
        self.s.wheel(self.rng.choice([-3, -1, 1, 2, 4]))
        return "wheel"

    def op_chord(self):
        # Both buttons held together while the mouse moves, released in either order.
        x, y, w, h = self.s.preview_box()
        x, y = x + w // 2, y + h // 2
        first, second = self.rng.sample([1, 3], 2)
        self.s._xdo(*mouse_move(x, y), "mousedown", str(first), "mousedown", str(second),
                    *mouse_move(x + self.rng.randint(-60, 60), y + self.rng.randint(-60, 60)),
                    "mouseup", str(self.rng.choice([first, second])), "mouseup", "1", "mouseup", "3")
        return "chord"

    def op_middle(self):
        x, y, w, h = self.s.preview_box()
        self.s.click(x + w // 2, y + h // 2, button=2)
        return "middle click"

    def step(self):
        ops = [(self.op_button, 30), (lambda: self.op_pick("camera"), 6), (lambda: self.op_pick("resolution"), 3),
               (self.op_key, 30), (self.op_drag, 10), (self.op_wheel, 10), (self.op_chord, 5),
               (self.op_middle, 3)]
        op = self.rng.choices([o for o, _ in ops], weights=[w for _, w in ops])[0]
        noted = len(self.s.answer_waits)
        name = op()
        self.trail.append((round(time.monotonic() - self.began, 1), name))
        self.done["operations"] += 1
        self.dismiss_boxes()
        self.waits += [(seconds, what, name) for seconds, what in self.s.answer_waits[noted:]]

    def answers(self):
        """Return toggles the mirror: the check box flips and the status line says so (unless a
        camera that just went away has put its own text there since)."""
        # A button pressed by the step before clicks 100 ms later (Qt animates the press): its
        # texts must not land between the key and the reading.
        time.sleep(0.3)
        self.dismiss_boxes()
        mirrored = self.s.checked("Mirror")
        self.s.key("Return")
        wait_until(lambda: self.s.checked("Mirror") != mirrored, 5, "Return to toggle the mirror")
        status = self.s.status()
        assert status in ("Mirror: OFF" if mirrored else "Mirror: ON", "Camera stopped"), status
        self.done["liveness checks"] += 1

    def quiet_sample(self):
        """Stops the preview (and with it any recording), waits until no frame loop is left, for
        SETTLE_SECONDS at most, and samples the process: (sample, what it holds)."""
        self.dismiss_boxes()
        self.s.press("Stop")
        time.sleep(0.5)
        self.dismiss_boxes()
        with contextlib.suppress(TimeoutError):
            wait_until(lambda: "frame-loop" not in thread_names(self.s.pid), SETTLE_SECONDS,
                       "the frame loops to end")
        return sample(self.s.pid), what_is_open(self.s.pid)


def test_soak_with_faulty_cameras():
    rng = random.Random(SEED)
    warm_up = max(20.0, SECONDS * 0.2)
    with Session(cameras(), start_timeout=60) as s:
        s.wait_status("Ready", timeout=20)
        soak = Soak(s, rng)
        began = time.monotonic()
        start_sample = sample(s.pid)
        baseline = None
        samples = []  # (sample, what the process holds) at each quiet moment after warm-up
        next_check = began + 5
        next_sample = began + warm_up
        try:
            while time.monotonic() - began < SECONDS:
                assert s.process.poll() is None, f"the program ended with status {s.process.returncode}"
                soak.step()
                now = time.monotonic()
                if now >= next_check:
                    soak.answers()
                    next_check = now + 5
                if now >= next_sample:
                    samples.append(soak.quiet_sample())
                    baseline = baseline or samples[0][0]
                    next_sample = now + max(10.0, SECONDS / 12)
            samples.append(soak.quiet_sample())
            end_sample = samples[-1][0]
            soak.answers()
        except BaseException:
            print(f"\nsoak failed after {time.monotonic() - began:.1f} s; the latest operations:")
            for at, what in soak.trail:
                print(f"  {at:7.1f} s  {what}")
            print(f"waits for the window's answer: {sorted(soak.waits, reverse=True)[:10]}")
            raise

        recordings = sorted(glob.glob(os.path.join(s.cwd, "recording_*.mp4")))
        began_close = time.monotonic()
        status = s.close(timeout=2)
        close_seconds = time.monotonic() - began_close
        # The files are read after the program ended, as a user would play them.
        frames = [probe(path) for path in recordings]

    print(f"\nsoak: seed {SEED}, {SECONDS:.0f} s, {dict(soak.done)}")
    print(f"soak: {len(recordings)} recordings checked, all play, with {sum(frames)} frames in all")
    print(f"soak: fds/threads/RSS kB at start {start_sample}, after warm-up {baseline}, at end {end_sample}")
    print(f"soak: samples after warm-up {[numbers for numbers, _ in samples]}")
    print(f"soak: close took {close_seconds:.2f} s, status {status}")
    print(f"soak: {len(soak.waits)} waits for the window's answer over {NOTED_WAIT} s; the longest "
          f"{sorted(soak.waits, reverse=True)[:8]}")

    assert status == 0 and close_seconds < 2
    assert baseline is not None, "the run was shorter than its warm-up"
    assert soak.done["operations"] and soak.done["liveness checks"], "the soak did nothing"
    held_at_baseline = samples[0][1]
    for (fds, threads, rss), held in samples:
        grew = f"{baseline} -> {(fds, threads, rss)}; held then {held_at_baseline}, now {held}"
        assert fds <= baseline[0] + FD_SLACK, f"descriptors grew: {grew}"
        assert threads <= baseline[1] + THREAD_SLACK, f"threads grew: {grew}"
        assert rss <= baseline[2] + RSS_SLACK_KB, f"memory grew: {grew}"


def plays_to_its_end(path):
    result = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0 and not result.stderr.strip(), f"{path}: {result.stderr}"


def test_soak_killed_during_recordings():
    """The program killed (SIGKILL) at seeded moments of its recordings, restarted each time in
    the same folder: every recording it made plays, up to at most its last 2 seconds."""
    rng = random.Random(SEED)
    rounds = max(4, int(SECONDS / 30))
    folder = tempfile.mkdtemp(prefix="varnolde-soak-kills-")
    lengths = {}  # recording -> (shortest, longest) seconds it lasted
    try:
        for _ in range(rounds):
            with Session({"devices": [{"index": 0, "name": "Steady Cam", "sizes": [[640, 480]],
                                       "fps": 30}]}, cwd=folder) as s:
                s.press("Start")
                s.wait_status("Camera 0 started")
                s.wait_preview()
                # One or two recordings ended by hand before the one the kill ends.
                for _ in range(rng.randint(0, 2)):
                    s.key("r")
                    wait_until(lambda: s.status().startswith("Recording "), 5, "a recording")
                    time.sleep(rng.uniform(0.2, 1.5))
                    s.key("r")
                    s.wait_status("Recording stopped")
                before_press = time.monotonic()
                s.key("r")
                wait_until(lambda: s.status().startswith("Recording "), 5, "a recording")
                after_start = time.monotonic()
                name = s.status()[len("Recording "):]
                time.sleep(rng.uniform(0.3, 8.0))
                for _ in range(rng.randint(0, 4)):
                    s.key(rng.choice(["m", "KP_8", "KP_2", "plus", "minus"]))
                killed_at = time.monotonic()
                os.kill(s.pid, signal.SIGKILL)
                s.process.wait(timeout=10)
                lengths[name] = (killed_at - after_start, killed_at - before_press)
        recordings = sorted(glob.glob(os.path.join(folder, "recording_*.mp4")))
        for path in recordings:
            frames = probe(path)
            plays_to_its_end(path)
            shortest, longest = lengths.get(os.path.basename(path), (0.0, 60.0))
            assert (shortest - 2) * 30 <= frames <= longest * 30 + 1, f"{path}: {frames} frames"
        assert set(lengths) <= {os.path.basename(p) for p in recordings}
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print(f"\nsoak: {rounds} kills during recordings, {len(recordings)} recordings, all play")
