#pragma once

// What stands between the program and a camera whose capture did not open, and what the window
// says about it.

#include <QString>

namespace varnolde {

enum class CameraAccess {
    usable, // nothing in the way that the program can tell
    in_use, // another program holds the stream; the controls are free
    permission_denied, // the node refuses the user (outside the video group, another seat)
    gone, // no such device any more
    not_a_camera, // the node is there but captures no video
};

// Looks at the camera at capture index `cam_index` from a descriptor of its own, without taking
// anything another program holds. V4L2: opens /dev/videoN (EACCES or EPERM: refused; ENOENT,
// ENODEV or ENXIO: gone), asks QUERYCAP for video capture with streaming, and asks to free the
// buffers (REQBUFS of none), which the driver refuses with EBUSY while another open owns the
// stream. Other platforms: always usable.
CameraAccess camera_access(int cam_index);

// Whether the camera list shows a camera whose capture did not open: one that is there for the
// user to be told about (in use, refused), not one that is gone or is no camera.
bool listed_without_capture(CameraAccess access);

// The one sentence of the box that reports a failed open, saying what is wrong and what to do;
// empty for a camera in use (its controls open instead) and for one with nothing known in the way.
QString access_problem_text(CameraAccess access);

// The status line while another program streams the camera and only its controls are open.
QString controls_only_status();

// The preview area's words in place of a picture while only the controls are open.
QString controls_only_explanation();

// What a feature that works on the picture says while only the controls are open; `feature` is
// its name as the window shows it ("Record", "Best Focus").
QString needs_preview_text(const QString& feature);

}
