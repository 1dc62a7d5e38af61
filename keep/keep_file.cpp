/*
 * Keeps cameras' settings in a small text file and survives a damaged one. Reading sorts what it
 * finds into a KeepFileProblem, loading moves a file with a problem aside, and updating loads,
 * applies a change and writes the whole file anew. Parsing is all or nothing: one bad line gives
 * no cameras at all. Writing goes through a temporary file and a rename, so a failure before the
 * rename leaves the old file as it was.
 */
#include "keep/keep_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnolde {

namespace {

    constexpr std::string_view magic = "varnolde-kept-settings ";
    // Holds for both the reading loop and the parser: the loop stops once past it, and the parser
    // then calls the text corrupt.
    constexpr std::size_t largest_file = 64 * 1024;

    // A bracket in a name would blur where its "[...]" line ends, and a control character such as
    // a newline would split it.
    bool camera_name_ok(std::string_view name)
    {
        return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return c >= ' ' && c < 127 && c != '[' && c != ']';
        });
    }

    // The whole text must be the number: "150" passes, while "150 " stops before its end, "+5"
    // does not start as a number and "99999999999" overflows 32 bits; these give nothing.
    template <typename Number> std::optional<Number> number_of(std::string_view text)
    {
        Number value {};
        const char* last = text.data() + text.size();
        const auto [end, error] = std::from_chars(text.data(), last, value);
        if (text.empty() || error != std::errc() || end != last)
            return std::nullopt;
        return value;
    }

    std::string set_aside_reason(KeepFileProblem problem)
    {
        switch (problem) {
        case KeepFileProblem::corrupt:
            return "is damaged";
        case KeepFileProblem::unreadable:
            return "cannot be read";
        case KeepFileProblem::later_format:
            return "was written by a later Varnolde";
        case KeepFileProblem::symbolic_link:
            return "is a symbolic link";
        case KeepFileProblem::not_a_file:
            return "is not a plain file";
        case KeepFileProblem::none:
        case KeepFileProblem::missing:
            break;
        }
        return "cannot be used";
    }

    // A name beside `path` that no entry has.
    std::string free_aside_name(const std::string& path)
    {
        struct stat status;
        // lstat also sees a symbolic link whose target is missing, so such a name counts as taken.
        // The names tried are ".set-aside", ".set-aside-2", ".set-aside-3" and so on.
        std::string name = path + ".set-aside";
        for (int n = 2; ::lstat(name.c_str(), &status) == 0; ++n)
            name = path + ".set-aside-" + std::to_string(n);
        return name;
    }

    // Makes missing parents first by calling itself on the part before the last slash. Directories
    // that already exist keep their mode; only new ones get 0700.
    int make_private_dirs(const std::string& dir)
    {
        if (dir.empty())
            return 0;
        struct stat status;
        if (::stat(dir.c_str(), &status) == 0)
            return S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
        const auto slash = dir.find_last_of('/');
        // A slash at position 0 is the root, which needs no making: for "/a" the recursion stops
        // here.
        if (slash != std::string::npos && slash > 0)
            if (const int error = make_private_dirs(dir.substr(0, slash)))
                return error;
        // EEXIST is no failure, as another process may have made the directory since the stat
        // above.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
        return 0;
    }

    // write may take only part of the data, so what it took is cut off the front until nothing is
    // left.
    int write_all(int fd, std::string_view data)
    {
        while (!data.empty()) {
            const ssize_t written = ::write(fd, data.data(), data.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                return errno;
            data.remove_prefix(static_cast<std::size_t>(written));
        }
        return 0;
    }

}

