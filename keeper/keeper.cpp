/*
 * Turns changes of files, devices and controls into applies of the kept settings. begin sets up
 * the inotify watches, loads the file and calls rescan, which matches attached cameras with kept
 * ones and gives each match an open descriptor, a notifier, a watch and a settle timer. Later
 * events go through schedule, which merges them into that one timer, and apply then rereads the
 * file and hands the camera's set to apply_kept. An entry must pass through close_camera before it
 * leaves _cameras, because erasing it does not close its descriptor. Callbacks therefore carry the
 * node's name and look the camera up afresh.
 */
#include "keeper/keeper.h"

#include "camera/camera_watch.h"
#include "keep/camera_port.h"
#include "keep/keep_file.h"
#include "keep/kept_names.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>

#include <sys/inotify.h>
#include <unistd.h>

namespace varnolde {

namespace {

    // After a plug-in the node's rights come a moment later (udev); after another program's
    // change, the window may still be writing that change into the file.
    constexpr int plug_settle_ms = 300;
    constexpr int event_settle_ms = 500;
    // A camera opened by another program may start streaming any time after; these are the
    // rewrites that follow an open.
    constexpr int after_open_ms[] = { 1000, 3000 };

    std::string directory_of(const std::string& path)
    {
        const auto slash = path.find_last_of('/');
        return slash == std::string::npos ? "." : path.substr(0, slash);
    }

}

Keeper::Keeper(KeeperOptions options)
    : _options(std::move(options))
{
    // Made here rather than in begin because the slots use the timer without a null check; being a
    // child of the keeper, it is deleted with it.
    _rescan_timer = new QTimer(this);
    _rescan_timer->setSingleShot(true);
    connect(_rescan_timer, &QTimer::timeout, this, [this] { rescan(); });
}

Keeper::~Keeper()
{
    // The cameras go first, since close_camera removes their watches through _inotify.
    for (auto& [node, camera] : _cameras)
        close_camera(camera);
    if (_inotify >= 0)
        ::close(_inotify);
}

double Keeper::now() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
}

