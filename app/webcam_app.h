#pragma once

// Varnolde's one application object.
//
// WebcamApp holds every piece of shared state and every operation; it is declared here once and
// implemented across the subsystem folders: app/ (construction, window, bindings), camera/
// (enumeration, camera switch, resolution probe), preview/ (opener, start/stop, frame loop,
// display hand-over), controls/ (focus, autofocus, pan, tilt, zoom, exposure), input/ (key table,
// mouse gestures) and recording/ (MP4 recording and its pacing).
//
// Threads: the UI thread runs construction and every handler. One frame-loop thread per running
// preview reads frames, annotates them, hands display images to the UI thread through a one-slot
// mailbox and runs the recording pacing step. The capture is shared through SharedCapture, whose
// lock serialises read, set, get and release; the writer is guarded by _rec_lock, taken by the
// pacing step around its whole work and by the start and end of a recording. The writer encodes
// on a thread of its own behind a bounded queue (RecordingWriter); the pacing step only hands it
// a copy of the frame, and a writer that fails is ended on the UI thread through a posted call. The
// loop reads the mirror, autofocus and focus values through the atomics in LoopView, which the UI
// thread keeps in step with the controls, and focus_min and focus_max, which are atomics of their
// own.
//
// Two watcher threads wait on the kernel for news and post it to the UI thread through the same
// PostGate as the frame loop (camera/camera_watch.h): one for the open camera's control changes
// made by other programs (so the window shows what the camera holds), one for cameras plugged in
// and pulled out (so the camera list follows them). The UI thread owns both and ends them by
// dropping their handles, which joins their threads. While another program streams the camera,
// the program holds it for its controls only: `cap` is then a capture that gives no frames, no
// frame loop runs, and a timer on the UI thread asks the camera every half second whether the
// stream is free again.

#include "app/observable.h"
#include "camera/camera_access.h"
#include "camera/camera_controls.h"
#include "camera/camera_modes.h"
#include "camera/camera_watch.h"
#include "controls/focus_sweep.h"
#include "controls/own_writes.h"
#include "controls/sharpness.h"
#include "controls/sharpness_meter.h"
#include "input/input_events.h"
#include "input/wheel.h"
#include "keep/camera_identity.h"
#include "keep/kept_settings.h"
#include "preview/frame_arrival.h"
#include "preview/loop_view.h"
#include "preview/shared_capture.h"
#include "recording/recording_writer.h"

#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QSize>
#include <QString>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

class QComboBox;
class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;

