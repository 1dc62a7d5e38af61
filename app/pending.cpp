// Placeholders that keep the program linking while its subsystems are written. Each subsystem's
// owner deletes its block here when the real definitions land; this file goes when it is empty.
#include "app/webcam_app.h"
#include "camera/device_names.h"
#include "input/key_names.h"

#include <QKeyEvent>

namespace varnolde {


}
