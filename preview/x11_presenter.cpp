#include "preview/x11_presenter.h"

#ifdef VARNOLDE_X11_SHM

#include "imaging/shared_pixels.h"
#include "preview/frame_pass.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varnolde {

namespace {

    // Images sent but not yet known read: beyond this many the UI thread waits for the oldest, so
    // a stalled server cannot make the frame loop allocate without end.
    constexpr std::size_t max_in_flight = 3;
    // A block the server mapped and no shown image used for this many presents is unmapped again:
    // the pool has dropped it (a new frame size) or holds it spare.
    constexpr std::uint64_t unmap_after_presents = 64;

    template <typename T> struct FreeReply {
        void operator()(T* reply) const { std::free(reply); }
    };
    template <typename T> using Reply = std::unique_ptr<T, FreeReply<T>>;

    // Descriptors travel only over a local socket: on a display reached through TCP (ssh's X
    // forwarding) sending one would break the connection, and the server could not map our
    // memory anyway.
    bool connection_is_local(xcb_connection_t* connection)
    {
        sockaddr_storage address {};
        socklen_t length = sizeof address;
        return getsockname(xcb_get_file_descriptor(connection),
                   reinterpret_cast<sockaddr*>(&address), &length)
            == 0
            && address.ss_family == AF_UNIX;
    }

    bool server_takes_descriptors(xcb_connection_t* connection)
    {
        const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection, &xcb_shm_id);
        if (!shm || !shm->present)
            return false;
        const Reply<xcb_shm_query_version_reply_t> version(
            xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr));
        return version
            && (version->major_version > 1
                || (version->major_version == 1 && version->minor_version >= 2));
    }

    // Whether a 24-bit ZPixmap on this server is 32 bits a pixel in rows of whole words, little
    // endian, with the screen's visual the 8-bit red, green and blue of Format_RGB32.
    bool server_takes_rgb32(xcb_connection_t* connection)
    {
        const xcb_setup_t* setup = xcb_get_setup(connection);
        if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
            return false;
        bool format_fits = false;
        for (auto format = xcb_setup_pixmap_formats_iterator(setup); format.rem;
             xcb_format_next(&format))
            if (format.data->depth == 24)
                format_fits = format.data->bits_per_pixel == 32 && format.data->scanline_pad == 32;
        if (!format_fits)
            return false;
        const auto screen = xcb_setup_roots_iterator(setup);
        if (!screen.rem || screen.data->root_depth != 24)
            return false;
        for (auto depth = xcb_screen_allowed_depths_iterator(screen.data); depth.rem;
             xcb_depth_next(&depth))
            for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem;
                 xcb_visualtype_next(&visual))
                if (visual.data->visual_id == screen.data->root_visual)
                    return visual.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR
                        && visual.data->red_mask == 0xff0000 && visual.data->green_mask == 0xff00
                        && visual.data->blue_mask == 0xff;
        return false;
    }

}

struct X11Presenter::State {
    xcb_connection_t* connection = nullptr;
    xcb_gcontext_t gc = 0;
    xcb_window_t checked_window = 0; // the last window found to be 24 bits deep

    struct Mapped {
        std::uint64_t serial; // the SharedPixels block's
        xcb_shm_seg_t segment;
        std::uint64_t last_used;
    };
    std::vector<Mapped> mapped;
    std::uint64_t presents = 0;

    struct InFlight {
        QImage image; // holds the pixels until the server is known past its request
        unsigned int sequence; // of a round trip sent after the put
    };
    std::deque<InFlight> in_flight;

    DisplayImagePool own_buffers; // for images whose pixels the server cannot map

    bool usable(xcb_window_t window);
    std::optional<xcb_shm_seg_t> segment_of(const SharedPixelsInfo& block);
    void retire(bool all);
    void unmap_unused(std::uint64_t idle);
};

