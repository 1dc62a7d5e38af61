/*
 * Ties the window's Keep check box to the kept settings file for the running camera. Turning Keep
 * on reads the camera's controls and files them; starting a camera looks it up in the file and
 * sets the box to match. Later changes by the user are gathered by control id and, when a timer
 * fires, read back from the camera and merged into its entry. keep_var and _keep_index go
 * together: changes are noted and written only while Keep is on and the running camera is the one
 * at _keep_index.
 */
#include "app/webcam_app.h"

#include "camera/camera_controls.h"
#include "keep/keep_file.h"
#include "keep/kept_names.h"

#include <QCheckBox>
#include <QTimer>

#include <algorithm>

namespace varnolde {

// Keep in the window: the check box, the key and the kept settings file. The window never puts
// kept values back itself (see the keep section of webcam_app.h).

namespace {

    // The capture's writes of a user's change reach the file together, a moment after the last.
    constexpr int gather_ms = 100;

    QString keep_sentence(const std::string& text) { return QString::fromStdString(text); }

}

// The keys are worked out over all attached cameras, not just this one, because a serial shared by
// two shows only in comparison. keys[i] belongs to attached[i].
std::optional<std::pair<UsbCamera, CameraKey>> WebcamApp::keep_identity_of(int cam_index)
{
    if (!seams.attached_cameras || cam_index < 0)
        return std::nullopt;
    const auto attached = seams.attached_cameras();
    const auto keys = camera_keys(attached);
    const std::string node = "video" + std::to_string(cam_index);
    for (std::size_t i = 0; i < attached.size(); ++i)
        if (attached[i].node == node)
            return std::pair { attached[i], keys[i] };
    return std::nullopt;
}

void WebcamApp::_toggle_keep() { _set_keep(!keep_var.get()); }

void WebcamApp::_set_keep(bool on)
{
    const auto shared = cap;
    if (!shared || seams.keep_file.empty()) {
        keep_var.set(false);
        set_status(QStringLiteral("Keep: start a camera first"));
        return;
    }
    const auto identity = keep_identity_of(shared->index);
    if (!identity) {
        keep_var.set(false);
        set_status(QStringLiteral("Keep: this camera is no USB camera and cannot be known again"));
        return;
    }
    const UsbCamera& camera = identity->first;
    const CameraKey& key = identity->second;
    // Stays without a value when Keep is turned off, which file_kept takes as an order to remove
    // the camera.
    std::optional<KeptSet> kept;
    if (on) {
        std::vector<std::uint32_t> ids;
        for (const KeptControl& control : kept_controls())
            ids.push_back(control.v4l2_id);
        // Without a way to read values the set is empty and ends in the same refusal as a camera
        // with no kept controls.
        kept = seams.read_kept_values ? seams.read_kept_values(shared->index, ids) : KeptSet {};
        if (kept->empty()) {
            keep_var.set(false);
            set_status(QStringLiteral("Keep: this camera has none of the controls Keep holds"));
            return;
        }
    }
    // Changes still waiting are covered by the full read above, or no longer wanted when Keep goes
    // off. A timer that still fires finds the list empty and does nothing.
    _keep_changed.clear();
    const KeepLoad load = update_keep_file(
        seams.keep_file, [&](KeptCameras& cameras) { file_kept(cameras, camera, key, kept); });
    // The box follows what the file now holds, not `on`: if a bad file could not be moved aside,
    // nothing is filed and the box goes off.
    const bool kept_now = kept_name(load.cameras, camera, key).has_value();
    keep_var.set(kept_now);
    _keep_index = kept_now ? shared->index : -1;
    if (load.sentence) {
        set_status(keep_sentence(*load.sentence));
        return;
    }
    if (!kept_now) {
        set_status(QStringLiteral("Keep settings off"));
        return;
    }
    if (seams.start_keeper)
        seams.start_keeper();
    if (key.by_port) {
        set_status(keep_sentence(known_by_port_text(camera)));
        return;
    }
    set_status(QStringLiteral("Keep settings on"));
}

std::optional<QString> WebcamApp::_keep_camera_started(int cam_index)
{
    // Cleared before any return, so changes waiting from the previous camera cannot be filed under
    // this one.
    _keep_changed.clear();
    _keep_index = -1;
    keep_var.set(false);
    // With nothing kept there is no file, and nothing more is read.
    if (seams.keep_file.empty()
        || read_keep_file(seams.keep_file).problem == KeepFileProblem::missing)
        return std::nullopt;
    const KeepLoad load = load_keep_file(seams.keep_file);
    if (load.sentence)
        return keep_sentence(*load.sentence);
    const auto identity = keep_identity_of(cam_index);
    if (!identity)
        return std::nullopt;
    const UsbCamera& camera = identity->first;
    const CameraKey& key = identity->second;
    const auto name = kept_name(load.cameras, camera, key);
    if (!name)
        return std::nullopt;
    // kept_name returns only names that are in load.cameras, so this find succeeds.
    const auto kept = load.cameras.find(*name);
    keep_var.set(true);
    _keep_index = cam_index;
    // Shows the kept autofocus mode in the window: 0 is off, any other value on. A camera kept
    // without that control leaves af_var alone.
    if (const auto autofocus
        = kept->second.find(automatic_mode_of(cv::CAP_PROP_AUTOFOCUS)->v4l2_id);
        autofocus != kept->second.end())
        af_var.set(autofocus->second != 0);
    if (key.by_port)
        return keep_sentence(known_by_port_text(camera));
    return std::nullopt;
}

void WebcamApp::_keep_note_change(int prop)
{
    const auto shared = cap;
    if (!keep_var.get() || !shared || shared->index != _keep_index)
        return;
    const auto id = v4l2_control_id(prop);
    if (!id || !kept_control(*id))
        return;
    // Each id is listed once however often it changes; its value is read only when the timer
    // fires, so a dragged slider files its latest position.
    if (std::find(_keep_changed.begin(), _keep_changed.end(), *id) == _keep_changed.end())
        _keep_changed.push_back(*id);
    if (!_keep_timer) {
        // Made once, on first use, with `root` as its parent, which deletes it.
        _keep_timer = new QTimer(root);
        _keep_timer->setSingleShot(true);
        _keep_timer->setInterval(gather_ms);
        QObject::connect(_keep_timer, &QTimer::timeout, root, [this] { _write_kept_changes(); });
    }
    // A running timer is not restarted, so the wait counts from the first change of a batch:
    // changes at 0, 40 and 90 ms are written together at about 100 ms.
    if (!_keep_timer->isActive())
        _keep_timer->start();
}

void WebcamApp::_write_kept_changes()
{
    const auto shared = cap;
    // Takes the list and leaves it empty, so changes noted from here on form a new batch. The
    // conditions of _keep_note_change are tested again because Keep or the camera may have changed
    // during the wait.
    const std::vector<std::uint32_t> changed = std::exchange(_keep_changed, {});
    if (changed.empty() || !keep_var.get() || !shared || shared->index != _keep_index
        || !seams.read_kept_values)
        return;
    const auto identity = keep_identity_of(shared->index);
    if (!identity)
        return;
    const UsbCamera& camera = identity->first;
    const CameraKey& key = identity->second;
    KeepLoad load = load_keep_file(seams.keep_file);
    const auto name = kept_name(load.cameras, camera, key);
    if (load.sentence || !name) {
        // Keep was turned off for this camera elsewhere, or its file could not be trusted.
        keep_var.set(false);
        _keep_index = -1;
        if (load.sentence)
            set_status(keep_sentence(*load.sentence));
        return;
    }
    const KeptSet& kept = load.cameras.at(*name);
    // A copy laid over with the values just read: a changed control that cannot be read keeps its
    // filed value, and controls that did not change stay as filed.
    KeptSet settings = kept;
    for (const auto& [id, value] : seams.read_kept_values(shared->index, changed))
        settings[id] = value;
    // `kept` refers into `load`, which must live until here. Equal settings spare the file a
    // rewrite.
    if (settings == kept)
        return;
    if (const KeepLoad written = update_keep_file(seams.keep_file,
            [&](KeptCameras& cameras) { file_kept(cameras, camera, key, settings); });
        written.sentence)
        set_status(keep_sentence(*written.sentence));
}

}
