#pragma once

#ifndef _WIN32
#include <cerrno>
#include <sys/ioctl.h>

namespace varnolde {

// An ioctl on a device node, asked again when a signal interrupted it: the ioctl's own result,
// -1 with errno set when it failed.
inline int retried_ioctl(int fd, unsigned long request, void* argument)
{
    int result = 0;
    do
        result = ::ioctl(fd, request, argument);
    while (result < 0 && errno == EINTR);
    return result;
}

}
#endif