namespace varnolde {

class FocusSpinBox;
class PreviewArea;
class PreviewLabel;
class SweepPlot;
class PostGate;
class PostTarget;
struct LoopControl;

// Everything the application asks of the outside world, replaceable by tests.
struct AppSeams {
    // Opens a capture on `index` with an API preference, or with none (the index alone).
    std::function<std::unique_ptr<cv::VideoCapture>(int index, std::optional<int> api)>
        open_capture;
    // The names of the machine's video devices in enumeration order; throws std::runtime_error
    // when the list cannot be read.
    std::function<std::vector<std::string>()> device_names;
    // Wall clock in seconds, sub-second resolution.
    std::function<double()> wall_clock;
    // A clock in seconds that only goes forward, whatever is done to the wall clock (the pacing
    // of recordings runs on it).
    std::function<double()> monotonic_clock;
    // Local time formatted "%Y%m%d_%H%M%S".
    std::function<std::string()> local_timestamp;
    // A plain wait on the calling thread.
    std::function<void(double seconds)> sleep;
    // Modal boxes; they return once the user has dismissed them.
    std::function<void(const QString& title, const QString& text)> warning_box;
    std::function<void(const QString& title, const QString& text)> error_box;
    // Is a name taken by any entry, a symbolic link included (recordings never overwrite one).
    std::function<bool(const std::string& path)> file_exists;
    // Creates a new file exclusively, never through a link: its descriptor, or minus the errno.
    std::function<int(const std::string& path)> create_file;
    // Whether assistive technology (a screen reader, an accessibility test driver) is listening:
    // the sharpness bar's raw figures, new on every frame, are only written for it. Not set: they
    // always are.
    std::function<bool()> assistive_listening;
    // Told of every status text, in order (tests follow the status line with it).
    std::function<void(const QString& text)> status_changed;
    // Where a data file that ships with the program is looked up; empty: `_resource_path`.
    std::function<std::string(const std::string& name)> resource_path;
    // The formats, sizes and frame rates the camera at a capture index offers; empty: it cannot
    // be told, and Start keeps the format OpenCV took.
    std::function<std::vector<OfferedFormat>(int cam_index)> offered_formats;
    // The entries a menu control offers on the camera at a capture index (camera_menu_entries).
    std::function<std::vector<int>(int index, std::uint32_t v4l2_id)> camera_menu;
    // Which controls the camera at a capture index has, with their ranges (offered_controls);
    // not set: the camera is not asked, and every control counts as there.
    std::function<OfferedControls(int cam_index)> offered_controls;
    // Takes the camera over from the capture Start opened and set up, to read its frames straight
    // from the driver's buffers (capture_from_driver_buffers); null: Start goes on with that
    // capture. Not set: never taken over.
    std::function<std::unique_ptr<cv::VideoCapture>(int cam_index, cv::VideoCapture& capture)>
        driver_capture;
    // Given to each recording's writer (its queue, its encoder's pace, its disk); none in
    // production.
    RecordingWriterSeams recording_writer;
    // Keep: the kept settings file (empty: Keep cannot be turned on); the USB identity of every
    // attached camera; the values of kept controls on the camera at a capture index, read through
    // a descriptor of its own; and the start of the keeper, once a camera is kept.
    std::string keep_file;
    std::function<std::vector<UsbCamera>()> attached_cameras;
    std::function<KeptSet(int index, const std::vector<std::uint32_t>& ids)> read_kept_values;
    std::function<void()> start_keeper;
    // What stands in the way of the camera at a capture index whose capture did not open
    // (camera_access). Not set: nothing is known, and a failed open is reported as such.
    std::function<CameraAccess(int cam_index)> camera_access;
    // Opens the camera at a capture index for its controls only (open_controls_only); null when
    // it cannot.
    std::function<std::unique_ptr<cv::VideoCapture>(int cam_index)> open_controls;
    // Starts watching the value changes that other descriptors make to the controls `ids` of the
    // camera at a capture index (ControlEventWatcher). `changed` and `gone` are called on the
    // watcher's own thread; dropping the handle ends the watch. Not set, or null: not watched.
    std::function<std::shared_ptr<void>(int cam_index, const std::vector<std::uint32_t>& ids,
        std::function<void(ControlChange)> changed, std::function<void()> gone)>
        watch_controls;
    // Starts watching for cameras plugged in and pulled out (DeviceWatcher on /dev); `changed`
    // is called on the watcher's own thread; dropping the handle ends the watch. Not set: the
    // camera list changes on Refresh only.
    std::function<std::shared_ptr<void>(std::function<void()> changed)> watch_devices;
};

// The production seams: real cameras, sysfs device names, the real clock and Qt message boxes.
AppSeams default_seams();

class WebcamApp {
public:
    explicit WebcamApp(QWidget* root, AppSeams seams = default_seams());
    ~WebcamApp();
    WebcamApp(const WebcamApp&) = delete;
    WebcamApp& operator=(const WebcamApp&) = delete;

    // --- camera discovery (camera/) ---
    void refresh_cameras();
    void _on_camera_changed();
    std::vector<std::string> probe_camera_resolutions(int cam_index, double timeout = 0.12);

    // --- cameras shared with other programs (camera/, preview/) ---
    // Fills the camera list again as cameras come and go, keeping the camera that is selected.
    void _on_devices_changed();
    // On the UI thread: a control of the open camera changed, made by another descriptor.
    void _on_control_change(ControlChange change);
    // Whether the camera is held for its controls only, another program streaming it.
    bool controls_only() const { return _controls_only; }

    // --- live preview (preview/) ---
    void start();
    void stop();
    std::unique_ptr<cv::VideoCapture> _open_capture_robust(int cam_index);
    void _update_image(const QImage& image);
    // On the UI thread, with every display image: the frame's arrival counts towards the frame
    // rate shown beside the sharpness meter.
    void _on_frame_arrived(const FrameMeasure& measure);
    // The frames per second arriving from the camera, and the damaged frames skipped, as the
    // window shows them; refreshed twice a second while a preview runs, so a camera that stops
    // shows its rate falling.
    void _show_frame_rate();
    QLabel* fps_label = nullptr;
    // The scale the preview shows frames at, beside the frame rate while it is not 1 ("50%").
    QLabel* scale_label = nullptr;
    // Fits the window to the available area of its screen: the size it asks for (the frame at
    // its own size, where there is room), cut to the area, and moved inside it. At start and
    // whenever a preview starts or its frames change size; the user may resize it afterwards.
    void fit_window();