KeepFileRead parse_keep_file(std::string_view text)
{
    // Returned for every malformed shape with no cameras in it, so a half-read set is never handed
    // out.
    KeepFileRead corrupt { KeepFileProblem::corrupt, {} };
    if (text.size() > largest_file)
        return corrupt;
    const auto first_end = text.find('\n');
    const std::string_view first = text.substr(0, first_end);
    if (first.substr(0, magic.size()) != magic)
        return corrupt;
    const auto format = number_of<int>(first.substr(magic.size()));
    if (!format || *format < 1)
        return corrupt;
    // Checked before the other lines are looked at, since a later format may shape them
    // differently.
    if (*format > keep_file_format)
        return { KeepFileProblem::later_format, {} };

    KeepFileRead read;
    // Points at the settings of the camera whose section is being read, inside read.cameras. Null
    // until the first "[...]" line, which is how a control before any camera is caught.
    KeptSet* camera = nullptr;
    std::string_view rest = first_end == std::string_view::npos ? "" : text.substr(first_end + 1);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // The last line may lack its newline; the rest is then empty and the loop ends after this
        // line.
        rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
        if (line.empty())
            continue;
        if (line.front() == '[') {
            // The shortest header is "[a]", three characters; "[]" has no name.
            if (line.back() != ']' || line.size() < 3)
                return corrupt;
            const std::string_view name = line.substr(1, line.size() - 2);
            if (!camera_name_ok(name))
                return corrupt;
            // emplace leaves an existing entry alone and reports it, which is how a camera given
            // twice is noticed. The same holds for a control below.
            const auto [place, added] = read.cameras.emplace(std::string(name), KeptSet {});
            if (!added)
                return corrupt;
            camera = &place->second;
            continue;
        }
        const auto equals = line.find('=');
        if (!camera || equals == std::string_view::npos)
            return corrupt;
        const KeptControl* control = kept_control(line.substr(0, equals));
        const auto value = number_of<std::int32_t>(line.substr(equals + 1));
        if (!control || !value || !camera->emplace(control->v4l2_id, *value).second)
            return corrupt;
    }
    return read;
}

// Writes controls in the order of kept_controls(), not that of the settings. An id that is no kept
// control is dropped, as it has no key to be written under.
std::string format_keep_file(const KeptCameras& cameras)
{
    std::string text = std::string(magic) + std::to_string(keep_file_format) + "\n";
    for (const auto& [name, settings] : cameras) {
        text += "\n[" + name + "]\n";
        for (const KeptControl& control : kept_controls()) {
            const auto value = settings.find(control.v4l2_id);
            if (value != settings.end())
                text += std::string(control.key) + "=" + std::to_string(value->second) + "\n";
        }
    }
    return text;
}

std::string keep_file_path(const char* xdg_config_home, const char* home)
{
    std::string dir;
    if (xdg_config_home && xdg_config_home[0] == '/')
        dir = xdg_config_home;
    else if (home && home[0] == '/')
        dir = std::string(home) + "/.config";
    else
        return {};
    return dir + "/varnolde/kept-settings";
}

std::string keeper_autostart_path(const char* xdg_config_home, const char* home)
{
    std::string path = keep_file_path(xdg_config_home, home);
    if (path.empty())
        return path;
    // Cuts the 22 characters of "varnolde/kept-settings" off the end:
    // "/home/u/.config/varnolde/kept-settings" leaves "/home/u/.config/". The literal must match
    // the tail that keep_file_path adds.
    return path.substr(0, path.size() - std::string_view("varnolde/kept-settings").size())
        + "autostart/varnolde-keeper.desktop";
}

std::string keeper_autostart_entry(const std::string& program)
{
    // Exec takes the program's path quoted, as desktop entries quote their arguments: a
    // backslash before " ` $ and \, every backslash then doubled by the string escapes, and %
    // doubled as no field code.
    std::string quoted;
    // In the file a $ becomes two backslashes and $, a backslash becomes four, and "50%" becomes
    // "50%%". The two ifs are separate on purpose: a backslash passes through both.
    for (const char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += "\\\\";
        if (c == '\\')
            quoted += "\\\\";
        else if (c == '%')
            quoted += "%%";
        else
            quoted += c;
    }
    return "[Desktop Entry]\nType=Application\nName=Varnolde keeper\n"
           "Comment=Puts kept webcam settings back after a replug, a resume or another "
           "program's reset\nExec=\""
        + quoted + "\"\nNoDisplay=true\nTerminal=false\n";
}

