/*
 * Searches for the sharpest focus value as a small state machine driven from outside. The
 * constructor lays out the coarse plan, due_write offers its current point, written starts the
 * settling count, and on_frame stores one sample and advances. When the coarse plan runs out,
 * plan_refine replaces it with finer points around the sharpest sample; when nothing is left to
 * measure, choose_best settles the result. Frames count only after written has acknowledged the
 * due value.
 */
#include "controls/focus_sweep.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace varnolde {

namespace {

    // `intervals` equal parts of lo..hi, rounded to whole focus values, without repeats.
    std::vector<int> grid(int lo, int hi, int intervals)
    {
        // Halves round away from zero, so 0..10 in 4 parts gives 0, 3, 5, 8, 10. The points
        // ascend, so comparing with the last one is enough to drop repeats.
        std::vector<int> points;
        const double width = static_cast<double>(hi) - lo;
        const int parts = std::max(1, intervals);
        for (int i = 0; i <= parts; ++i) {
            const int point = static_cast<int>(std::lround(lo + width * i / parts));
            if (points.empty() || points.back() != point)
                points.push_back(point);
        }
        return points;
    }

    // The vertex of the least-squares parabola through the points, when it opens downward.
    std::optional<double> parabola_vertex(
        const std::vector<double>& xs, const std::vector<double>& ys)
    {
        if (xs.size() < 3)
            return std::nullopt;
        // s[k] sums x^k and t[k] sums y * x^k over the points.
        double s[5] = {};
        double t[3] = {};
        for (std::size_t i = 0; i < xs.size(); ++i) {
            double power = 1.0;
            for (int k = 0; k < 5; ++k) {
                s[k] += power;
                if (k < 3)
                    t[k] += ys[i] * power;
                power *= xs[i];
            }
        }
        // Normal equations for y = a x^2 + b x + c, solved by Cramer's rule.
        auto det3 = [](double a, double b, double c, double d, double e, double f, double g,
                        double h, double i) {
            return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
        };
        const double det = det3(s[4], s[3], s[2], s[3], s[2], s[1], s[2], s[1], s[0]);
        // Fewer than three distinct x values leave the parabola undetermined, and the determinant
        // vanishes.
        if (std::abs(det) < 1e-12)
            return std::nullopt;
        const double a = det3(t[2], s[3], s[2], t[1], s[2], s[1], t[0], s[1], s[0]) / det;
        const double b = det3(s[4], t[2], s[2], s[3], t[1], s[1], s[2], t[0], s[0]) / det;
        // Written as a negation so that a NaN is turned away along with flat and upward curves.
        if (!(a < 0.0))
            return std::nullopt;
        return -b / (2.0 * a);
    }

}

FocusSweep::FocusSweep(int focus_min, int focus_max, SweepSettings settings)
    : FocusSweep(focus_min, focus_max, 1, settings)
{
}

FocusSweep::FocusSweep(int focus_min, int focus_max, int step, SweepSettings settings)
    : min_(focus_min)
    , max_(std::max(focus_min, focus_max))
    , step_(std::max(1, step))
    , settings_(settings)
{
    // The top of the range is the camera's last whole step below its maximum.
    const long long steps = (static_cast<long long>(max_) - min_) / step_;
    // For 0..255 in steps of 10 this gives 25 whole steps and a top of 250.
    max_ = static_cast<int>(min_ + steps * step_);
    settings_.coarse_intervals = std::max(1, settings_.coarse_intervals);
    settings_.refine_divisions = std::max(1, settings_.refine_divisions);
    // A negative count would wrap to a huge frame number when written casts it to unsigned.
    settings_.settle_frames = std::max(0, settings_.settle_frames);
    plan_ = on_steps(grid(min_, max_, settings_.coarse_intervals));
    best_ = min_;
}

int FocusSweep::snapped(double value) const
{
    // Rounding and clamping count in steps, not focus values, so the result stays on the camera's
    // grid even at the ends.
    const double steps = std::round((value - min_) / step_);
    const double top = (static_cast<double>(max_) - min_) / step_;
    return static_cast<int>(min_ + std::clamp(steps, 0.0, top) * step_);
}

std::vector<int> FocusSweep::on_steps(const std::vector<int>& points) const
{
    // A coarse camera step merges points: 0..30 in steps of 10 keeps only 0, 10, 20 and 30 of the
    // 17 default grid points.
    std::vector<int> kept;
    for (const int point : points) {
        const int value = snapped(point);
        if (kept.empty() || kept.back() != value)
            kept.push_back(value);
    }
    return kept;
}

std::optional<int> FocusSweep::due_write() const
{
    if (phase_ == Phase::finished || !awaiting_write_)
        return std::nullopt;
    return plan_[next_];
}

void FocusSweep::written(std::uint64_t newest_frame)
{
    if (!due_write())
        return;
    awaiting_write_ = false;
    // With newest frame 100 and 4 settle frames, frame 105 is the first one measured.
    settled_after_ = newest_frame + static_cast<std::uint64_t>(settings_.settle_frames);
}

