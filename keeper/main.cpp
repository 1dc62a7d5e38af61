// varnolde-keeper: puts kept camera settings back (see keeper.h). Started at login by the
// desktop's autostart and by the window when the user first turns Keep on; one runs per user.

#include "keep/keep_file.h"
#include "keeper/keeper.h"

#include <QCoreApplication>
#include <QDBusConnection>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The per-user lock that keeps a second keeper from starting: held until the process ends.
bool only_keeper()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string path = runtime && runtime[0] == '/'
        ? std::string(runtime) + "/varnolde-keeper.lock"
        : "/tmp/varnolde-keeper-" + std::to_string(::getuid()) + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

std::string log_path()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    std::string dir;
    if (state && state[0] == '/')
        dir = state;
    else if (home && home[0] == '/')
        dir = std::string(home) + "/.local/state";
    else
        return {};
    ::mkdir(dir.c_str(), 0700);
    dir += "/varnolde";
    ::mkdir(dir.c_str(), 0700);
    return dir + "/keeper.log";
}

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    varnolde::KeeperOptions options;
    options.keep_file = varnolde::keep_file_path();
    if (options.keep_file.empty() || !only_keeper())
        return 0;
    options.log_file = log_path();
    varnolde::Keeper keeper(options);
    if (!keeper.begin())
        return 0;
    QDBusConnection::systemBus().connect(QStringLiteral("org.freedesktop.login1"),
        QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
        QStringLiteral("PrepareForSleep"), &keeper, SLOT(on_prepare_for_sleep(bool)));
    return app.exec();
}
