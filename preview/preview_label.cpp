#include "preview/preview_label.h"

#include "preview/timing.h"
#include "preview/x11_presenter.h"

#include <QCoreApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QMoveEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWindow>

#include <cmath>
#include <utility>

namespace varnolde {

namespace {

    // The part of the preview that the picture covers, while the X server paints it: a native
    // window of its own that Qt neither paints nor backs with its backing store. The label around
    // it stays an ordinary widget, so its place on screen is always Qt's own; mouse input on the
    // surface goes on to the label, at the label's coordinates.
    class PictureSurface : public QWidget {
    public:
        PictureSurface(QWidget* label, std::function<void()> paint)
            : QWidget(label)
            , paint_(std::move(paint))
        {
            setAttribute(Qt::WA_DontCreateNativeAncestors);
            setAttribute(Qt::WA_NativeWindow);
            setAttribute(Qt::WA_PaintOnScreen);
            setAttribute(Qt::WA_OpaquePaintEvent);
            setMouseTracking(true); // the magnifier follows the pointer
            hide();
        }

        QPaintEngine* paintEngine() const override { return nullptr; }

    protected:
        void paintEvent(QPaintEvent*) override { paint_(); }

        bool event(QEvent* event) override
        {
            const QPointF offset = pos();
            switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::MouseMove: {
                const auto* mouse = static_cast<QMouseEvent*>(event);
                QMouseEvent forwarded(mouse->type(), mouse->position() + offset,
                    mouse->scenePosition(), mouse->globalPosition(), mouse->button(),
                    mouse->buttons(), mouse->modifiers(), mouse->pointingDevice());
                QCoreApplication::sendEvent(parentWidget(), &forwarded);
                return true;
            }
            case QEvent::Wheel: {
                const auto* wheel = static_cast<QWheelEvent*>(event);
                QWheelEvent forwarded(wheel->position() + offset, wheel->globalPosition(),
                    wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(), wheel->modifiers(),
                    wheel->phase(), wheel->inverted(), wheel->source(), wheel->pointingDevice());
                QCoreApplication::sendEvent(parentWidget(), &forwarded);
                return true;
            }
            default:
                return QWidget::event(event);
            }
        }

    private:
        std::function<void()> paint_;
    };

}

PreviewLabel::PreviewLabel(QWidget* parent)
    : QLabel(parent)
    , presenter_(X11Presenter::create())
{
    setAlignment(Qt::AlignCenter);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setMouseTracking(true); // the magnifier follows the pointer
    if (presenter_) {
        // The surface's native window makes no native siblings either.
        QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
        surface_ = new PictureSurface(this, [this] { paint_picture(); });
    }
}

PreviewLabel::~PreviewLabel() = default;

void PreviewLabel::stop_painting_by_server()
{
    // Called from the surface's own paint event: it goes once that has returned.
    surface_->hide();
    surface_->deleteLater();
    surface_ = nullptr;
    presenter_.reset();
    update();
}

void PreviewLabel::paint_picture()
{
    // The server puts pixels 1:1 at device coordinates: on a scaled screen Qt scales the picture.
    if (devicePixelRatioF() != 1.0) {
        stop_painting_by_server();
        return;
    }
    if (image_.isNull())
        return;
    if (!presenter_->present(surface_->winId(), image_)) {
        stop_painting_by_server();
        return;
    }
    timing::preview_painted();
}

void PreviewLabel::place_surface()
{
    if (!surface_)
        return;
    if (image_.isNull() || clipped_) {
        surface_->hide();
        return;
    }
    const QRect picture(image_origin(), image_.size());
    if (surface_->geometry() != picture)
        surface_->setGeometry(picture);
    // Shown once: showing a shown widget again still asks the platform for its window state.
    if (surface_->isHidden())
        surface_->show();
}

void PreviewLabel::show_image(const QImage& image)
{
    const bool resized = image.size() != image_.size();
    image_ = image;
    // The paint event covers every pixel while there is an image: Qt need not clear the area
    // under it first, a fill as large as the frame on every shown frame.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    if (resized) {
        resize(picture_size());
        updateGeometry();
    }
    if (surface_ && !clipped_) {
        // The picture goes to the server now, not at Qt's next paint: no backing store waits.
        // A surface that is on screen at its place already gets the put request straight away;
        // one just shown or resized is painted through Qt, which maps and places it first.
        place_surface();
        if (!resized && surface_->isVisible() && surface_->updatesEnabled()) {
            paint_picture();
            return;
        }
        surface_->repaint();
        if (resized)
            update(); // the margins
        return;
    }
    update();
}

void PreviewLabel::clear_image()
{
    image_ = QImage();
    frame_size_ = QSize();
    resize(0, 0);
    place_surface();
    if (presenter_)
        presenter_->release_images();
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    updateGeometry();
    update();
}

void PreviewLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    place_surface();
}

void PreviewLabel::moveEvent(QMoveEvent* event)
{
    QLabel::moveEvent(event);
    // The surface's native window is placed in the top-level window's coordinates, and Qt leaves
    // it where it was when the label, not native itself, moves: the scroll area moves the label
    // whenever it centres the picture anew (a scroll bar that goes once the window has grown).
    if (surface_ && surface_->isVisible() && surface_->windowHandle())
        surface_->windowHandle()->setPosition(surface_->mapTo(window(), QPoint(0, 0)));
}