std::string keep_file_path()
{
    return keep_file_path(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

KeepFileRead read_keep_file(const std::string& path)
{
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0)
        return { errno == ENOENT ? KeepFileProblem::missing : KeepFileProblem::unreadable, {} };
    if (S_ISLNK(status.st_mode))
        return { KeepFileProblem::symbolic_link, {} };
    if (!S_ISREG(status.st_mode))
        return { KeepFileProblem::not_a_file, {} };
    // The entry can change after the lstat, so O_NOFOLLOW refuses a link put there since (ELOOP),
    // and O_NONBLOCK keeps the open from waiting on a pipe.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return { errno == ENOENT ? KeepFileProblem::missing
                : errno == ELOOP ? KeepFileProblem::symbolic_link
                                 : KeepFileProblem::unreadable,
            {} };
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ::close(fd);
            return { KeepFileProblem::unreadable, {} };
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        // Bounds the memory used: at most one buffer past the limit, 65536 + 4096 bytes, is held.
        if (text.size() > largest_file)
            break;
    }
    ::close(fd);
    return parse_keep_file(text);
}

KeepLoad load_keep_file(const std::string& path)
{
    KeepFileRead read = read_keep_file(path);
    // A missing file is the normal state with nothing kept, so it gives no sentence.
    if (read.problem == KeepFileProblem::none || read.problem == KeepFileProblem::missing)
        return { std::move(read.cameras), std::nullopt };
    const std::string aside = free_aside_name(path);
    if (::rename(path.c_str(), aside.c_str()) != 0)
        return { {},
            "The kept settings file " + path + " " + set_aside_reason(read.problem)
                + " and could not be set aside, so nothing is kept",
            true };
    return { {},
        "The kept settings file " + path + " " + set_aside_reason(read.problem)
            + ": it is set aside as " + aside + " and nothing is kept" };
}

int write_keep_file(const std::string& path, const KeptCameras& cameras)
{
    // An empty set is stored as no file at all, which later reads as missing. A file already gone
    // counts as success.
    if (cameras.empty())
        return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
    const auto slash = path.find_last_of('/');
    if (const int error
        = make_private_dirs(slash == std::string::npos ? "" : path.substr(0, slash)))
        return error;
    // Beside the target, so that the rename stays within one file system. mkstemp fills in the X's
    // in place and makes the file readable and writable by its owner only.
    std::string temporary = path + ".new-XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return errno;
    int error = write_all(fd, format_keep_file(cameras));
    // The data must reach the disk before the rename; otherwise a crash could leave the name on an
    // empty or partial file.
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    // The descriptor is closed whatever happened before, but a close error does not hide an
    // earlier one.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    // rename replaces whatever entry has the name, a symbolic link included, never its target.
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0)
        ::unlink(temporary.c_str());
    return error;
}

KeepLoad update_keep_file(
    const std::string& path, const std::string& key, const std::optional<KeptSet>& settings)
{
    return update_keep_file(path, [&](KeptCameras& cameras) {
        if (settings)
            cameras[key] = *settings;
        else
            cameras.erase(key);
    });
}

KeepLoad update_keep_file(const std::string& path, const std::function<void(KeptCameras&)>& change)
{
    KeepLoad load = load_keep_file(path);
    // `change` is not called in this case, so callers cannot count on it having run.
    if (load.left_in_place)
        return load;
    change(load.cameras);
    if (const int error = write_keep_file(path, load.cameras); error != 0) {
        std::string sentence
            = "The kept settings could not be written to " + path + ": " + std::strerror(error);
        // A file set aside and a failed write can both happen in one update; the two sentences are
        // then joined by "; ".
        load.sentence = load.sentence ? *load.sentence + "; " + sentence : sentence;
    }
    return load;
}

}
