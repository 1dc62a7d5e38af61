#pragma once

#include <QImage>

#include <memory>

namespace varnolde {

// Shows display images in a native X11 window by having the X server read them straight from
// shared memory (MIT-SHM with descriptor passing): the UI thread sends a request instead of copying
// every frame into Qt's backing store. An image whose pixels lie in SharedPixels is read where it
// is; any other is first copied into a buffer of the presenter's own.
//
// The server reads an image some time after the request. Each shown image is therefore held until
// a later round trip proves the server past its request, and only then may its buffer go back to
// the pool for the frame loop to refill. UI thread only.
class X11Presenter {
public:
    // A presenter for windows on the application's X display, or null when the windowing system
    // is not X11, or its server cannot map our memory or does not take 32-bit little-endian
    // pixels for a 24-bit window.
    static std::unique_ptr<X11Presenter> create();
    ~X11Presenter();
    X11Presenter(const X11Presenter&) = delete;
    X11Presenter& operator=(const X11Presenter&) = delete;

    // Puts `image` at the top-left of `window`. Returns false, having drawn nothing, when the
    // server cannot show it there (another depth, memory it will not map).
    bool present(unsigned long window, const QImage& image);
    // Waits until the server has read every image sent and lets it unmap their memory: for when
    // no image is shown any more.
    void release_images();

    struct State;

private:
    explicit X11Presenter(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}
