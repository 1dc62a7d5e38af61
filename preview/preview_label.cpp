#include "preview/preview_label.h"

#include "preview/timing.h"
#include "preview/x11_presenter.h"

#include <QCoreApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QWheelEvent>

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
    if (image_.isNull()) {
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
    if (resized)
        updateGeometry();
    if (surface_) {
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

QPoint PreviewLabel::image_origin() const
{
    return QPoint((width() - image_.width()) / 2, (height() - image_.height()) / 2);
}

// Without a picture the label takes the room of its words, if it has any.
QSize PreviewLabel::sizeHint() const
{
    if (!image_.isNull())
        return image_.size();
    return text().isEmpty() ? QSize(0, 0) : QLabel::sizeHint();
}

QSize PreviewLabel::minimumSizeHint() const { return sizeHint(); }

void PreviewLabel::paintEvent(QPaintEvent* event)
{
    if (image_.isNull()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    const QRect picture(image_origin(), image_.size());
    // Only the margins around the picture get the background.
    for (const QRect& margin : QRegion(event->rect()).subtracted(picture))
        painter.fillRect(margin, palette().window());
    if (surface_)
        return; // the surface shows the picture
    painter.drawImage(picture.topLeft(), image_);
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
        const QPoint picture_pos = pos - image_origin();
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

}