void FocusSweep::on_frame(std::uint64_t frame, double sharpness)
{
    if (phase_ == Phase::finished || awaiting_write_ || frame <= settled_after_)
        return;
    // Stored before advance, which changes both next_ and phase_.
    samples_.push_back({ plan_[next_], sharpness, phase_ == Phase::coarse });
    advance();
}

void FocusSweep::advance()
{
    awaiting_write_ = true;
    if (++next_ < plan_.size())
        return;
    if (phase_ == Phase::coarse) {
        plan_refine();
        // The fine plan is empty when the coarse pass already measured every point of the window,
        // as on a range of few steps; the sweep then ends at once.
        if (!plan_.empty())
            return;
    }
    best_ = choose_best();
    phase_ = Phase::finished;
}

int FocusSweep::fine_step() const
{
    const double coarse = (static_cast<double>(max_) - min_) / settings_.coarse_intervals;
    // Rounded up to whole camera steps: 0..255 with the default settings and step 1 gives 15.94 /
    // 8, so 2.
    const double fine = std::ceil(coarse / settings_.refine_divisions / step_);
    return std::max(1, static_cast<int>(fine)) * step_;
}

// For a curve with one peak, the peak lies between the two coarse neighbours of the sharpest
// coarse point: the fine pass covers that window.
void FocusSweep::plan_refine()
{
    // Among equal readings the first wins, which is the lowest focus, as the coarse pass ascends.
    const auto best = std::max_element(samples_.begin(), samples_.end(),
        [](const SweepSample& a, const SweepSample& b) { return a.sharpness < b.sharpness; });
    // The same computation as in the constructor, so the best sample's focus is certain to be
    // found in it.
    const std::vector<int> coarse = on_steps(grid(min_, max_, settings_.coarse_intervals));
    const auto at = std::find(coarse.begin(), coarse.end(), best->focus);
    // At an end of the range the window has one side only. With 0..255 and a best point of 128, it
    // runs from 112 to 143.
    window_lo_ = at == coarse.begin() ? *at : *std::prev(at);
    window_hi_ = std::next(at) == coarse.end() ? *at : *std::next(at);

    const int width = window_hi_ - window_lo_;
    // Division rounded up: a width of 31 with a fine step of 2 gives 16 intervals.
    const int intervals = (width + fine_step() - 1) / fine_step();
    plan_.clear();
    for (const int point : on_steps(grid(window_lo_, window_hi_, intervals))) {
        const bool measured = std::any_of(samples_.begin(), samples_.end(),
            [point](const SweepSample& s) { return s.focus == point; });
        if (!measured)
            plan_.push_back(point);
    }
    next_ = 0;
    phase_ = Phase::refine;
}

// The sharpest point of the window, moved to the top of a parabola fitted through it and two
// points on each side, which evens out frame-to-frame noise. The move stays between the sharpest
// point's neighbours, where the peak of a single-peaked curve must lie.
int FocusSweep::choose_best() const
{
    std::vector<SweepSample> window;
    std::copy_if(samples_.begin(), samples_.end(), std::back_inserter(window),
        [this](const SweepSample& s) { return s.focus >= window_lo_ && s.focus <= window_hi_; });
    if (window.empty())
        return min_;
    // Samples lie in measuring order, coarse before fine; the neighbour lookups below need them by
    // focus.
    std::sort(window.begin(), window.end(),
        [](const SweepSample& a, const SweepSample& b) { return a.focus < b.focus; });
    const auto top = std::max_element(window.begin(), window.end(),
        [](const SweepSample& a, const SweepSample& b) { return a.sharpness < b.sharpness; });
    const auto k = static_cast<std::size_t>(top - window.begin());

    const std::size_t from = k >= 2 ? k - 2 : 0;
    const std::size_t to = std::min(window.size(), k + 3);
    const double scale = fine_step();
    std::vector<double> xs;
    std::vector<double> ys;
    for (std::size_t i = from; i < to; ++i) {
        // Offsets from the top in fine steps keep the powers small, so the determinant test does
        // not depend on the size of the focus values.
        xs.push_back((window[i].focus - top->focus) / scale);
        ys.push_back(window[i].sharpness);
    }
    const auto vertex = parabola_vertex(xs, ys);
    // Without a usable peak the sharpest measured point stands.
    if (!vertex)
        return top->focus;
    const double lo = k > 0 ? window[k - 1].focus : top->focus;
    const double hi = k + 1 < window.size() ? window[k + 1].focus : top->focus;
    // A top of 130 with fine step 2 and vertex 0.4 gives 130.8, which snaps to 131 at step 1. A
    // top at the window's edge cannot move outward.
    const double chosen = std::clamp(top->focus + *vertex * scale, lo, hi);
    return snapped(chosen);
}

}
