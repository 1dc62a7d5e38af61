#include "imaging/shared_pixels.h"
#include "preview/frame_pass.h"
#include "preview/preview_label.h"
#include "preview/x11_presenter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <random>

namespace varnolde {
namespace {

    // A picture whose every pixel differs from its neighbours, so a shifted, stale or half-shown
    // copy cannot pass for it.
    QImage noise(QImage&& image, unsigned seed)
    {
        // Filled in place: the caller's pixels, not a detached copy.
        std::mt19937 random(seed);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                image.setPixel(x, y, QColor::fromRgb(random() & 0xffffff).rgb());
        return std::move(image);
    }

    void settle()
    {
        for (int i = 0; i < 10; ++i)
            QApplication::processEvents();
    }

    // What the screen shows where the label is, read back from the X server.
    QImage on_screen(PreviewLabel& label)
    {
        const QPoint at = label.mapToGlobal(QPoint(0, 0));
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, at.x(), at.y(), label.width(), label.height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    }

    // Pixels of `shown` in `rect` that differ from `expected` (its own origin at rect's).
    int differing(const QImage& shown, QRect rect, const QImage& expected)
    {
        int count = 0;
        for (int y = 0; y < rect.height(); ++y)
            for (int x = 0; x < rect.width(); ++x)
                count += (shown.pixel(rect.x() + x, rect.y() + y) & 0xffffff)
                    != (expected.pixel(x, y) & 0xffffff);
        return count;
    }

    // Pixels of the label's picture that differ from `expected` once the server shows what Qt
    // painted: a server reached over TCP on a busy machine may take a moment, so the read is
    // repeated for up to 5 s until none differs.
    int differing_once_shown(PreviewLabel& label, const QImage& expected)
    {
        QElapsedTimer clock;
        clock.start();
        int count = 0;
        do {
            settle();
            count = differing(
                on_screen(label), QRect(label.image_origin(), expected.size()), expected);
            if (count == 0)
                break;
            QThread::msleep(20);
        } while (clock.elapsed() < 5000);
        return count;
    }

    int not_of_colour(const QImage& shown, const QRegion& region, QRgb colour)
    {
        int count = 0;
        for (const QRect& rect : region)
            for (int y = rect.top(); y <= rect.bottom(); ++y)
                for (int x = rect.left(); x <= rect.right(); ++x)
                    count += (shown.pixel(x, y) & 0xffffff) != (colour & 0xffffff);
        return count;
    }

    // A picture in shareable memory that counts itself in `alive` until its buffer would go back to
    // a pool.
    QImage counted_picture(QSize size, unsigned seed, std::atomic<int>& alive)
    {
        auto* held = new SharedPixels(static_cast<std::size_t>(size.width()) * 4 * size.height());
        ++alive;
        QImage picture(
            held->data(), size.width(), size.height(), size.width() * 4, QImage::Format_RGB32,
            [](void* info) {
                auto* block = static_cast<std::pair<SharedPixels*, std::atomic<int>*>*>(info);
                delete block->first;
                --*block->second;
                delete block;
            },
            new std::pair<SharedPixels*, std::atomic<int>*>(held, &alive));
        return noise(std::move(picture), seed);
    }

    // A preview label in a window of its own, larger than the pictures, so it has margins.
    struct Window {
        QWidget top;
        PreviewLabel* label = new PreviewLabel;
        Window()
        {
            auto* layout = new QVBoxLayout(&top);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(label);
            top.resize(400, 300);
            top.show();
            settle();
        }
    };

    TEST(PreviewOnX11, TheServerShowsEachPictureWhereverItsPixelsLie)
    {
        Window window;
        PreviewLabel& label = *window.label;
        ASSERT_TRUE(label.painted_by_server()) << "the label fell back to Qt's painting";
        label.setMinimumSize(400, 300);
        DisplayImagePool pool;
        struct Case {
            const char* name;
            QImage picture;
            bool in_shared_memory;
        };
        const Case cases[] = {
            { "a pool image (read where it lies)", noise(pool.acquire(QSize(320, 200)), 1), true },
            { "a second pool image", noise(pool.acquire(QSize(320, 200)), 2), true },
            { "a plain RGB32 image (copied)", noise(QImage(321, 199, QImage::Format_RGB32), 3),
                false },
            { "an RGB888 image (converted)", noise(QImage(200, 150, QImage::Format_RGB888), 4),
                false },
            { "a 1x1 image", noise(QImage(1, 1, QImage::Format_RGB32), 5), false },
        };
        const QRgb background = label.palette().window().color().rgb();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(find_shared_pixels(c.picture.constBits()).has_value(), c.in_shared_memory);
            label.show_image(c.picture);
            label.repaint();
            settle();
            const QImage shown = on_screen(label);
            const QRect picture(label.image_origin(), c.picture.size());
            ASSERT_TRUE(shown.rect().contains(picture));
            EXPECT_EQ(differing(shown, picture, c.picture), 0);
            EXPECT_EQ(
                not_of_colour(shown, QRegion(shown.rect()).subtracted(picture), background), 0)
                << "the margins keep the window's background";
        }
        label.clear_image();
        label.repaint();
        settle();
        const QImage cleared = on_screen(label);
        EXPECT_EQ(not_of_colour(cleared, QRegion(cleared.rect()), background), 0)
            << "no picture stays once the preview is cleared";
    }

