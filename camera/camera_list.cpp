// The camera list: the cameras found by the enumeration, as the entries of the camera box.
#include "app/webcam_app.h"

#include "camera/combo_text.h"
#include "camera/enumeration.h"

namespace varnolde {

void WebcamApp::refresh_cameras()
{
    // A failure to read the device-name list leaves the box as it was and goes to the caller.
    const auto devices = list_webcams(seams.device_names, seams.open_capture);
    const QStringList entries = camera_combo_entries(devices);
    set_combo_items(cam_combo, entries);
    if (!devices.empty())
        set_combo_text(cam_combo, entries.front());
}

}
