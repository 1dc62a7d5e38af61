#include "preview/preview_label.h"

#include "preview/x11_presenter.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#ifdef VARNOLDE_MEASURE
#include "bench/measure/measure_log.h"
#endif

namespace varnolde {

PreviewLabel::PreviewLabel(QWidget* parent)
    : QLabel(parent)
    , presenter_(X11Presenter::create())
{
    setAlignment(Qt::AlignCenter);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    if (presenter_) {
        // A window of its own that Qt leaves alone: no backing store, no native siblings or
        // ancestors made for it.
        QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
        setAttribute(Qt::WA_DontCreateNativeAncestors);
        setAttribute(Qt::WA_NativeWindow);
        setAttribute(Qt::WA_PaintOnScreen);
    }
}

PreviewLabel::~PreviewLabel() = default;

QPaintEngine* PreviewLabel::paintEngine() const
{
    return presenter_ ? nullptr : QLabel::paintEngine();
}

void PreviewLabel::stop_painting_by_server()
{
    presenter_.reset();
    setAttribute(Qt::WA_PaintOnScreen, false);
    update();
}

void PreviewLabel::paint_by_server(const QRegion& region)
{
    // The server puts pixels 1:1 at device coordinates: on a scaled screen Qt scales the picture.
    if (devicePixelRatioF() != 1.0) {
        stop_painting_by_server();
        return;
    }
    const QRgb background = palette().window().color().rgb();
    const bool painted = image_.isNull()
        ? presenter_->fill(winId(), region, background)
        : presenter_->present(winId(), image_, image_origin(), region, background);
    if (!painted)
        stop_painting_by_server();
}

void PreviewLabel::show_image(const QImage& image)
{
    const bool resized = image.size() != image_.size();
    image_ = image;
    // The paint event covers every pixel while there is an image: Qt need not clear the area
    // under it first, a fill as large as the frame on every shown frame.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    if (resized)
        updateGeometry();
    update();
}

void PreviewLabel::clear_image()
{
    image_ = QImage();
    if (presenter_)
        presenter_->release_images();
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    updateGeometry();
    update();
}

QPoint PreviewLabel::image_origin() const
{
    return QPoint((width() - image_.width()) / 2, (height() - image_.height()) / 2);
}

QSize PreviewLabel::sizeHint() const { return image_.isNull() ? QSize(0, 0) : image_.size(); }

QSize PreviewLabel::minimumSizeHint() const { return sizeHint(); }

void PreviewLabel::paintEvent(QPaintEvent* event)
{
    if (presenter_) {
        paint_by_server(event->region());
#ifdef VARNOLDE_MEASURE
        if (!image_.isNull())
            measure::preview_painted();
#endif
        return;
    }
    if (image_.isNull()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    const QRect picture(image_origin(), image_.size());
    // Only the margins around the picture get the background.
    for (const QRect& margin : QRegion(event->rect()).subtracted(picture))
        painter.fillRect(margin, palette().window());
    painter.drawImage(picture.topLeft(), image_);
#ifdef VARNOLDE_MEASURE
    painter.end();
    measure::preview_painted();
#endif
}

int button_number(Qt::MouseButton button)
{
    switch (button) {
    case Qt::LeftButton:
        return 1;
    case Qt::MiddleButton:
        return 2;
    case Qt::RightButton:
        return 3;
    default:
        return 0;
    }
}

void PreviewLabel::mousePressEvent(QMouseEvent* event)
{
    const int button = button_number(event->button());
    if (button != 0 && on_press)
        on_press(button, event->position().toPoint());
}

void PreviewLabel::mouseReleaseEvent(QMouseEvent* event)
{
    const int button = button_number(event->button());
    if (button != 0 && on_release)
        on_release(button, event->position().toPoint());
}

void PreviewLabel::mouseMoveEvent(QMouseEvent* event)
{
    if (event->buttons() != Qt::NoButton && on_motion)
        on_motion(event->buttons(), event->position().toPoint());
}

void PreviewLabel::wheelEvent(QWheelEvent* event)
{
    if (on_wheel)
        on_wheel(event->angleDelta(), event->position().toPoint());
    event->accept();
}

}
