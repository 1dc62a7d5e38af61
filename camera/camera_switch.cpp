// The camera switch: a pick in the camera list stops the preview, asks the picked camera which
// common sizes it accepts, fills the resolution list and restarts the preview. All on the UI
// thread, which the probe holds for its whole length.
#include "app/webcam_app.h"

#include "camera/combo_text.h"
#include "camera/entry_index.h"
#include "camera/platform.h"
#include "camera/resolution_probe.h"

#include <QComboBox>
#include <QMetaObject>

#include <algorithm>

namespace varnolde {

namespace {

    QStringList to_qt(const std::vector<std::string>& texts)
    {
        QStringList list;
        for (const auto& text : texts)
            list.push_back(QString::fromStdString(text));
        return list;
    }

}

void WebcamApp::_on_camera_changed()
{
    const QString sel = combo_text(cam_combo);
    if (running)
        stop();
    if (sel.isEmpty())
        return;
    // Protected: a selection without an index, or a failure while the list is filled, leaves the
    // resolution list as it is and the restart goes on.
    try {
        if (const auto index = camera_entry_index(sel)) {
            const auto found = probe_camera_resolutions(*index);
            if (!found.empty()) {
                set_combo_items(res_combo, to_qt(found));
                set_combo_text(res_combo, QString::fromStdString(found.front()));
            } else {
                set_combo_items(res_combo, to_qt(fallback_resolutions()));
                set_combo_text(res_combo, QString::fromLatin1(fallback_resolution));
            }
        }
    } catch (...) {
    }
    QMetaObject::invokeMethod(
        &_switch_context, [this] { start(); }, Qt::QueuedConnection);
    set_status(QStringLiteral("Camera changed -> restarting: %1").arg(sel));
}

std::vector<std::string> WebcamApp::probe_camera_resolutions(int cam_index, double timeout)
{
    std::vector<std::string> found;
    auto capture = _open_capture_robust(cam_index);
    if (!capture)
        return found;
    // A size may come only in another format than the one the capture opened in (4K only as
    // MJPEG): the camera's listing says which. Without it each size is asked for as it is.
    std::vector<OfferedFormat> offers;
    try {
        if (seams.offered_formats)
            offers = seams.offered_formats(cam_index);
    } catch (...) {
    }
    const auto settle = [this, timeout] { seams.sleep(timeout); };
    for (const auto& size : common_resolutions()) {
        // Each size on its own: a camera that throws or reads back nonsense loses that size only.
        try {
            const auto text = probe_resolution(*capture, size, offers, settle);
            if (text && std::find(found.begin(), found.end(), *text) == found.end())
                found.push_back(*text);
        } catch (...) {
        }
    }
    try {
        capture->release();
    } catch (...) {
    }
    return found;
}

}
