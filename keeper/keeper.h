#pragma once

// The keeper: a small per-user background program that puts kept camera settings back.
//
// Threads: one. The main thread owns everything: the kept settings read from the file, each kept
// camera's control descriptor with its notifier and timers, the inotify descriptor and the D-Bus
// connection. It sleeps in Qt's event loop (poll) until one of these speaks:
// - inotify on the configuration directory: the kept settings file changed (reread; with no
//   camera kept any more the keeper ends);
// - inotify on /dev: a video node came, went or changed its rights (a plug-in, a pull, or a
//   resume that brought the camera back as a new device);
// - inotify IN_OPEN on a kept camera's node: another program opened it, and may start streaming
//   on a camera that forgets its values when it does, without a word to the driver: the kept
//   values are written again a second and three seconds later;
// - a V4L2 control event on a kept camera: another program changed a kept control;
// - logind's PrepareForSleep(false) on the system bus: the machine resumed.
// No timer runs unless one of these has just happened.

#include "keep/camera_identity.h"
#include "keep/kept_settings.h"

#include <QObject>

#include <chrono>
#include <map>
#include <memory>
#include <string>

class QSocketNotifier;
class QTimer;

namespace varnolde {

struct KeeperOptions {
    std::string keep_file; // the kept settings file
    std::string dev_dir = "/dev";
    std::string sysfs_root = "/sys/class/video4linux";
    std::string log_file; // empty: the log goes to standard error only
};

class Keeper : public QObject {
    Q_OBJECT
public:
    explicit Keeper(KeeperOptions options);
    ~Keeper() override;
    // Reads the file and finds the kept cameras; false when nothing is kept (the keeper ends).
    bool begin();

public slots:
    // logind's signal: `sleeping` false is the resume.
    void on_prepare_for_sleep(bool sleeping);

private:
    struct Camera {
        std::string node; // "video0"
        std::string key; // where its kept settings are filed (keep/kept_names.h)
        int fd = -1;
        int open_watch = -1; // the inotify watch of its node's opens
        std::unique_ptr<QSocketNotifier> events;
        QTimer* settle = nullptr; // owned by the keeper
        bool force_next = false;
        std::chrono::steady_clock::time_point opened_at;
    };

    void log(const std::string& sentence);
    void reload();
    void rescan();
    void close_camera(Camera& camera);
    void on_inotify();
    void on_control_events(const std::string& node);
    void schedule(Camera& camera, int delay_ms, bool force);
    void apply(const std::string& node);
    double now() const;

    KeeperOptions _options;
    KeptCameras _kept;
    std::map<std::string, ApplyPace> _pace; // per camera key
    std::map<std::string, Camera> _cameras; // per node
    int _inotify = -1;
    int _config_watch = -1;
    int _dev_watch = -1;
    std::unique_ptr<QSocketNotifier> _inotify_notifier;
    QTimer* _rescan_timer = nullptr;
    std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
};

}