bool X11Presenter::State::usable(xcb_window_t window)
{
    if (window == checked_window)
        return true;
    const Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
    if (!geometry || geometry->depth != 24)
        return false;
    if (!gc) {
        gc = xcb_generate_id(connection);
        const std::uint32_t no_exposures = 0;
        xcb_create_gc(connection, gc, window, XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
    }
    checked_window = window;
    return true;
}

std::optional<xcb_shm_seg_t> X11Presenter::State::segment_of(const SharedPixelsInfo& block)
{
    for (Mapped& entry : mapped)
        if (entry.serial == block.serial) {
            entry.last_used = presents;
            return entry.segment;
        }
    // The server takes its own descriptor: xcb closes the one it is handed once sent.
    const int descriptor = fcntl(block.fd, F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0)
        return std::nullopt;
    const xcb_shm_seg_t segment = xcb_generate_id(connection);
    const xcb_void_cookie_t attached
        = xcb_shm_attach_fd_checked(connection, segment, descriptor, 1 /* read only */);
    if (xcb_generic_error_t* error = xcb_request_check(connection, attached)) {
        std::free(error);
        return std::nullopt;
    }
    mapped.push_back({ block.serial, segment, presents });
    return segment;
}

void X11Presenter::State::retire(bool all)
{
    while (!in_flight.empty()) {
        const unsigned int sequence = in_flight.front().sequence;
        if (all || in_flight.size() > max_in_flight) {
            std::free(xcb_get_input_focus_reply(
                connection, xcb_get_input_focus_cookie_t { sequence }, nullptr));
        } else {
            void* reply = nullptr;
            xcb_generic_error_t* error = nullptr;
            if (!xcb_poll_for_reply(connection, sequence, &reply, &error))
                return;
            std::free(reply);
            std::free(error);
        }
        in_flight.pop_front();
    }
}

void X11Presenter::State::unmap_unused(std::uint64_t idle)
{
    const auto unused = [&](const Mapped& entry) { return presents - entry.last_used >= idle; };
    for (const Mapped& entry : mapped)
        if (unused(entry))
            xcb_shm_detach(connection, entry.segment);
    mapped.erase(std::remove_if(mapped.begin(), mapped.end(), unused), mapped.end());
}

X11Presenter::X11Presenter(std::unique_ptr<State> state)
    : state_(std::move(state))
{
}

std::unique_ptr<X11Presenter> X11Presenter::create()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    const auto* x11
        = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection || !connection_is_local(connection) || !server_takes_descriptors(connection)
        || !server_takes_rgb32(connection))
        return nullptr;
    auto state = std::make_unique<State>();
    state->connection = connection;
    return std::unique_ptr<X11Presenter>(new X11Presenter(std::move(state)));
}

X11Presenter::~X11Presenter()
{
    release_images();
    if (state_->gc)
        xcb_free_gc(state_->connection, state_->gc);
    xcb_flush(state_->connection);
}

bool X11Presenter::present(unsigned long window, const QImage& image)
{
    State& state = *state_;
    if (image.isNull() || image.width() > 65535 || image.height() > 65535
        || !state.usable(static_cast<xcb_window_t>(window)))
        return false;
    QImage shown = image;
    std::optional<SharedPixelsInfo> block;
    if (image.format() == QImage::Format_RGB32)
        block = find_shared_pixels(image.constBits());
    if (!block) {
        // Pixels the server cannot reach: one copy into a buffer it can.
        const QImage source = image.format() == QImage::Format_RGB32
            ? image
            : image.convertToFormat(QImage::Format_RGB32);
        shown = state.own_buffers.acquire(source.size());
        const auto row_bytes = static_cast<std::size_t>(source.width()) * 4;
        for (int y = 0; y < source.height(); ++y)
            std::memcpy(shown.scanLine(y), source.constScanLine(y), row_bytes);
        block = find_shared_pixels(shown.constBits());
        if (!block)
            return false;
    }
    const auto stride = static_cast<std::size_t>(shown.bytesPerLine());
    if (stride % 4 != 0 || stride / 4 > 65535
        || block->offset + stride * static_cast<std::size_t>(shown.height()) > block->size)
        return false;
    ++state.presents;
    const std::optional<xcb_shm_seg_t> segment = state.segment_of(*block);
    if (!segment)
        return false;

    const auto drawable = static_cast<xcb_window_t>(window);
    xcb_shm_put_image(state.connection, drawable, state.gc, static_cast<std::uint16_t>(stride / 4),
        static_cast<std::uint16_t>(shown.height()), 0, 0, static_cast<std::uint16_t>(shown.width()),
        static_cast<std::uint16_t>(shown.height()), 0, 0, 24, XCB_IMAGE_FORMAT_Z_PIXMAP,
        0 /* no completion event */, *segment, static_cast<std::uint32_t>(block->offset));
    // The server handles requests in order: the reply to this round trip means it is done with
    // the put above.
    state.in_flight.push_back({ std::move(shown), xcb_get_input_focus(state.connection).sequence });
    xcb_flush(state.connection);
    state.retire(false);
    state.unmap_unused(unmap_after_presents);
    return true;
}

void X11Presenter::release_images()
{
    State& state = *state_;
    state.retire(true);
    state.unmap_unused(0);
    xcb_flush(state.connection);
}

}

#else

namespace varnolde {

struct X11Presenter::State { };

X11Presenter::X11Presenter(std::unique_ptr<State> state)
    : state_(std::move(state))
{
}

std::unique_ptr<X11Presenter> X11Presenter::create() { return nullptr; }

X11Presenter::~X11Presenter() = default;

bool X11Presenter::present(unsigned long, const QImage&) { return false; }

void X11Presenter::release_images() { }

}

#endif
