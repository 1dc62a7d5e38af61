#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace varnolde {

// One settled reading of the sweep: the sharpness seen at a focus value.
struct SweepSample {
    int focus = 0;
    double sharpness = 0.0;
    bool coarse = false; // taken in the coarse pass
};

struct SweepSettings {
    // The coarse pass visits focus_min, focus_max and the points between them that split the
    // range into this many equal parts.
    int coarse_intervals = 16;
    // The refine pass covers the two coarse intervals beside the best coarse point in steps of a
    // coarse interval divided by this.
    int refine_divisions = 8;
    // Frames read after a focus write that are not measured. V4L2 captures queue four buffers by
    // default (OpenCV's V4L2 back end), so up to four frames exposed before the write can still
    // arrive after it; when the preview keeps up, most of them are instead time for the lens to
    // travel.
    int settle_frames = 4;
};

// The search of the best-focus sweep, without a camera: it says which focus value to write next,
// takes the sharpness of each frame read once that value has settled, runs a coarse pass over the
// whole range and then a fine pass around the sharpest coarse point, and ends with the focus
// value it judges sharpest.
//
// Frames are numbered by the frame loop, one up per frame read, so that the sweep can tell which
// frames were read after a write even when the window skips some of them.
class FocusSweep {
public:
    FocusSweep(int focus_min, int focus_max, SweepSettings settings = {});
    // Over a camera's own range: every value written is `step` apart from `focus_min` a whole
    // number of times, as the camera takes them, and never above `focus_max`.
    FocusSweep(int focus_min, int focus_max, int step, SweepSettings settings = {});

    // The focus value to write now; nothing while the sweep waits for frames or once it ended.
    std::optional<int> due_write() const;
    // The due value was written when `newest_frame` was the number of the newest frame read.
    void written(std::uint64_t newest_frame);
    // A measured frame. Frames read before the due value was written and settled are ignored.
    void on_frame(std::uint64_t frame, double sharpness);

    bool finished() const { return phase_ == Phase::finished; }
    // The chosen focus value, once finished.
    int best_focus() const { return best_; }
    // The samples in the order they were taken.
    const std::vector<SweepSample>& samples() const { return samples_; }
    // The largest gap between two neighbouring points of the fine pass.
    int fine_step() const;
    // The range swept: focus_min and the highest value of the camera's steps up to focus_max.
    int lowest() const { return min_; }
    int highest() const { return max_; }

private:
    enum class Phase { coarse, refine, finished };

    void advance();
    void plan_refine();
    int choose_best() const;
    // The nearest value of the camera's steps within the range.
    int snapped(double value) const;
    // `points` moved onto the camera's steps, without repeats.
    std::vector<int> on_steps(const std::vector<int>& points) const;

    int min_;
    int max_;
    int step_;
    SweepSettings settings_;
    Phase phase_ = Phase::coarse;
    std::vector<int> plan_; // points of the current pass, in order
    std::size_t next_ = 0; // index in plan_ of the point being written or measured
    bool awaiting_write_ = true;
    std::uint64_t settled_after_ = 0; // frames numbered above this are measured
    int window_lo_ = 0;
    int window_hi_ = 0;
    int best_ = 0;
    std::vector<SweepSample> samples_;
};

}
