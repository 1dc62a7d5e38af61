#include "app/main_gui.h"

#include "app/resource_path.h"
#include "app/signal_exit.h"
#include "app/varnolde_application.h"
#include "app/webcam_app.h"
#include "preview/timing.h"

#include <QIcon>
#include <QMessageBox>
#include <QWidget>

#include <opencv2/core/utils/logger.hpp>

#include <csignal>
#include <exception>
#include <memory>

namespace varnolde {

namespace {

    // Closing the window stops the preview (completing an open recording) before it goes.
    class CloseFilter : public QObject {
    public:
        explicit CloseFilter(WebcamApp& app)
            : app_(app)
        {
        }

    protected:
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() == QEvent::Close)
                app_.stop();
            return QObject::eventFilter(watched, event);
        }

    private:
        WebcamApp& app_;
    };

    void silent_messages(QtMsgType, const QMessageLogContext&, const QString&) { }

}

int main_gui()
{
    timing::program_started();
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    qInstallMessageHandler(silent_messages);

    static int argc = 1;
    static char name[] = "varnolde";
    static char* argv[] = { name, nullptr };
    VarnoldeApplication application(argc, argv);
    // The icon of the window; desktops that match windows to desktop entries use the entry's.
    application.setWindowIcon(QIcon(QString::fromStdString(_resource_path("varnolde.png"))));
    application.setDesktopFileName(QStringLiteral("varnolde"));

    auto root = std::make_unique<QWidget>();
    std::unique_ptr<WebcamApp> app;
    try {
        app = std::make_unique<WebcamApp>(root.get());
    } catch (const std::exception&) {
        QMessageBox::critical(
            nullptr, QStringLiteral("Camera"), QStringLiteral("Failed to list the cameras."));
        return 1;
    }

    CloseFilter close_filter(*app);
    root->installEventFilter(&close_filter);
    root->setAttribute(Qt::WA_DeleteOnClose, false);
    timing::watch_window(*root);
    app->fit_window();
    root->show();
    const auto exit_signals = close_on_exit_signals(root.get());
#ifdef SIGXFSZ
    // A recording that reaches a file-size limit fails its write (EFBIG) and ends with a status
    // text; by default the signal would end the program instead.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    const int status = application.exec();
    timing::program_ending();

    application.command_window = nullptr;
    application.on_key_press = nullptr;
    root->removeEventFilter(&close_filter);
    app.reset();
    root.reset();
    return status;
}

}
