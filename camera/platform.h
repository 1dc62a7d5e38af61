#pragma once

#include "camera/camera_controls.h"
#include "camera/camera_modes.h"
#include "camera/resolution_probe.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cv {
class VideoCapture;
}

namespace varnolde {

// The platform's native capture back end: V4L2 on Linux, DirectShow on Windows. The camera
// enumeration probes with it alone.
int native_capture_api();

// The back ends the capture opener tries in turn before the index alone: the native one first
// (DirectShow, then Media Foundation on Windows; V4L2 on Linux), then OpenCV's own choice.
std::vector<int> capture_attempt_apis();

// Whether the camera refuses or ignores a manual focus or exposure write while the matching
// automatic mode is on (V4L2 with the UVC driver); DirectShow switches to manual by itself.
bool automatic_modes_block_manual_writes();

// The pixel formats the camera at capture index `cam_index` offers, each with its frame sizes and
// their frame rates, as the device lists them (on V4L2: ENUM_FMT, ENUM_FRAMESIZES and
// ENUM_FRAMEINTERVALS on a descriptor of its own). Empty where the platform cannot tell, on
// Windows always, and when the device cannot be opened or lists nothing.
std::vector<OfferedFormat> offered_formats(int cam_index);

// The size text ("3840x2160") of the resolution probe's answer from `capture` for `size`, when
// the camera reaches the size (within the probe's tolerance) in a format OpenCV decodes; nothing
// when it does not. Asks for the size, width then height, calls `settle` (the probe's wait) and
// reads the size back. Exceptions of the capture pass through.
// Windows: DirectShow's size request takes a media type of that size in whatever format offers
// it, so the one request is the answer. V4L2: OpenCV's size request keeps the pixel format the
// capture is in (YUYV on most webcams), and the driver answers with that format's nearest size,
// though another format may offer the size itself (4K only as MJPEG). When the size is missed,
// and `offers` (the camera's listing) has the format Start would take for it, the camera is
// asked for that format and then the size again, with a wait of its own; the capture stays in
// the format it ends in. Readings that are not numbers drop the size at once.
std::optional<std::string> probe_resolution(cv::VideoCapture& capture, Resolution size,
    const std::vector<OfferedFormat>& offers, const std::function<void()>& settle);

// The entries a menu control offers on the camera at capture index `index`; empty when the
// control is no menu or the camera cannot be asked. V4L2: VIDIOC_QUERYMENU on a descriptor of its
// own. Windows: nothing to ask.
std::vector<int> camera_menu_entries(int index, std::uint32_t v4l2_id);

// Which controls of the table (camera/camera_controls.h) and which of their automatic modes the
// camera at capture index `index` has, with their ranges. V4L2: VIDIOC_QUERYCTRL of each on a
// descriptor of its own; a control the driver flags disabled counts as missing. Nothing known
// (every control counts as there) on Windows, or when the device cannot be opened.
OfferedControls offered_controls(int index);

// Answers camera_menu_entries for the camera a value is meant for.
using MenuQuery = std::function<std::vector<int>(std::uint32_t v4l2_id)>;

// The value the camera is given for the program's `value` of `property`, and the program's value
// of a camera reading. The program counts the controls of the table (camera/camera_controls.h)
// in the units DirectShow gives, 1 and 0 for automatic modes on and off. On V4L2 pan, tilt and
// exposure are converted, and an automatic mode's 1 becomes the value the camera's menu offers
// for it (asked through `menu`, only when it has a choice). Other properties pass unchanged.
double to_camera_units(int property, double value, const MenuQuery& menu);
double from_camera_units(int property, double reading);

// Has the capture hand YUYV frames over as the camera sent them when `fourcc`, the format read
// back once the mode is chosen, is YUYV, so that the frame loop converts each frame in the sweep
// that fills the display image instead of OpenCV converting it to BGR first. V4L2: conversion off
// (CAP_PROP_CONVERT_RGB 0), after which OpenCV's back end gives rows x cols 2-channel frames.
// Windows: nothing, its back ends hand over BGR. Returns whether frames now come as YUYV.
bool take_yuyv_frames_raw(cv::VideoCapture& capture, std::uint32_t fourcc);

// Takes the camera at capture index `cam_index` over from `capture`, which Start has left open
// in the mode it chose with frames unconverted, and reads its frames straight from the driver's
// buffers instead of through OpenCV's two copies of each. A read hands out a cv::Mat header over
// the buffer the driver filled, of the shape OpenCV gives an unconverted frame (YUYV: rows x cols
// of two bytes; MJPEG: one row of the JPEG's bytes); it stays valid until the next read or
// `release`, which give the buffer back to the driver. The buffers are mapped read-only: nothing
// may write into a frame. The capture answers what the program asks of one as OpenCV's V4L2 back
// end does: the format, size and rate (get), CONVERT_RGB (0), the frame's timestamp (POS_MSEC),
// the controls of the table in the driver's values; the mode cannot be changed once taken over.
// A read waits at most 10 s for a frame and fails at once on an unplugged camera; the first frame
// of the stream is dropped, as OpenCV drops it.
// Null where it cannot take over (another platform, a capture that is not V4L2's or converts its
// frames, a format other than YUYV and MJPEG, a device that refuses a step): `capture` is then as
// it was, open in its mode, reopened in it should the device refuse once OpenCV let go of it.
std::unique_ptr<cv::VideoCapture> capture_from_driver_buffers(
    int cam_index, cv::VideoCapture& capture);

// Creates `path` for writing, and only when no entry of that name exists: a symbolic link counts
// as taken, even one pointing nowhere, and is never followed. The new file's descriptor, or
// minus the errno (-EEXIST when the name is taken).
int create_new_file(const std::string& path);

// The file I/O a recording's writer does on the descriptor create_new_file gave. Each returns
// minus the errno on failure. write_file writes what it can (retrying an interrupted call) and
// gives the bytes written; seek_file takes SEEK_SET, SEEK_CUR or SEEK_END and gives the new
// position; sync_file_data waits until the file's data and length are on the disk (fdatasync;
// _commit on Windows).
std::int64_t write_file(int fd, const void* data, std::size_t size);
std::int64_t seek_file(int fd, std::int64_t offset, int whence);
std::int64_t file_size(int fd);
int truncate_file(int fd, std::int64_t length);
int sync_file_data(int fd);
void close_file(int fd);

}
