#pragma once

#ifdef __linux__
#include <linux/videodev2.h>
#else
// The V4L2 control ids of the control table (the kernel's ABI), where its header is missing; only
// the Linux platform layer reads them.
#define V4L2_CID_EXPOSURE_AUTO 0x009a0901
#define V4L2_CID_EXPOSURE_ABSOLUTE 0x009a0902
#define V4L2_CID_PAN_ABSOLUTE 0x009a0908
#define V4L2_CID_TILT_ABSOLUTE 0x009a0909
#define V4L2_CID_FOCUS_ABSOLUTE 0x009a090a
#define V4L2_CID_FOCUS_AUTO 0x009a090c
#define V4L2_CID_ZOOM_ABSOLUTE 0x009a090d
#define V4L2_CID_AUTO_WHITE_BALANCE 0x0098090c
#define V4L2_CID_WHITE_BALANCE_TEMPERATURE 0x0098091a
#endif