void Keeper::log(const std::string& sentence)
{
    char stamp[32];
    const std::time_t t = std::time(nullptr);
    std::tm local {};
    localtime_r(&t, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(stderr, "varnolde-keeper: %s\n", sentence.c_str());
    if (!_options.log_file.empty())
        std::ofstream(_options.log_file, std::ios::app) << stamp << " " << sentence << "\n";
}

bool Keeper::begin()
{
    // Non-blocking, because on_inotify reads until nothing is left and its last read would
    // otherwise stall the event loop.
    _inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (_inotify < 0) {
        log(std::string("cannot follow files: ") + std::strerror(errno));
        return false;
    }
    _inotify_notifier = std::make_unique<QSocketNotifier>(_inotify, QSocketNotifier::Read);
    connect(_inotify_notifier.get(), &QSocketNotifier::activated, this, [this] { on_inotify(); });
    // The directory is watched, not the file: an inotify watch follows the inode, so it would lose
    // a file that is replaced by a rename or does not exist yet.
    _config_watch = ::inotify_add_watch(_inotify, directory_of(_options.keep_file).c_str(),
        IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE);
    _dev_watch = ::inotify_add_watch(
        _inotify, _options.dev_dir.c_str(), IN_CREATE | IN_DELETE | IN_ATTRIB);
    if (_dev_watch < 0)
        log("cannot follow " + _options.dev_dir + ": " + std::strerror(errno)
            + ", so a camera plugged in later is not seen");
    // Read after the watch is set, so that a change made in between is still queued as an event.
    reload();
    if (_kept.empty())
        return false;
    rescan();
    return true;
}

void Keeper::reload()
{
    KeepLoad load = load_keep_file(_options.keep_file);
    if (load.sentence)
        log(*load.sentence);
    _kept = std::move(load.cameras);
}

// Brings _cameras in line with the file and the attached devices: entries that are gone or filed
// under another key are closed first, then missing ones are opened, so a camera whose key changed
// is closed and reopened in one pass. A camera that stays under the same key is left untouched and
// gets no apply here.
void Keeper::rescan()
{
    std::vector<UsbCamera> attached;
    for (const auto& node : capture_nodes(_options.sysfs_root))
        if (auto camera = read_usb_camera(node, _options.sysfs_root))
            attached.push_back(*camera);
    const auto keys = camera_keys(attached);

    std::map<std::string, std::string> wanted; // node -> where its kept settings are filed
    for (std::size_t i = 0; i < attached.size(); ++i)
        if (const auto name = kept_name(_kept, attached[i], keys[i]))
            wanted[attached[i].node] = *name;

    for (auto it = _cameras.begin(); it != _cameras.end();) {
        const auto found = wanted.find(it->first);
        if (found == wanted.end() || found->second != it->second.key) {
            close_camera(it->second);
            it = _cameras.erase(it);
        } else
            ++it;
    }
    for (const auto& [node, key] : wanted) {
        if (_cameras.count(node))
            continue;
        const int fd = open_camera_controls(node);
        if (fd < 0) {
            // No rights yet (udev has not given them): the node's IN_ATTRIB comes back here.
            if (-fd != EACCES && -fd != ENOENT)
                log("cannot open " + node + ": " + std::strerror(-fd));
            continue;
        }
        Camera& camera = _cameras[node];
        camera.node = node;
        camera.key = key;
        camera.fd = fd;
        // Until 200 ms have passed since this moment, on_inotify ignores opens of the node.
        camera.opened_at = std::chrono::steady_clock::now();
        if (const int error = subscribe_kept_controls(fd))
            log("cannot follow the controls of " + node + ": " + std::strerror(error));
        // V4L2 signals pending events as POLLPRI, which Qt reports as an exception, not as a read.
        camera.events = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Exception);
        // The callbacks outlive the local map that node refers to, so they need a copy.
        const std::string name = node;
        connect(camera.events.get(), &QSocketNotifier::activated, this,
            [this, name] { on_control_events(name); });
        camera.open_watch
            = ::inotify_add_watch(_inotify, (_options.dev_dir + "/" + node).c_str(), IN_OPEN);
        camera.settle = new QTimer(this);
        camera.settle->setSingleShot(true);
        connect(camera.settle, &QTimer::timeout, this, [this, name] { apply(name); });
        log("keeping " + key + " on /dev/" + node);
        // Not forced, so values already right are not rewritten. The pace is filed by camera key
        // and outlives this entry, so plugging in again does not reset the limit. An ENODEV erases
        // the entry, so the camera reference must not be used after this call.
        apply(node);
    }
}

void Keeper::close_camera(Camera& camera)
{
    // The notifier goes before the descriptor is closed, so that Qt never polls a closed or reused
    // number.
    camera.events.reset();
    if (camera.open_watch >= 0 && _inotify >= 0)
        ::inotify_rm_watch(_inotify, camera.open_watch);
    camera.open_watch = -1;
    if (camera.fd >= 0)
        ::close(camera.fd);
    camera.fd = -1;
    // This also cancels an apply that is still pending.
    delete camera.settle;
    camera.settle = nullptr;
}

void Keeper::schedule(Camera& camera, int delay_ms, bool force)
{
    // Force sticks until the next apply takes it, even if an unforced event follows. The earliest
    // deadline wins: with 400 ms left, a new 500 ms request changes nothing while a request for 0
    // fires on the next pass of the loop, so a steady run of changes cannot put the apply off.
    camera.force_next = camera.force_next || force;
    if (!camera.settle->isActive() || camera.settle->remainingTime() > delay_ms)
        camera.settle->start(delay_ms);
}