    TEST(PreviewOnX11, AStreamOfPoolImagesShowsTheNewestAndGivesEveryBufferBack)
    {
        Window window;
        PreviewLabel& label = *window.label;
        ASSERT_TRUE(label.painted_by_server());
        // Images that count themselves: each is alive until its buffer would go back to a pool.
        std::atomic<int> alive { 0 };
        int most_alive = 0;
        const QSize size(256, 160);
        for (unsigned frame = 0; frame < 40; ++frame) {
            QImage picture = counted_picture(size, 100 + frame, alive);
            label.show_image(picture);
            label.repaint();
            const QImage expected = picture.copy();
            picture = QImage(); // the label and the presenter hold it from here
            most_alive = std::max(most_alive, alive.load());
            if (frame % 8 == 7) {
                settle();
                const QImage shown = on_screen(label);
                EXPECT_EQ(differing(shown, QRect(label.image_origin(), size), expected), 0)
                    << "frame " << frame;
            }
        }
        // The label's own picture, and at most three the server may still be reading, and one
        // being replaced: the number held stays bounded however long the stream runs.
        EXPECT_LE(most_alive, 5);
        label.clear_image();
        EXPECT_EQ(alive.load(), 0) << "every picture is let go once the preview is cleared";
    }

    // Run with a display reached over TCP (ctest's x11.presenter_tcp): descriptors cannot travel
    // there, so Qt paints the label, and the picture shows all the same.
    TEST(RemoteX11, QtPaintsThePreviewWhenTheServerCannotMapOurMemory)
    {
        Window window;
        PreviewLabel& label = *window.label;
        EXPECT_FALSE(label.painted_by_server());
        DisplayImagePool pool;
        const QImage picture = noise(pool.acquire(QSize(200, 120)), 7);
        label.show_image(picture);
        label.repaint();
        EXPECT_EQ(differing_once_shown(label, picture), 0);
    }

    // Run with the screen scaled by 2 (ctest's x11.presenter_scaled): the server would put the
    // picture off its place, so Qt paints it, each picture pixel on one device pixel (a frame at
    // its actual size is not blurred into 2x2 blocks).
    TEST(ScaledX11, QtPaintsThePreviewOnAScaledScreenPixelForPixel)
    {
        Window window;
        PreviewLabel& label = *window.label;
        DisplayImagePool pool;
        const QImage picture = noise(pool.acquire(QSize(120, 80)), 8);
        label.show_image(picture);
        label.repaint();
        settle();
        EXPECT_FALSE(label.painted_by_server());
        const QImage shown = on_screen(label);
        ASSERT_EQ(shown.width(), 2 * label.width()) << "the grab is in device pixels";
        EXPECT_EQ(label.picture_size(), picture.size() / 2);
        const QPoint origin = label.image_origin() * 2;
        EXPECT_EQ(differing(shown, QRect(origin, picture.size()), picture), 0);
    }

    // Another client holds the X server: it handles no request of ours meanwhile.
    struct ServerHeld {
        xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
        ServerHeld()
        {
            xcb_grab_server(connection);
            std::free(
                xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        }
        ~ServerHeld()
        {
            xcb_ungrab_server(connection);
            xcb_flush(connection);
            xcb_disconnect(connection);
        }
    };

    TEST(PreviewOnX11, APictureIsHeldUntilTheServerHasReadIt)
    {
        Window window;
        PreviewLabel& label = *window.label;
        ASSERT_TRUE(label.painted_by_server());
        std::atomic<int> alive { 0 };
        const QSize size(128, 96);
        std::vector<QImage> pictures;
        for (unsigned i = 0; i < 3; ++i) {
            pictures.push_back(counted_picture(size, 200 + i, alive));
            label.show_image(pictures.back()); // the server maps each block now
            label.repaint();
            settle();
        }
        const QImage newest = pictures.back().copy();
        {
            const ServerHeld held;
            for (const QImage& picture : pictures) {
                label.show_image(picture);
                QApplication::processEvents(); // the paint that follows, as in the program
            }
            pictures.clear();
            // The label shows the newest; the server has read none of the three yet, so the two
            // before it must not go back to be refilled either.
            EXPECT_EQ(alive.load(), 3);
        }
        settle();
        EXPECT_EQ(differing(on_screen(label), QRect(label.image_origin(), size), newest), 0);
        label.clear_image();
        EXPECT_EQ(alive.load(), 0);
    }

}
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