    // --- input (input/) ---
    void _on_key(const KeyEvent& event);

    // --- camera controls (controls/) ---
    // Operations that can fail towards their caller return false when they did; the caller then
    // ends at that point too. They fail when a call on the capture throws, and `_change_focus`
    // also without a capture or a readable focus value. A refused write is no failure: the camera
    // answered. Without a capture the other operations do nothing (find_max_focus shows its
    // warning) and return true. The two handlers return nothing: a failure ends them only.
    bool _change_focus(int delta);
    bool _change_tilt(double delta);
    bool _change_zoom(double delta);
    bool _change_roll(double delta);
    bool _change_exposure(double delta);
    bool _set_autofocus(bool on);
    void _on_focus_var_change();
    bool find_max_focus();
    void _on_autofocus_toggle();
    // The controls the running camera has, read by Start (OfferedControls), and the window's
    // focus controls set to match: without focus the focus box, Find Max, Best Focus and
    // Autofocus are disabled with the reason as their tooltip; without autofocus the check box
    // is unticked and disabled. A camera with them gets them back, with the tick it had before.
    void _take_offered_controls(OfferedControls offered);
    bool fixed_focus() const;

    // --- recording (recording/) ---
    void toggle_record();
    // For `stop`: releases an open recording's writer under the recording lock, which completes
    // the file, and clears video_writer and is_recording; the pacing fields stay as they are.
    void end_recording_on_stop();

    // --- focus assistant (controls/) ---
    // "Best Focus (B)": sweeps the focus over focus_min..focus_max as frames arrive and leaves the
    // sharpest value in `current_focus`. Stop, a camera switch and every other focus operation
    // cancel a running sweep first; `keep_lens_value` then writes the value the sweep last sent
    // into the focus value, so that the box, the picture and the camera agree.
    void best_focus();
    void _cancel_best_focus(bool keep_lens_value);
    // On the UI thread, with every display image: the sharpness of the frame it shows.
    void _on_frame_measured(const FrameMeasure& measure);
    bool sweep_running() const { return _sweep.has_value(); }
    QLabel* sharpness_label = nullptr;
    // The meter's bar: the percentage of the best reading; its accessible description holds the
    // raw readings ("Sharpness 206064.8   best 206776.3 at focus 150").
    QProgressBar* sharpness_bar = nullptr;
    SweepPlot* sweep_plot = nullptr;

    // --- mouse gestures (input/) ---
    void _on_left_down(const MouseEvent& ev);
    void _on_left_up(const MouseEvent& ev);
    bool _on_left_drag(const MouseEvent& ev);
    void _on_right_down(const MouseEvent& ev);
    void _on_right_up(const MouseEvent& ev);
    bool _on_right_drag(const MouseEvent& ev);
    void _on_middle_click(const MouseEvent& ev);
    bool _on_wheel(const WheelEvent& ev);
    void _on_button_press(int button, const MouseEvent& ev);
    void _on_button_release(int button, const MouseEvent& ev);

    // --- keep (keep/) ---
    // "Keep settings" (key K) keeps the running camera's focus, exposure, white balance, zoom, pan
    // and tilt with their automatic modes in the kept settings file, for the keeper to put back.
    // The window only writes the file: each change the user makes while Keep is on is read back
    // from the camera and written there before the keeper looks (it waits half a second after
    // a control event and rereads the file), and the keeper alone puts kept values back, so the
    // two never both apply one change.
    void _toggle_keep();
    // From cap_set, after a write of `prop` that the user's operation made.
    void _keep_note_change(int prop);
    // From Start: whether the camera at `cam_index` is kept; a kept autofocus state becomes the
    // one Start writes. Returns a sentence for the status line, if any.
    std::optional<QString> _keep_camera_started(int cam_index);
    Observable<bool> keep_var { false };
    QCheckBox* keep_check = nullptr;

    // --- state shared with the frame loop (see the comment at the top) ---
    QWidget* root;
    std::shared_ptr<SharedCapture> cap; // null: no capture
    std::atomic<bool> running { false };
    Observable<bool> mirror { true };
    Observable<QString> current_focus { QStringLiteral("200") }; // the focus box's text
    std::atomic<int> focus_min { 0 };
    std::atomic<int> focus_max { 255 };
    std::atomic<bool> is_recording { false };
    std::unique_ptr<RecordingWriter> video_writer; // guarded by _rec_lock
    double fps = 30.0;
    std::atomic<int> record_fps { 30 };
    std::optional<double> _rec_last_ts; // guarded by _rec_lock
    double _rec_accum = 0.0; // guarded by _rec_lock

