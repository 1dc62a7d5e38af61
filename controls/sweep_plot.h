#pragma once

#include "controls/focus_sweep.h"

#include <QWidget>

#include <vector>

namespace varnolde {

// A small plot of the last best-focus sweep: sharpness against focus, each sample a dot (hollow
// for the coarse pass, filled for the fine pass) joined in focus order, the chosen focus value
// marked by a red line and its number under the plot. Hidden until a sweep has ended.
class SweepPlot : public QWidget {
public:
    static inline const QColor sample_colour { 20, 90, 200 };
    static inline const QColor chosen_colour { 210, 30, 30 };

    explicit SweepPlot(QWidget* parent = nullptr);

    // Shows the samples of a sweep over focus_min..focus_max that chose `chosen`, with a line
    // about the sweep (its cost) in the top right corner, also given to assistive tools.
    void show_sweep(std::vector<SweepSample> samples, int chosen, int focus_min, int focus_max,
        const QString& summary = {});
    void clear();

    const std::vector<SweepSample>& samples() const { return samples_; }
    int chosen() const { return chosen_; }
    const QString& summary() const { return summary_; }

    // Where a reading is drawn, in the widget's coordinates.
    QPointF point_for(int focus, double sharpness) const;
    QRectF plot_area() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<SweepSample> samples_;
    int chosen_ = 0;
    int focus_min_ = 0;
    int focus_max_ = 0;
    QString summary_;
    double top_ = 1.0; // the sharpness at the top edge of the plot area
};

}
