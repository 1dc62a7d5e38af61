/*
 * Builds the main window, ties its controls to observable values and keeps the window inside the
 * screen's available area. A write from code reaches a control through the observable's show hook,
 * then loop_view through its track hook, then the write handlers; a user edit skips show, because
 * the control already holds the value. The constructor relies on that path, so it sets the track
 * hooks before it builds the widgets, and builds the widgets before cameras, picture and input are
 * attached. Fitting runs as short timed passes, while an event filter watches for the window
 * landing outside the area.
 */
#include "app/webcam_app.h"
#include "preview/loop_control.h"

#include "app/focus_spin_box.h"
#include "app/resource_path.h"
#include "app/window_fit.h"
#include "camera/combo_text.h"
#include "controls/focus_text.h"
#include "controls/sweep_plot.h"
#include "preview/preview_label.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <exception>
#include <functional>

namespace varnolde {

// The order matters here. build_window writes af_var, so the track hooks must already be in place
// or loop_view would miss that first value. The later calls use widgets that build_window creates.
// An exception from refresh_cameras leaves the constructor, and no WebcamApp then exists.
WebcamApp::WebcamApp(QWidget* root_window, AppSeams app_seams)
    : root(root_window)
    , seams(std::move(app_seams))
{
    root->setWindowTitle(QStringLiteral("Varnolde"));
    mirror.track = [this](const bool& on) { loop_view.mirror.store(on); };
    af_var.track = [this](const bool& on) { loop_view.autofocus.store(on); };
    peaking.track = [this](const bool& on) { loop_view.peaking.store(on); };
    magnifier.track = [this](const bool& on) { loop_view.magnifier.store(on); };
    actual_size.track = [this](const bool& on) { loop_view.actual_size.store(on); };
    // The focus is kept as text, since the box accepts anything typed. loop_view gets a number for
    // it on each write, and text that does not parse is stored as unreadable_focus, so the last
    // good number does not linger there.
    current_focus.track = [this](const QString& text) {
        const auto value = parse_focus_text(text.toStdString());
        loop_view.focus.store(value ? *value : LoopView::unreadable_focus);
    };

    build_window();
    refresh_cameras();
    _watch_devices();
    // QComboBox emits activated only when the user picks an entry, also when it is the current one
    // again. Filling or selecting from code therefore does not count as a camera change.
    QObject::connect(cam_combo, &QComboBox::activated, root, [this](int) { _on_camera_changed(); });
    load_numpad_picture();
    bind_inputs();
    // The window manager frames and places the window after it is shown: each move or resize
    // while a fit is recent is checked against the available area.
    class WindowWatch : public QObject {
    public:
        explicit WindowWatch(std::function<void()> moved)
            : moved_(std::move(moved))
        {
        }

    protected:
        // Only observes: returning false lets the event go on to the window, which still has to
        // handle its own move, resize or show.
        bool eventFilter(QObject*, QEvent* event) override
        {
            const auto type = event->type();
            if (type == QEvent::Move || type == QEvent::Resize || type == QEvent::Show)
                moved_();
            return false;
        }

    private:
        std::function<void()> moved_;
    };
    // The filter must live as long as events are to be watched, so a member owns it;
    // installEventFilter does not take ownership. Qt drops a filter by itself once the filter
    // object is destroyed.
    _window_watch = std::make_unique<WindowWatch>([this] { _refit_if_outside(); });
    root->installEventFilter(_window_watch.get());
    _last_x = 0;
    _last_y = 0;
    _mouse_buttons.clear();
}

// Stacks control grid, button row, preview row and status row from top to bottom. Only the preview
// row is added with a stretch, so it takes the height gained when the window grows. Each show hook
// is assigned after its widget exists, because the hook uses the widget without a null check.
void WebcamApp::build_window()
{
    auto* outer = new QVBoxLayout(root);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Control frame: two rows of a grid.
    auto* ctrl = new QWidget(root);
    auto* grid = new QGridLayout(ctrl);
    grid->setContentsMargins(6, 6, 6, 6);
    grid->setHorizontalSpacing(0);
    outer->addWidget(ctrl);

    // The grid's own horizontal spacing is 0, so gaps come from these wrapper cells. Margins of 4
    // on the right of one cell and 4 on the left of the next keep their widgets at least 8 pixels
    // apart. Adding the widget to the box makes the cell its parent.
    auto with_margins = [ctrl](QWidget* widget, int left, int right) {
        auto* cell = new QWidget(ctrl);
        auto* box = new QHBoxLayout(cell);
        box->setContentsMargins(left, 0, right, 0);
        box->addWidget(widget);
        return cell;
    };

    grid->addWidget(new QLabel(QStringLiteral("Camera:"), ctrl), 0, 0, Qt::AlignLeft);
    cam_combo = new QComboBox(ctrl);
    cam_combo->setEditable(false);
    cam_combo->setMinimumContentsLength(40);
    // The width follows the minimum contents length, here 40 characters, and not the longest
    // entry. A long camera name thus cannot widen the window when the list is refreshed.
    cam_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    cam_combo->setAccessibleDescription(QStringLiteral("camera"));
    grid->addWidget(with_margins(cam_combo, 4, 4), 0, 1, Qt::AlignLeft);
    auto* refresh = new QPushButton(QStringLiteral("Refresh"), ctrl);
    QObject::connect(refresh, &QPushButton::clicked, root, [this] {
        // An unreadable device list leaves the camera box as it was; only at start-up is it fatal.
        try {
            refresh_cameras();
        } catch (const std::exception&) {
        }
    });
    grid->addWidget(with_margins(refresh, 4, 4), 0, 2, Qt::AlignCenter);
    grid->addWidget(
        with_margins(new QLabel(QStringLiteral("Resolution:"), ctrl), 8, 0), 0, 3, Qt::AlignRight);
    res_combo = new QComboBox(ctrl);
    res_combo->setEditable(false);
    res_combo->setMinimumContentsLength(15);
    res_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    res_combo->setAccessibleDescription(QStringLiteral("resolution"));
    set_combo_items(res_combo, {});
    set_combo_text(res_combo, QStringLiteral("1920x1080"));
    grid->addWidget(with_margins(res_combo, 4, 4), 0, 4, Qt::AlignLeft);

    grid->addWidget(new QLabel(QStringLiteral("Focus:"), ctrl), 1, 0, Qt::AlignLeft);
    focus_spin = new FocusSpinBox(ctrl);
    focus_spin->setAccessibleName(QStringLiteral("Focus"));
    focus_spin->setAccessibleDescription(QStringLiteral("focus"));
    focus_spin->show_text(current_focus.get());
    // Only writes from code come through here. Typed text goes through set_from_control, which
    // skips show, so the box is not rewritten under the user's cursor.
    current_focus.show = [this](const QString& text) { focus_spin->show_text(text); };
    focus_spin->on_user_text
        = [this](const QString& text) { current_focus.set_from_control(text); };
    grid->addWidget(focus_spin, 1, 1, Qt::AlignLeft);
    // Runs after each write to current_focus, typed or from code, even if the text is unchanged.
    // The track hook has run by then, so loop_view.focus already matches the new text.
    current_focus.add_write_handler([this] { _on_focus_var_change(); });

    mirror_check = new QCheckBox(QStringLiteral("Mirror"), ctrl);
    mirror_check->setChecked(mirror.get());
    mirror.show = [this](const bool& on) {
        const QSignalBlocker blocker(mirror_check);
        mirror_check->setChecked(on);
    };
    // The connection uses clicked because setChecked does not emit it, whereas toggled would also
    // fire for code writes. The blocker in the show hook silences toggled as well.
    QObject::connect(
        mirror_check, &QCheckBox::clicked, root, [this](bool on) { mirror.set_from_control(on); });
    grid->addWidget(with_margins(mirror_check, 4, 4), 1, 3, Qt::AlignCenter);

    // Written before the box exists: show is still unset, so this only reaches loop_view through
    // track. The box then takes its first state from get().
    af_var.set(true);
    af_check = new QCheckBox(QStringLiteral("Autofocus"), ctrl);
    af_check->setChecked(af_var.get());
    af_var.show = [this](const bool& on) {
        const QSignalBlocker blocker(af_check);
        af_check->setChecked(on);
    };
    QObject::connect(af_check, &QCheckBox::clicked, root, [this](bool on) {
        // The value is stored first, so that _on_autofocus_toggle finds the new state in af_var.
        af_var.set_from_control(on);
        _on_autofocus_toggle();
    });
    grid->addWidget(with_margins(af_check, 4, 4), 1, 4, Qt::AlignCenter);

    // The focus aids, drawn on the preview only.
    auto bind_check = [&](QCheckBox*& check, const QString& text, Observable<bool>& value) {
        check = new QCheckBox(text, ctrl);
        check->setChecked(value.get());
        value.show = [check](const bool& on) {
            const QSignalBlocker blocker(check);
            check->setChecked(on);
        };
        QObject::connect(check, &QCheckBox::clicked, root, [this, &value, text](bool on) {
            // With peaking off, a click ticks the box and arrives with on true. If a preview is
            // needed, set(false) writes the old value again, and its show hook clears the tick.
            // set_from_control would not do, as it never touches the box.
            if (_needs_preview(text))
                value.set(!on); // the box goes back as it was
            else
                value.set_from_control(on);
        });
    };
    bind_check(peaking_check, QStringLiteral("Peaking"), peaking);
    peaking_check->setToolTip(QStringLiteral("Paint the sharpest edges of the picture (P)"));
    grid->addWidget(with_margins(peaking_check, 4, 4), 1, 5, Qt::AlignCenter);
    bind_check(magnifier_check, QStringLiteral("Magnifier"), magnifier);
    magnifier_check->setToolTip(
        QStringLiteral("Show the area under the pointer enlarged 3 times (L)"));
    grid->addWidget(with_margins(magnifier_check, 4, 4), 1, 6, Qt::AlignCenter);
    keep_check = new QCheckBox(QStringLiteral("Keep settings"), ctrl);
    keep_check->setChecked(keep_var.get());
    keep_var.show = [this](const bool& on) {
        const QSignalBlocker blocker(keep_check);
        keep_check->setChecked(on);
    };
    keep_check->setToolTip(QStringLiteral(
        "Put this camera's focus, exposure and white balance back after a replug, a resume or "
        "another program's reset (K)"));
    // The clicked state is not passed on. The box follows keep_var through its show hook instead,
    // whatever state the click left it in.
    QObject::connect(keep_check, &QCheckBox::clicked, root, [this](bool) { _toggle_keep(); });
    grid->addWidget(with_margins(keep_check, 4, 4), 1, 7, Qt::AlignCenter);
    bind_check(actual_size_check, QStringLiteral("Actual size"), actual_size);
    actual_size_check->setToolTip(
        QStringLiteral("Show the frame at its own size, scrolled where it is larger (S)"));
    grid->addWidget(with_margins(actual_size_check, 4, 4), 1, 8, Qt::AlignCenter);
    // The last column takes all spare width, which keeps the controls before it packed to the
    // left.
    grid->setColumnStretch(8, 1);

    // Button row.
    auto* btns = new QWidget(root);
    auto* row = new QHBoxLayout(btns);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(8);
    auto add_button = [&](const QString& text, auto command) {
        auto* button = new QPushButton(text, btns);
        QObject::connect(button, &QPushButton::clicked, root, command);
        row->addWidget(button);
        return button;
    };
    add_button(QStringLiteral("Start"), [this] { start(); });
    add_button(QStringLiteral("Stop"), [this] { stop(); });
    find_max_button = add_button(QStringLiteral("Find Max (M)"), [this] { find_max_focus(); });
    add_button(QStringLiteral("Record (R)"), [this] { toggle_record(); });
    best_focus_button = add_button(QStringLiteral("Best Focus (B)"), [this] { best_focus(); });
    row->addStretch(1);
    outer->addWidget(btns);

    // Preview row: the picture centred in its share, the keypad picture at the right.
    auto* pv = new QWidget(root);
    auto* preview_row = new QHBoxLayout(pv);
    preview_row->setContentsMargins(6, 6, 6, 6);
    preview_row->setSpacing(0);
    video_label = new PreviewLabel;
    video_label->setAccessibleName(QStringLiteral("Preview"));
    video_label->setAccessibleDescription(QStringLiteral("preview"));
    preview_area = new PreviewArea(video_label, pv);
    preview_area->setAccessibleName(QStringLiteral("Preview area"));
    // Width and height are packed into one stored value, so a reader cannot pair the width of one
    // size with the height of another.
    preview_area->on_area = [this](QSize area) {
        loop_view.preview_area.store(LoopView::pack_size(cv::Size(area.width(), area.height())));
    };
    preview_row->addWidget(preview_area, 1);
    numpad_label = new QLabel(pv);
    numpad_label->setAccessibleName(QStringLiteral("Keypad"));
    numpad_label->setAccessibleDescription(QStringLiteral("keypad"));
    // The keypad picture, with the plot of the last best-focus sweep below it once there is one.
    auto* side = new QWidget(pv);
    auto* side_column = new QVBoxLayout(side);
    side_column->setContentsMargins(0, 0, 0, 0);
    side_column->setSpacing(6);
    // This stretch and the equal one after the plot centre the picture and the plot vertically as
    // a group.
    side_column->addStretch(1);
    side_column->addWidget(numpad_label, 0, Qt::AlignHCenter);
    sweep_plot = new SweepPlot(side);
    side_column->addWidget(sweep_plot, 0, Qt::AlignHCenter);
    side_column->addStretch(1);
    preview_row->addSpacing(6);
    preview_row->addWidget(side, 0);
    preview_row->addSpacing(6);
    outer->addWidget(pv, 1);

    status = new QLabel(QStringLiteral("Ready"), root);
    status->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    status->setAccessibleDescription(QStringLiteral("status"));
    // The sharpness meter sits beside the status line from the first frame on.
    auto* status_row = new QHBoxLayout;
    status_row->setSpacing(0);
    status_row->addWidget(status, 1);
    sharpness_label = new QLabel(root);
    sharpness_label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    sharpness_label->setAccessibleDescription(QStringLiteral("sharpness"));
    // A hidden widget takes no room in the layout, so the status text has the whole row until the
    // meters are shown.
    sharpness_label->hide();
    status_row->addWidget(sharpness_label, 0);
    sharpness_bar = new QProgressBar(root);
    sharpness_bar->setRange(0, 100);
    sharpness_bar->setTextVisible(false);
    sharpness_bar->setFixedWidth(80);
    sharpness_bar->setAccessibleName(QStringLiteral("Sharpness of best"));
    sharpness_bar->hide();
    status_row->addWidget(sharpness_bar, 0);
    outer->addLayout(status_row);
    // The frames per second arriving from the camera, beside the sharpness meter while a
    // preview runs.
    fps_label = new QLabel(root);
    fps_label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    fps_label->setAccessibleDescription(QStringLiteral("frame rate"));
    fps_label->setToolTip(QStringLiteral("Frames per second arriving from the camera"));
    fps_label->hide();
    status_row->addWidget(fps_label, 0);
    scale_label = new QLabel(root);
    scale_label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    scale_label->setAccessibleDescription(QStringLiteral("scale"));
    scale_label->setToolTip(QStringLiteral("The scale the preview shows the frames at"));
    scale_label->hide();
    status_row->addWidget(scale_label, 0);
    // Only set up here, not started. While it runs, the frame rate shown is renewed twice a
    // second.
    _rate_timer = new QTimer(root);
    _rate_timer->setInterval(500);
    QObject::connect(_rate_timer, &QTimer::timeout, root, [this] { _show_frame_rate(); });
}

// Needs the widgets from build_window, since it writes to the keypad label and the status line. A
// resource_path seam, if given, takes the place of the normal lookup. A missing picture is not
// fatal: the program goes on with a status text.
void WebcamApp::load_numpad_picture()
{
    const std::string name = "numpad2.jpg";
    const QString path = QString::fromStdString(
        seams.resource_path ? seams.resource_path(name) : _resource_path(name));
    QImageReader reader(path);
    reader.setAutoTransform(false);
    // A picture far larger than a keypad drawing is refused rather than decoded.
    const QSize size = reader.size();
    QImage picture;
    if (size.isValid() && size.width() <= 4096 && size.height() <= 4096)
        picture = reader.read();
    if (picture.isNull()) {
        img_numpad.reset();
        numpad_pixmap = QPixmap();
        set_status(QStringLiteral("numpad2.jpg not found"));
        return;
    }
    img_numpad = picture;
    numpad_pixmap = QPixmap::fromImage(picture);
    numpad_label->setPixmap(numpad_pixmap);
}

// Parses the text afresh on each call and gives nothing when it holds no readable number. Callers
// must handle that case, as the user may be halfway through typing.
std::optional<int> WebcamApp::focus_value() const
{
    return parse_focus_text(current_focus.get().toStdString());
}

// The label changes before the hook is called, so a hook that asks status_text() gets the new
// text.
void WebcamApp::set_status(const QString& text)
{
    status->setText(text);
    if (seams.status_changed)
        seams.status_changed(text);
}

QString WebcamApp::status_text() const { return status->text(); }

namespace {