    // --- controls (app/) ---
    QComboBox* cam_combo = nullptr;
    QComboBox* res_combo = nullptr;
    FocusSpinBox* focus_spin = nullptr;
    Observable<bool> af_var { true };
    QCheckBox* af_check = nullptr;
    QCheckBox* mirror_check = nullptr;
    // The preview's focus aids ("Peaking", "Magnifier"; keys P and L).
    Observable<bool> peaking { false };
    Observable<bool> magnifier { false };
    QCheckBox* peaking_check = nullptr;
    QCheckBox* magnifier_check = nullptr;
    QPushButton* find_max_button = nullptr;
    QPushButton* best_focus_button = nullptr;
    // Frames shown at their own size, one frame pixel on one device pixel, in a scrollable area
    // ("Actual size", key S); off, they are fitted to the preview's area.
    Observable<bool> actual_size { false };
    QCheckBox* actual_size_check = nullptr;
    PreviewArea* preview_area = nullptr;
    PreviewLabel* video_label = nullptr;
    QLabel* numpad_label = nullptr;
    QLabel* status = nullptr;
    std::optional<QImage> img_numpad;
    QPixmap numpad_pixmap; // img_numpad made ready for the screen once

    // --- mouse state (input/) ---
    int _last_x = 0;
    int _last_y = 0;
    std::set<int> _mouse_buttons;

    // The focus value read as an integer, or nothing when its text is not a number.
    std::optional<int> focus_value() const;
    void set_status(const QString& text);
    QString status_text() const;

    AppSeams seams;
    LoopView loop_view;

private:
    // --- camera discovery (camera/) ---
    // Context of the restart that a camera pick posts: a post still queued when the application
    // object goes is dropped with it.
    QObject _switch_context;

    // --- cameras shared with other programs (camera/, preview/) ---
    // Deals with a camera whose capture did not open, when the camera can tell why: one in use
    // opens for its controls only, one the user may not open is reported. False: nothing known.
    bool _start_without_stream(int cam_index);
    void _enter_controls_only(int cam_index, std::unique_ptr<cv::VideoCapture> controls);
    // Ends the controls-only hold: the watch, the retry and the capture; the window as stopped.
    void _leave_controls_only();
    // On the retry timer: starts the preview once the camera's stream is free.
    void _retry_stream();
    // Reads the camera's autofocus and focus into the window, writing nothing back.
    void _show_camera_state();
    void _show_focus_from_camera(int value);
    // Says that `feature` needs the preview when only the controls are open; true then.
    bool _needs_preview(const QString& feature);
    void _watch_camera_controls(int cam_index);
    void _on_camera_gone();
    void _watch_devices();
    bool _controls_only = false;
    bool _showing_camera_value = false; // a camera's own value is being shown: no write back
    OwnWrites _own_writes;
    std::shared_ptr<void> _control_watch;
    std::shared_ptr<void> _device_watch;
    std::uint64_t _watch_serial = 0; // counts the control watches; a late post of an older one
                                     // is dropped
    QTimer* _stream_retry = nullptr; // owned by the main window
    QTimer* _devices_settle = nullptr; // owned by the main window

    // --- construction (app/) ---
    void build_window();
    void load_numpad_picture();
    void bind_inputs();
    WheelAccumulator _wheel;

    // --- live preview (preview/) ---
    // The body of a frame-loop thread. It is static: it reaches the application only through
    // `control`, inside a pass, while the loop has not been told to end (see LoopControl).
    static void _video_loop(
        std::shared_ptr<LoopControl> control, std::shared_ptr<SharedCapture> capture);
    // Sets a status text from any thread: queued for the UI thread, dropped once the app is gone.
    void post_status(const QString& text);
    // Tells the frame loop to end, waits until it is out of its pass and releases the capture
    // (or leaves the release to a loop stalled in read); `cap` is none afterwards.
    void end_loop();
    const std::shared_ptr<PostGate>& post_gate();
    std::shared_ptr<LoopControl> _loop; // the running frame loop, if any
    std::uint64_t _loop_serial = 0; // counts the loops started; a late "Camera stopped" of an
                                    // older loop is dropped
    std::unique_ptr<PostTarget> _post_context; // posts from frame loops run in its name
    std::shared_ptr<PostGate> _post_gate;
    ArrivalRate _arrival_rate;
    QTimer* _rate_timer = nullptr; // owned by the main window
    QSize _frame_size; // of the frames the preview shows; empty before the first
    // Until then (steady seconds), the window is fitted again should the window manager's frame
    // or placement take it out of the available area: the frame's size is known only once the
    // window manager has put one around the window.
    double _fit_until = 0.0;
    std::unique_ptr<QObject> _window_watch;
    void _refit_if_outside();
    void _fit_window_pass(int pass);

