#pragma once

#include <QImage>
#include <QLabel>

#include <functional>
#include <memory>
#include <optional>

namespace varnolde {

class X11Presenter;

// The preview: a label that shows the latest display image unscaled, centred in its share of the
// row, and reports mouse presses, releases, motion with buttons held and wheel turns on itself.
// On an unscaled X11 display that can map our memory, the picture is a native window inside the
// label that the X server paints from the display image's own pixels (X11Presenter); elsewhere Qt
// paints it.
class PreviewLabel : public QLabel {
public:
    explicit PreviewLabel(QWidget* parent = nullptr);
    ~PreviewLabel() override;

    void show_image(const QImage& image);
    void clear_image();
    const QImage& image() const { return image_; }
    QPoint image_origin() const;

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
    std::unique_ptr<X11Presenter> presenter_; // null while Qt paints the picture
    QWidget* surface_ = nullptr; // a child, null while Qt paints the picture
};

// Button number of a Qt button: 1 left, 2 middle, 3 right, 0 for any other.
int button_number(Qt::MouseButton button);

}
