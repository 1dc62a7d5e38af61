#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varnolde {

// What the sharpness label beside the status line says: the sharpness of the newest frame, and
// the best seen since the camera started with the focus setting it was seen at.
//
// A frame counts towards the best only once the lens has settled: frames read before a change of
// the focus setting, and the settle frames after it, may still show the lens where it was.
class SharpnessMeter {
public:
    // The focus setting a frame was shown under: autofocus, a manual value, a manual value that
    // cannot be read (the box holds no number), under which no frame counts, or the fixed focus
    // of a camera without a focus control.
    struct Setting {
        bool autofocus = true;
        std::optional<int> focus;
        bool fixed = false;
        bool operator==(const Setting&) const = default;
    };

    explicit SharpnessMeter(int settle_frames);

    // Forgets everything (a new camera).
    void reset();
    // A frame shown under `setting`; `newest_read` is the number of the newest frame read from the
    // camera when it arrived.
    void frame(
        std::uint64_t number, double sharpness, const Setting& setting, std::uint64_t newest_read);
    // A frame seen while something else drives the lens (the best-focus sweep): it updates the
    // current reading only.
    void show(double sharpness);
    // A settled reading at a known focus value (a sample of the sweep).
    void sample(double sharpness, int focus);
    // The lens moved without the focus setting changing: frames read up to `newest_read` and the
    // settle frames after it do not count.
    void lens_moved(std::uint64_t newest_read);

    // "Sharpness {value}", then "best {value} at focus {focus}" once there is a best; empty
    // before the first frame. Readings carry one digit after the decimal point; the focus of a
    // reading taken under autofocus is "Auto", with a fixed focus "fixed".
    std::string text() const;

    // The newest reading as a whole percentage of the best, at most 100 (a frame still counting
    // towards no best can read sharper); nothing before there is a best, or when the best is 0.
    std::optional<int> percent() const;
    // What a person reads at a glance: "Sharpness 87% of best (focus 150)", "(autofocus)" for a
    // best taken under autofocus, "(fixed focus)" with a fixed focus; "Sharpness: no best yet"
    // before there is one; empty before the first frame.
    std::string summary() const;

    std::optional<double> best() const { return best_; }

private:
    int settle_frames_;
    std::optional<double> current_;
    std::optional<double> best_;
    std::optional<int> best_focus_; // nothing: autofocus, or a fixed focus
    bool best_fixed_ = false;
    std::optional<Setting> setting_;
    std::uint64_t counts_after_ = 0; // frames numbered above this count towards the best
};

}
