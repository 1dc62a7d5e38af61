/*
 * Checks the sweep plot by its visibility, its geometry and the pixels it paints. A test hands
 * over samples, the chosen value and the range with show_sweep, renders the widget into an image,
 * and looks up colours at the positions point_for gives. Colours are compared loosely, because
 * smoothed edges blend with their surroundings, while positions are compared as doubles.
 */
#include "controls/sweep_plot.h"

#include <QImage>

#include <gtest/gtest.h>

#include <cmath>

namespace varnolde {
namespace {

    // Sets the widget's size, so ask for plot_area and point_for after this call when they are to
    // be matched with the image.
    QImage rendered(SweepPlot& plot)
    {
        plot.resize(plot.sizeHint());
        QImage image(plot.size(), QImage::Format_RGB32);
        // A new QImage holds uninitialised pixels; on black, a background the plot failed to paint
        // cannot pass for white.
        image.fill(Qt::black);
        plot.render(&image);
        return image;
    }

    QColor colour_at(const QImage& image, QPointF point)
    {
        return image.pixelColor(point.toPoint());
    }

    bool near(const QColor& a, const QColor& b)
    {
        return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40
            && std::abs(a.blue() - b.blue()) < 40;
    }

    // Whether some pixel at `radius` around `centre` (within half a pixel) has the colour.
    bool ring_has(const QImage& image, QPointF centre, double radius, const QColor& colour)
    {
        // Five pixels each way are enough for the radius of 3 used here: ring pixels lie up to 3.5
        // from the centre, and rounding the centre shifts the box by at most half a pixel.
        for (int dy = -5; dy <= 5; ++dy)
            for (int dx = -5; dx <= 5; ++dx) {
                const QPoint pixel = centre.toPoint() + QPoint(dx, dy);
                const double distance = std::hypot(pixel.x() - centre.x(), pixel.y() - centre.y());
                if (std::abs(distance - radius) <= 0.5 && near(image.pixelColor(pixel), colour))
                    return true;
            }
        return false;
    }

    // Three coarse samples span the range and two fine ones follow, so the list is not in order of
    // focus. The highest reading, 100, is a fine one, and one coarse reading is 0, so both ends of
    // the vertical scale are used.
    std::vector<SweepSample> samples()
    {
        return { { 0, 10.0, true }, { 512, 80.0, true }, { 1023, 0.0, true }, { 448, 100.0, false },
            { 480, 95.0, false } };
    }

    TEST(SweepPlot, HiddenUntilASweepEndsAndAfterItIsCleared)
    {
        // A child is visible only while its window is, and showing the window would show the plot
        // too unless it had hidden itself. The window is declared first so that the plot is
        // destroyed before it; a parent deletes the children it still has.
        QWidget window;
        SweepPlot plot(&window);
        window.show();
        EXPECT_FALSE(plot.isVisible());
        plot.show_sweep(samples(), 450, 0, 1023);
        EXPECT_TRUE(plot.isVisible());
        plot.clear();
        EXPECT_FALSE(plot.isVisible());
        EXPECT_TRUE(plot.samples().empty());
    }

    TEST(SweepPlot, DrawsEverySampleWhereItBelongsAndMarksTheChosenValue)
    {
        SweepPlot plot;
        plot.show_sweep(samples(), 450, 0, 1023);
        const QImage image = rendered(plot);
        const QRectF area = plot.plot_area();

        // The sharpest sample touches the top of the plot, a reading of 0 its bottom; the range
        // runs from the left edge to the right one.
        EXPECT_DOUBLE_EQ(plot.point_for(448, 100.0).y(), area.top());
        EXPECT_DOUBLE_EQ(plot.point_for(1023, 0.0).y(), area.bottom());
        EXPECT_DOUBLE_EQ(plot.point_for(0, 10.0).x(), area.left());
        EXPECT_DOUBLE_EQ(plot.point_for(1023, 0.0).x(), area.right());

        // Fine samples are filled dots, coarse ones hollow rings.
        for (const auto& sample : samples()) {
            const QPointF centre = plot.point_for(sample.focus, sample.sharpness);
            if (sample.coarse) {
                EXPECT_TRUE(ring_has(image, centre, 3.0, SweepPlot::sample_colour))
                    << "ring of focus " << sample.focus;
                EXPECT_TRUE(near(colour_at(image, centre), Qt::white))
                    << "inside of the ring of focus " << sample.focus;
            } else {
                EXPECT_TRUE(near(colour_at(image, centre), SweepPlot::sample_colour))
                    << "dot at focus " << sample.focus;
            }
        }

        // The chosen value: a red line from the top of the plot to its bottom.
        const double x = plot.point_for(450, 0.0).x();
        // Starts 30 pixels down to keep clear of the dot at focus 448, which sits at the top right
        // beside the line at 450.
        for (double y = area.top() + 30; y < area.bottom() - 5; y += 10)
            EXPECT_TRUE(near(colour_at(image, { x, y }), SweepPlot::chosen_colour)) << "y " << y;
        // A column away from the chosen value must not be red, or the loop above would prove
        // nothing.
        EXPECT_FALSE(near(colour_at(image, { plot.point_for(700, 0.0).x(), area.center().y() }),
            SweepPlot::chosen_colour));
    }

    TEST(SweepPlot, AFlatSweepOrAOneValueRangeStillDraws)
    {
        SweepPlot plot;
        // Both the width of the range (40 to 40) and the highest reading are 0, so neither can
        // serve as a divisor; the point falls back to the middle of the bottom edge.
        plot.show_sweep({ { 40, 0.0, true } }, 40, 40, 40);
        EXPECT_DOUBLE_EQ(plot.point_for(40, 0.0).x(), plot.plot_area().center().x());
        EXPECT_DOUBLE_EQ(plot.point_for(40, 0.0).y(), plot.plot_area().bottom());
        const QImage image = rendered(plot);
        EXPECT_TRUE(near(
            colour_at(image, plot.point_for(40, 0.0) + QPointF(0, -20)), SweepPlot::chosen_colour));
    }

}
}
