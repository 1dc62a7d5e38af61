#pragma once

// The kept settings file: one per user, in the XDG configuration directory, a small text format
// of our own:
//
//   varnolde-kept-settings 1
//   [046d:0825 serial ABC123]
//   focus_auto=0
//   focus_absolute=150
//
// The window writes it (each change read, modified and put in place by a rename, so a reader
// never sees half a file); the keeper only reads it. A file that cannot be trusted (corrupt,
// unreadable, of a later format, a symbolic link, not a plain file) is renamed aside, never
// overwritten, and the one sentence that says so is handed back for the status line or the log.

#include "keep/kept_settings.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varnolde {

inline constexpr int keep_file_format = 1;

enum class KeepFileProblem {
    none,
    missing, // no file: nothing is kept
    corrupt,
    unreadable,
    later_format,
    symbolic_link,
    not_a_file,
};

struct KeepFileRead {
    KeepFileProblem problem = KeepFileProblem::none;
    KeptCameras cameras;
};

// The file's text as cameras, or corrupt / later_format. Camera names are printable ASCII and
// carry no brackets; keys are kept controls' names; values are 32-bit decimal integers; blank
// lines are allowed. A camera or a control given twice, a control before any camera, an unknown
// key, a line of any other shape or a file over 64 KiB are corrupt.
KeepFileRead parse_keep_file(std::string_view text);
std::string format_keep_file(const KeptCameras& cameras);

// The file's path: $XDG_CONFIG_HOME/varnolde/kept-settings, with ~/.config where XDG_CONFIG_HOME
// is unset or not absolute. Empty when neither variable helps.
std::string keep_file_path(const char* xdg_config_home, const char* home);
std::string keep_file_path();

// The user's autostart entry of the keeper ($XDG_CONFIG_HOME/autostart/varnolde-keeper.desktop),
// and its text for the keeper at `program`.
std::string keeper_autostart_path(const char* xdg_config_home, const char* home);
std::string keeper_autostart_entry(const std::string& program);

// Reads the file at `path` without following a symbolic link.
KeepFileRead read_keep_file(const std::string& path);

// What loading gives: the cameras, and the sentence for a file that was set aside.
struct KeepLoad {
    KeptCameras cameras;
    std::optional<std::string> sentence;
    // The file could not be trusted nor set aside: it must not be written over.
    bool left_in_place = false;
};

// Reads the file; one that cannot be trusted is renamed to "<path>.set-aside" (".set-aside-2"
// and on where that name is taken) and nothing is kept.
KeepLoad load_keep_file(const std::string& path);

// Writes `cameras` to `path` through a new file renamed over it (the directory is made, private
// to the user, when missing); with no cameras the file is removed. The errno, or 0.
int write_keep_file(const std::string& path, const KeptCameras& cameras);

// Reads the file as load_keep_file does, sets `key`'s settings (none: removes the camera) and
// writes it back. Returns the cameras now kept, and a sentence for a file set aside or a write
// that failed. A file that could not be set aside is left as it is and nothing is written.
KeepLoad update_keep_file(
    const std::string& path, const std::string& key, const std::optional<KeptSet>& settings);
// The same, with `change` making the change to the cameras kept.
KeepLoad update_keep_file(const std::string& path, const std::function<void(KeptCameras&)>& change);

}
