#pragma once

#include <QImage>
#include <QLabel>
#include <QScrollArea>

#include <functional>
#include <memory>
#include <optional>

namespace varnolde {

class X11Presenter;

// The preview: a label as large as the picture it shows, the latest display image with one image
// pixel on one device pixel, and reports mouse presses, releases, motion with buttons held and
// wheel turns on itself. It lives in a PreviewArea, which gives it room. On an unscaled X11
// display that can map our memory, the picture is a native window inside the label that the X
// server paints from the display image's own pixels (X11Presenter), unless the area shows only a
// part of it (a native window is not cut by the area's edges); elsewhere Qt paints it.
class PreviewLabel : public QLabel {
public:
    explicit PreviewLabel(QWidget* parent = nullptr);
    ~PreviewLabel() override;

    void show_image(const QImage& image);
    void clear_image();
    const QImage& image() const { return image_; }
    QPoint image_origin() const;

    // The size of the frames the camera delivers, in image pixels (empty: none): the label asks
    // for that much room, which the window gives where the screen has it.
    void set_frame_size(QSize size);
    // Whether the area shows only a part of the picture.
    void set_clipped(bool clipped);
    // The picture's size on screen, in the label's own (device independent) pixels.
    QSize picture_size() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // Whether the X server paints the picture from the images' own memory.
    bool painted_by_server() const { return surface_ != nullptr; }

    // Button numbers: 1 left, 2 middle, 3 right. Positions relative to the label's top-left.
    std::function<void(int button, QPoint pos)> on_press;
    std::function<void(int button, QPoint pos)> on_release;
    std::function<void(Qt::MouseButtons held, QPoint pos)> on_motion;
    std::function<void(QPoint angle_delta, QPoint pos)> on_wheel;
    // Every move of the pointer, buttons held or not: where it is over the picture, in the
    // picture's own pixels, or nothing once it is elsewhere (over the margins, off the label).
    std::function<void(std::optional<QPoint> picture_pos)> on_pointer;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void paint_picture();
    void place_surface();
    void stop_painting_by_server();

    QImage image_;
    QSize frame_size_;
    bool clipped_ = false;
    std::unique_ptr<X11Presenter> presenter_; // null while Qt paints the picture
    QWidget* surface_ = nullptr; // a child, null while Qt paints the picture
};

// The room the preview has: a scroll area around the label, the picture centred in it. Frames are
// fitted to its size, or shown at their own size with scroll bars where they are larger.
class PreviewArea : public QScrollArea {
public:
    PreviewArea(PreviewLabel* label, QWidget* parent = nullptr);

    // The room for the picture in device pixels, without scroll bars.
    QSize device_area() const;
    // Told of the room whenever the area is resized (a change of screen is seen by asking).
    std::function<void(QSize device_area)> on_area;
    void report_area();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void note_clipping();

    PreviewLabel* label_;
    QSize reported_;
};

// Button number of a Qt button: 1 left, 2 middle, 3 right, 0 for any other.
int button_number(Qt::MouseButton button);

}