    // --- recording (recording/) ---
    void _recording_step(const cv::Mat& frame);
    void begin_recording();
    void end_recording();
    struct RecordingEnd {
        std::optional<WriteFailure> failure;
        std::uint64_t dropped = 0;
    };
    // Takes the writer away under _rec_lock and completes its file outside it, so the frame loop
    // never waits for the encoder; clears is_recording and, with `reset_pacing`, the pacing.
    RecordingEnd close_writer(bool reset_pacing);
    // On the UI thread, posted by the pacing step: ends recording `serial` if its writer failed.
    void _end_failed_recording(std::uint64_t serial);
    // With _rec_lock held, on the frame loop: tells the user of frames the encoder dropped, at
    // most once a second while they go on.
    void report_dropped_frames();
    std::optional<cv::Size> capture_reported_size();
    std::mutex _rec_lock;
    cv::Size _rec_size; // the writer's frame size; guarded by _rec_lock
    std::string _rec_path; // the open recording's file; guarded by _rec_lock
    std::uint64_t _rec_serial = 0; // counts the recordings started; guarded by _rec_lock
    bool _rec_failure_posted = false; // guarded by _rec_lock
    std::uint64_t _rec_drops_shown = 0; // guarded by _rec_lock
    double _rec_drops_shown_at = 0.0; // monotonic seconds; guarded by _rec_lock

    // --- capture calls from the UI thread (controls/) ---
    // Each takes the capture's lock for the one call. Nothing comes back when there is no capture
    // or when the call threw (OpenCV reports a failing back end by cv::Exception); the operation
    // that made the call then fails towards its caller. Values are in the program's units: the
    // platform layer converts them to and from the camera's (camera/platform.h).
    std::optional<double> cap_get(int prop);
    std::optional<bool> cap_set(int prop, double value);

    // --- focus assistant (controls/) ---
    std::uint64_t frames_read() const;
    bool _write_sweep_focus();
    void _finish_best_focus();
    void _end_sweep(const QString& text);
    std::optional<FocusSweep> _sweep;
    std::optional<int> _sweep_last_written;
    std::uint64_t _sweep_first_frame = 0;
    double _sweep_started_at = 0.0;
    QTimer* _sweep_watchdog = nullptr; // owned by the main window
    SharpnessMeter _meter { SweepSettings {}.settle_frames };
    std::string _meter_summary_shown; // what the sharpness label says
    std::weak_ptr<SharedCapture> _meter_capture; // the capture the meter's readings came from
    bool has_capture();
    // The shared pattern of the relative steps: read, write the reading moved by `change`, read
    // again and show that reading as "{name} {value}", with the name of the control's row.
    bool _step_property(int prop, double change);
    // The same, writing `target` of the first reading.
    bool _step_property(int prop, const std::function<double(double)>& target);

    // --- camera controls (controls/) ---
    OfferedControls _offered; // what the running camera has; see _take_offered_controls
    // The Autofocus tick a camera without autofocus took away, given back to the next camera
    // that has it.
    std::optional<bool> _autofocus_before_fixed;

    // --- input (input/) ---
    void _toggle_mirror();
    // The keys' and the three-button chord's way back to automatic focus and exposure; `gesture`
    // ends the status text (" (L+R+M)" for the chord).
    void _auto_focus_and_exposure(const QString& gesture);
    void _set_drag_origin(const MouseEvent& ev);
    void _toggle_peaking();
    void _toggle_magnifier();

    // --- keep (keep/) ---
    // The camera's USB identity and its key; nothing without a USB identity.
    std::optional<std::pair<UsbCamera, CameraKey>> keep_identity_of(int cam_index);
    void _write_kept_changes();
    void _set_keep(bool on);
    std::vector<std::uint32_t> _keep_changed; // kept controls changed since the last write
    int _keep_index = -1; // the capture index the changes belong to
    QTimer* _keep_timer = nullptr; // owned by the main window
    void _toggle_actual_size();
};

}