void Keeper::on_inotify()
{
    // The kernel writes inotify_event records straight into the buffer, so it needs their
    // alignment for the cast below.
    alignas(inotify_event) char buffer[4096];
    bool file_changed = false;
    bool devices_changed = false;
    for (;;) {
        const ssize_t got = ::read(_inotify, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            at += sizeof(inotify_event) + event->len;
            const std::string name = event->len ? event->name : "";
            // Tested first, because an overflow event belongs to no watch and carries no name.
            if (event->mask & IN_Q_OVERFLOW) {
                // A lost queue may have hidden a plug-in or a change of the file: both are read.
                file_changed = true;
                devices_changed = true;
            } else if (event->wd == _config_watch
                && _options.keep_file.substr(_options.keep_file.find_last_of('/') + 1) == name)
                file_changed = true;
            else if (event->wd == _dev_watch && is_video_node_name(name))
                devices_changed = true;
            else if (event->mask & IN_OPEN)
                for (auto& [node, camera] : _cameras)
                    if (camera.open_watch == event->wd
                        && std::chrono::steady_clock::now() - camera.opened_at
                            > std::chrono::milliseconds(200)) {
                        // Another program's open: it may start a stream that resets the camera.
                        for (const int delay : after_open_ms)
                            QTimer::singleShot(delay, this, [this, node = node] {
                                // The camera may have been unplugged during the delay.
                                if (auto found = _cameras.find(node); found != _cameras.end())
                                    schedule(found->second, 0, true);
                            });
                    }
        }
    }
    if (file_changed) {
        reload();
        if (_kept.empty()) {
            log("no camera is kept any more: the keeper ends");
            QCoreApplication::quit();
            return;
        }
        devices_changed = true;
    }
    // A pending rescan is not restarted: events at 0 and 200 ms share the one at 300 ms.
    if (devices_changed && !_rescan_timer->isActive())
        _rescan_timer->start(plug_settle_ms);
}

void Keeper::on_control_events(const std::string& node)
{
    const auto found = _cameras.find(node);
    if (found == _cameras.end())
        return;
    bool gone = false;
    const auto changed = take_control_events(found->second.fd, gone);
    if (gone) {
        // Pulled out: it comes back through /dev.
        close_camera(found->second);
        _cameras.erase(found);
        return;
    }
    // Unforced, so apply reads before it writes, and a change that ended on the kept value costs
    // no write.
    if (!changed.empty())
        schedule(found->second, event_settle_ms, false);
}

void Keeper::apply(const std::string& node)
{
    const auto found = _cameras.find(node);
    if (found == _cameras.end())
        return;
    Camera& camera = found->second;
    const bool force = std::exchange(camera.force_next, false);
    // The window writes a change the user made into the file a moment after the camera: read it
    // again before deciding that a value differs from the kept one.
    reload();
    const auto kept = _kept.find(camera.key);
    if (kept == _kept.end()) {
        // Left to the timer, since rescan may be the caller and may erase the camera in use here.
        if (!_rescan_timer->isActive())
            _rescan_timer->start(0);
        return;
    }
    const auto outcome = apply_kept(kept->second,
        camera_control_port(camera.fd,
            [](double seconds) {
                // This sleeps on the event loop's thread: a control that never holds takes 0.1 +
                // 0.2 + 0.4 = 0.7 s of pauses.
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            }),
        _pace[camera.key], now(), force);
    if (outcome.gone) {
        log(camera.key + " went away during an apply: it is kept again when it comes back");
        close_camera(camera);
        _cameras.erase(found);
        return;
    }
    if (!outcome.not_held.empty())
        log(not_held_text(outcome, camera.key));
    if (!outcome.paced.empty())
        log("another program keeps changing " + camera.key
            + ": Keep leaves it alone until the minute is out");
}

void Keeper::on_prepare_for_sleep(bool sleeping)
{
    if (sleeping)
        return;
    log("the machine resumed: the kept settings are written again");
    // A camera that kept its power over the sleep may still have lost its values.
    for (auto& [node, camera] : _cameras)
        schedule(camera, after_open_ms[0], true);
    // Normally due before the applies above, at 300 ms against 1000: a camera that the rescan
    // closes loses its timer and the apply with it.
    if (!_rescan_timer->isActive())
        _rescan_timer->start(plug_settle_ms);
}

}
