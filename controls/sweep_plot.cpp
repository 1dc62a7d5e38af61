/*
 * Draws the samples of a finished focus sweep as a curve of sharpness against focus. show_sweep
 * stores the samples with the limits of both axes and makes the widget visible; paintEvent then
 * draws from that state, with point_for turning each reading into a position. clear drops the
 * samples and hides the widget again.
 */
#include "controls/sweep_plot.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace varnolde {

SweepPlot::SweepPlot(QWidget* parent)
    : QWidget(parent)
{
    setAccessibleName(QStringLiteral("Best focus plot"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    hide();
}

void SweepPlot::show_sweep(std::vector<SweepSample> samples, int chosen, int focus_min,
    int focus_max, const QString& summary)
{
    summary_ = summary;
    setAccessibleDescription(summary);
    samples_ = std::move(samples);
    // The curve joins neighbours in the list, so in any order but that of focus the line would
    // double back on itself.
    std::sort(samples_.begin(), samples_.end(),
        [](const SweepSample& a, const SweepSample& b) { return a.focus < b.focus; });
    chosen_ = chosen;
    focus_min_ = focus_min;
    focus_max_ = std::max(focus_min, focus_max);
    top_ = 0.0;
    for (const auto& sample : samples_)
        top_ = std::max(top_, sample.sharpness);
    // No samples, or samples that all read 0, would leave point_for dividing by 0.
    if (!(top_ > 0.0))
        top_ = 1.0;
    show();
    // A widget that is already visible is not repainted by show, so a second sweep needs this.
    update();
}

void SweepPlot::clear()
{
    samples_.clear();
    summary_.clear();
    setAccessibleDescription({});
    hide();
}

QSize SweepPlot::sizeHint() const { return { 300, 150 }; }
QSize SweepPlot::minimumSizeHint() const { return sizeHint(); }

QRectF SweepPlot::plot_area() const { return QRectF(rect()).adjusted(10, 20, -10, -22); }

QPointF SweepPlot::point_for(int focus, double sharpness) const
{
    // At 300 by 150 the area is 280 by 108 from (10, 20). Focus 50 in a range of 0 to 200, at half
    // the top sharpness, lands at x = 10 + 70 = 80 and y = 128 - 54 = 74. A range of a single
    // value is drawn in the middle.
    const QRectF area = plot_area();
    const double span = static_cast<double>(focus_max_) - focus_min_;
    const double across = span > 0 ? (focus - focus_min_) / span : 0.5;
    const double up = std::clamp(sharpness / top_, 0.0, 1.0);
    return { area.left() + across * area.width(), area.bottom() - up * area.height() };
}

void SweepPlot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    painter.setPen(QPen(Qt::gray, 1));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));

    const QRectF area = plot_area();
    painter.setPen(QPen(Qt::darkGray, 1));
    painter.drawLine(area.bottomLeft(), area.bottomRight());
    painter.setPen(Qt::black);
    const QRectF caption(rect().adjusted(4, 2, -4, 0));
    painter.drawText(caption, Qt::AlignLeft | Qt::AlignTop, QStringLiteral("Sharpness"));
    painter.setPen(Qt::darkGray);
    painter.drawText(caption, Qt::AlignRight | Qt::AlignTop, summary_);
    painter.setPen(Qt::black);
    const QRectF scale(QRectF(rect()).adjusted(4, area.bottom() + 2, -4, -2));
    painter.drawText(scale, Qt::AlignLeft | Qt::AlignVCenter, QString::number(focus_min_));
    painter.drawText(scale, Qt::AlignRight | Qt::AlignVCenter, QString::number(focus_max_));
    if (samples_.empty())
        return;

    const double chosen_x = point_for(chosen_, 0.0).x();
    painter.setPen(QPen(chosen_colour, 2));
    painter.drawLine(QPointF(chosen_x, area.top()), QPointF(chosen_x, area.bottom()));
    painter.drawText(
        scale, Qt::AlignHCenter | Qt::AlignVCenter, QStringLiteral("focus %1").arg(chosen_));

    painter.setRenderHint(QPainter::Antialiasing);

    QPainterPath curve;
    curve.moveTo(point_for(samples_.front().focus, samples_.front().sharpness));
    for (const auto& sample : samples_)
        curve.lineTo(point_for(sample.focus, sample.sharpness));
    painter.setPen(QPen(sample_colour, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(curve);
    for (const auto& sample : samples_) {
        painter.setBrush(sample.coarse ? QBrush(Qt::white) : QBrush(sample_colour));
        painter.drawEllipse(point_for(sample.focus, sample.sharpness), 3.0, 3.0);
    }
}

}