namespace {

    // A size in image pixels as device independent pixels, rounded up: the picture is drawn
    // with one image pixel on one device pixel.
    QSize device_independent(QSize size, qreal ratio)
    {
        return QSize(static_cast<int>(std::ceil(size.width() / ratio - 1e-9)),
            static_cast<int>(std::ceil(size.height() / ratio - 1e-9)));
    }

}

QSize PreviewLabel::picture_size() const
{
    return image_.isNull() ? QSize(0, 0) : device_independent(image_.size(), devicePixelRatioF());
}

QPoint PreviewLabel::image_origin() const
{
    const QSize picture = picture_size();
    return QPoint((width() - picture.width()) / 2, (height() - picture.height()) / 2);
}

void PreviewLabel::set_frame_size(QSize size)
{
    if (size == frame_size_)
        return;
    frame_size_ = size;
    updateGeometry();
}

void PreviewLabel::set_clipped(bool clipped)
{
    if (clipped == clipped_)
        return;
    clipped_ = clipped;
    place_surface();
    update();
}

// Without a frame or a picture the label takes the room of its words, if it has any.
QSize PreviewLabel::sizeHint() const
{
    if (!frame_size_.isEmpty())
        return device_independent(frame_size_, devicePixelRatioF());
    if (image_.isNull() && !text().isEmpty())
        return QLabel::sizeHint();
    return picture_size();
}

QSize PreviewLabel::minimumSizeHint() const { return picture_size(); }

void PreviewLabel::paintEvent(QPaintEvent* event)
{
    if (image_.isNull()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    const QRect picture(image_origin(), picture_size());
    // Only the margins around the picture get the background.
    for (const QRect& margin : QRegion(event->rect()).subtracted(picture))
        painter.fillRect(margin, palette().window());
    if (surface_ && !clipped_)
        return; // the surface shows the picture
    const qreal ratio = devicePixelRatioF();
    if (ratio == 1.0) {
        painter.drawImage(picture.topLeft(), image_);
    } else {
        // One image pixel on one device pixel: the target is the image's size in device pixels.
        painter.drawImage(QRectF(picture.topLeft(), QSizeF(image_.size()) / ratio), image_);
    }
    painter.end();
    timing::preview_painted();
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
    const QPoint pos = event->position().toPoint();
    if (on_pointer) {
        // In the picture's own pixels: device pixels on a scaled screen.
        const QPointF offset = event->position() - QPointF(image_origin());
        const qreal ratio = devicePixelRatioF();
        const QPoint picture_pos(static_cast<int>(std::floor(offset.x() * ratio)),
            static_cast<int>(std::floor(offset.y() * ratio)));
        const bool over_picture = !image_.isNull() && image_.rect().contains(picture_pos);
        on_pointer(over_picture ? std::optional(picture_pos) : std::nullopt);
    }
    if (event->buttons() != Qt::NoButton && on_motion)
        on_motion(event->buttons(), pos);
}

void PreviewLabel::leaveEvent(QEvent* event)
{
    QLabel::leaveEvent(event);
    // Entering the picture's own window (a child) is no leaving: its moves come on to the label.
    if (on_pointer && !rect().contains(mapFromGlobal(QCursor::pos())))
        on_pointer(std::nullopt);
}

void PreviewLabel::wheelEvent(QWheelEvent* event)
{
    if (on_wheel)
        on_wheel(event->angleDelta(), event->position().toPoint());
    event->accept();
}

PreviewArea::PreviewArea(PreviewLabel* label, QWidget* parent)
    : QScrollArea(parent)
    , label_(label)
{
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(false);
    setAlignment(Qt::AlignCenter);
    setWidget(label);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

QSize PreviewArea::device_area() const
{
    const QSize room = maximumViewportSize();
    const qreal ratio = devicePixelRatioF();
    return QSize(std::max(0, static_cast<int>(std::floor(room.width() * ratio + 1e-9))),
        std::max(0, static_cast<int>(std::floor(room.height() * ratio + 1e-9))));
}

QSize PreviewArea::sizeHint() const
{
    const int frame = 2 * frameWidth();
    return label_->sizeHint().expandedTo(minimumSizeHint()) + QSize(frame, frame);
}

// Room for a picture still worth looking at; the window's controls set its width anyway.
QSize PreviewArea::minimumSizeHint() const { return QSize(160, 90); }

void PreviewArea::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    report_area();
    note_clipping();
}

bool PreviewArea::eventFilter(QObject* watched, QEvent* event)
{
    // The label resizes itself with each new picture size.
    const bool handled = QScrollArea::eventFilter(watched, event);
    if (watched == label_ && event->type() == QEvent::Resize)
        note_clipping();
    return handled;
}

void PreviewArea::report_area()
{
    const QSize area = device_area();
    if (area == reported_)
        return;
    reported_ = area;
    if (on_area)
        on_area(area);
}

void PreviewArea::note_clipping()
{
    const QSize picture = label_->size();
    const QSize room = viewport()->size();
    label_->set_clipped(picture.width() > room.width() || picture.height() > room.height());
}

}
