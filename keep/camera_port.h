#pragma once

// The kept controls of a camera through a descriptor of its own, beside any capture: V4L2 lets
// many opens change controls while one streams.

#include "keep/kept_settings.h"

#include <string>
#include <vector>

namespace varnolde {

// Opens /dev/<node> for its controls (non-blocking, closed on exec): the descriptor, or minus
// the errno.
int open_camera_controls(const std::string& node);

// The ControlPort of `fd` (VIDIOC_QUERYCTRL, G_CTRL, S_CTRL); `sleep` waits between tries.
ControlPort camera_control_port(int fd, std::function<void(double seconds)> sleep);

// The values of every kept control the camera has; nothing when it cannot be asked.
std::optional<KeptSet> read_kept_controls(int fd);

// The values of `ids` the camera has, for a change the user made to them.
KeptSet read_controls(int fd, const std::vector<std::uint32_t>& ids);

// Asks for an event whenever another open changes a kept control's value. The errno, or 0.
int subscribe_kept_controls(int fd);

// Takes every waiting control event off `fd`: the controls whose value changed. `gone` is set
// when the camera went away.
std::vector<std::uint32_t> take_control_events(int fd, bool& gone);

}
