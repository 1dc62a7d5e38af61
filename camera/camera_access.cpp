/*
 * Probes a V4L2 video node in three steps, opening it, asking for its capabilities and requesting
 * zero buffers, and turns the outcome into text for the user. The first step that fails decides
 * the result, and the descriptor is closed before returning. On Windows nothing is probed and any
 * index counts as usable. The text functions touch no device.
 */
#include "camera/camera_access.h"

#ifndef _WIN32
#include <linux/videodev2.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace varnolde {

#ifdef _WIN32
CameraAccess camera_access(int) { return CameraAccess::usable; }
#else
namespace {

    // Repeats a call that a signal interrupted; errno from the last try is left for the caller,
    // which picks its result from it.
    int retried_ioctl(int fd, unsigned long request, void* argument)
    {
        int result = 0;
        do
            result = ::ioctl(fd, request, argument);
        while (result < 0 && errno == EINTR);
        return result;
    }

}

CameraAccess camera_access(int cam_index)
{
    if (cam_index < 0)
        return CameraAccess::gone;
    const std::string path = "/dev/video" + std::to_string(cam_index);
    int fd = -1;
    do
        fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM)
            return CameraAccess::permission_denied;
        if (errno == ENOENT || errno == ENODEV || errno == ENXIO)
            return CameraAccess::gone;
        // An open error not recognised above, such as EMFILE, says nothing about the camera, so it
        // does not rule it out.
        return CameraAccess::usable;
    }
    CameraAccess access = CameraAccess::usable;
    v4l2_capability capability {};
    if (retried_ioctl(fd, VIDIOC_QUERYCAP, &capability) != 0) {
        // ENODEV here means the device went away after the open; another error means the node does
        // not answer as V4L2.
        access = errno == ENODEV ? CameraAccess::gone : CameraAccess::not_a_camera;
    } else {
        // device_caps describes this node alone, capabilities the whole device: a webcam's
        // metadata node would otherwise pass for its capture node.
        const __u32 caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS)
            ? capability.device_caps
            : capability.capabilities;
        if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) {
            access = CameraAccess::not_a_camera;
        } else {
            // Freeing buffers this open never had changes nothing; the driver refuses it while
            // another open owns the stream.
            v4l2_requestbuffers none {};
            // The count stays zero from the braces; a positive one would allocate buffers and
            // claim the stream.
            none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            none.memory = V4L2_MEMORY_MMAP;
            if (retried_ioctl(fd, VIDIOC_REQBUFS, &none) != 0)
                access = errno == EBUSY ? CameraAccess::in_use
                    : errno == ENODEV   ? CameraAccess::gone
                                        : CameraAccess::usable;
        }
    }
    ::close(fd);
    return access;
}
#endif

bool listed_without_capture(CameraAccess access)
{
    return access == CameraAccess::in_use || access == CameraAccess::permission_denied;
}

QString access_problem_text(CameraAccess access)
{
    switch (access) {
    case CameraAccess::permission_denied:
        return QStringLiteral("Permission denied: add yourself to the video group (sudo adduser "
                              "$USER video), then log in again.");
    case CameraAccess::gone:
        return QStringLiteral("The camera is gone: plug it in again, then press Refresh.");
    case CameraAccess::not_a_camera:
        return QStringLiteral("This device is not a camera: pick another one in the list.");
    case CameraAccess::in_use:
    case CameraAccess::usable:
        // No problem text for these two: the result is an empty string.
        break;
    }
    return {};
}

QString controls_only_status()
{
    return QStringLiteral("Camera in use by another program: controls only.");
}

QString controls_only_explanation()
{
    return QStringLiteral("Another program is showing this camera's picture.\n"
                          "The focus and the other controls still work here;\n"
                          "the preview starts by itself once that program lets go.");
}

QString needs_preview_text(const QString& feature)
{
    // With "Zoom" as the feature: "Zoom needs the preview, which another program holds."
    return QStringLiteral("%1 needs the preview, which another program holds.").arg(feature);
}

}