    // Seconds on the steady clock, which a change of the system time does not move. The values are
    // only good for comparing with each other, as the fit deadline does.
    double steady_now()
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // How long after a fit the window manager's framing of the window is waited for.
    constexpr double framing_seconds = 3.0;

}

// Starts a new series of passes. This is also the way back in when the window has landed outside
// the available area.
void WebcamApp::fit_window() { _fit_window_pass(0); }

// One attempt to give the window the size it wants within the screen, then, if a frame is known
// and the window is visible, a timed look at whether the preview got its room. Does nothing
// without a screen.
void WebcamApp::_fit_window_pass(int pass)
{
    const QScreen* screen = root->screen();
    if (!screen)
        return;
    const QRect frame = root->frameGeometry();
    const QRect contents = root->geometry();
    // The window manager's border on each side. With the frame's left edge at 100 and the
    // contents' at 104, the left margin is 4. Before the window has been framed the two rectangles
    // coincide and the margins are 0.
    const QMargins margins(contents.left() - frame.left(), contents.top() - frame.top(),
        frame.right() - contents.right(), frame.bottom() - contents.bottom());
    // With frames, the window asks for as much more room as the preview lacks for them (the
    // layouts' own hints catch up with a new frame size only once their events have run).
    const QSize wanted = _frame_size.isEmpty() || !root->isVisible()
        ? root->sizeHint()
        : root->size() + (preview_area->sizeHint() - preview_area->size());
    // The qualified name is needed: inside the class, plain fit_window finds the member without
    // parameters.
    const WindowPlacement placed = varnolde::fit_window(
        screen->availableGeometry(), frame, margins, wanted, root->minimumSizeHint());
    // resize sets the size without the border, while move places the outer frame, which is why one
    // takes the contents' size and the other the frame's origin. Calls that would change nothing
    // are left out.
    if (root->size() != placed.size)
        root->resize(placed.size);
    if (frame.topLeft() != placed.frame_origin)
        root->move(placed.frame_origin);
    // Opens the period in which _refit_if_outside reacts: a fit at second 10 is watched until
    // second 13.
    _fit_until = steady_now() + framing_seconds;
    // The preview's room is known only once the layouts (and a window manager) have taken the
    // new size: a room still short of the frame, in a window that may grow, is fitted again.
    constexpr int last_pass = 3;
    // Passes count from 0 to 3, so one series makes at most four attempts and cannot go on forever
    // when the layouts never grant the wanted room.
    if (_frame_size.isEmpty() || !root->isVisible() || pass == last_pass)
        return;
    // The short delay lets pending layout and window manager events run first. With root as the
    // context object, the call is dropped if the window is destroyed in the meantime.
    QTimer::singleShot(100, root, [this, pass] {
        const QScreen* now = root->screen();
        if (_frame_size.isEmpty() || !now)
            return;
        const QSize short_by = preview_area->sizeHint() - preview_area->size();
        const QSize room = now->availableGeometry().size();
        const QSize outer = root->frameGeometry().size();
        // Each direction counts only if the preview is short in it and the window can still grow
        // there. Short by 40 pixels at an outer width of 1900 in a room of 1920 gives another
        // pass; at 1920 it does not.
        if ((short_by.width() > 0 && outer.width() < room.width())
            || (short_by.height() > 0 && outer.height() < room.height()))
            _fit_window_pass(pass + 1);
    });
}

// Called for each move, resize and show of the window. A deadline of 0 means that no fit has been
// made yet or that a refit is under way, and either way nothing happens.
void WebcamApp::_refit_if_outside()
{
    if (_fit_until == 0.0 || steady_now() > _fit_until || !root->isVisible())
        return;
    const QScreen* screen = root->screen();
    // The whole outer frame must lie inside, borders included; a frame that just fills the area
    // counts as inside.
    if (!screen || screen->availableGeometry().contains(root->frameGeometry()))
        return;
    // The fit's own moves and resizes come back here: they are not fitted again.
    const double until = std::exchange(_fit_until, 0.0);
    // This call sets a fresh deadline, which the next line replaces with the earlier one.
    // Otherwise a window that cannot fit would extend its own watch period with each refit.
    fit_window();
    _fit_until = until; // checks end when they would have: the window may not fit at all
}

}
