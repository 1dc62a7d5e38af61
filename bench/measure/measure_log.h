#pragma once

// Timing records for the end-to-end performance script (tools/perf), compiled in only by
// -DVARNOLDE_MEASURE=ON; the shipped program has none of this. Records are kept only when the
// environment variable VARNOLDE_MEASURE_LOG names a file, in memory, and written there when the
// program ends. Times are CLOCK_MONOTONIC nanoseconds. Every call is made on the UI thread.

#include <cstdint>

namespace varnolde::measure {

// CLOCK_MONOTONIC now, in nanoseconds.
std::int64_t monotonic_ns();

// At the start of the program: reads VARNOLDE_MEASURE_LOG and notes the time.
void program_started();
// The main window's expose events: the first one that makes it visible is noted.
void window_exposed();
// Each press of Start (or the key that starts the preview).
void start_pressed();
// A display image handed to the preview: the dequeue time of its frame and the frames the loop
// had read by then. It is noted with the time of the paint that shows it, if one does.
void preview_image_set(std::int64_t dequeued_ns, std::uint64_t frames_read);
// The end of a paint of the preview that showed an image.
void preview_painted();
// Writes the records to the file (when there is one).
void write_records();

}
