// Run under tools/run-with-camera with opencv_check.json: OpenCV's own V4L2 back end opens the
// emulated camera, negotiates its size, reads frames at its rate and sees its controls as the
// kernel's UVC driver would show them.
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <cmath>
#include <iostream>
#include <string>

namespace {

int failures = 0;

void check(bool ok, const std::string& what)
{
    std::cout << (ok ? "ok   " : "FAIL ") << what << "\n";
    if (!ok)
        ++failures;
}

double sharpness(const cv::Mat& frame)
{
    cv::Mat grey;
    cv::Mat edges;
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    cv::Laplacian(grey, edges, CV_64F);
    cv::Scalar mean;
    cv::Scalar deviation;
    cv::meanStdDev(edges, mean, deviation);
    return deviation[0] * deviation[0];
}

std::string fourcc_of(cv::VideoCapture& cap)
{
    const auto code = static_cast<unsigned>(cap.get(cv::CAP_PROP_FOURCC));
    std::string text;
    for (int i = 0; i < 4; ++i)
        text += static_cast<char>((code >> (8 * i)) & 0xFF);
    return text;
}

cv::Mat fresh_frame(cv::VideoCapture& cap)
{
    cv::Mat frame;
    for (int i = 0; i < 3; ++i) // frames rendered before a change may still be queued
        cap.read(frame);
    return frame;
}

}

int main()
{
    cv::VideoCapture cap(0, cv::CAP_V4L2);
    check(cap.isOpened(), "camera 0 opens with CAP_V4L2");
    if (!cap.isOpened())
        return 1;
    check(cap.getBackendName() == "V4L2", "the back end is V4L2");
    check(cap.get(cv::CAP_PROP_FRAME_WIDTH) == 640 && cap.get(cv::CAP_PROP_FRAME_HEIGHT) == 480,
        "it opens at 640x480");

    cap.set(cv::CAP_PROP_FRAME_WIDTH, 1280);
    cap.set(cv::CAP_PROP_FRAME_HEIGHT, 720);
    check(cap.get(cv::CAP_PROP_FRAME_WIDTH) == 1280 && cap.get(cv::CAP_PROP_FRAME_HEIGHT) == 720,
        "1280x720 is accepted");
    check(cap.get(cv::CAP_PROP_FPS) == 30.0, "it reports 30 frames per second");

    cv::Mat frame;
    check(cap.read(frame) && frame.cols == 1280 && frame.rows == 720 && frame.type() == CV_8UC3,
        "a frame of 1280x720 BGR");
    cv::Scalar mean;
    cv::Scalar deviation;
    cv::meanStdDev(frame, mean, deviation);
    check(deviation[0] > 20.0, "the frame shows a scene, not a flat colour");

    const int frames = 45;
    const auto begin = std::chrono::steady_clock::now();
    int read = 0;
    for (int i = 0; i < frames; ++i)
        read += cap.read(frame) ? 1 : 0;
    const double seconds
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double rate = read / seconds;
    // Never faster than the camera; slower only as far as a loaded machine holds the reader
    // back (a camera at 15 or 60 per second fails either way).
    check(read == frames && rate <= 33.0 && rate >= 22.0,
        "frames come at 30 per second, at most 10% faster (measured " + std::to_string(rate) + ")");

    // The controls as configured; OpenCV reads V4L2 values unchanged (no range normalisation).
    check(cap.get(cv::CAP_PROP_AUTOFOCUS) == 1.0, "autofocus reads 1 (on)");
    check(
        cap.get(cv::CAP_PROP_FOCUS) == 120.0, "with autofocus on the lens sits at the sharp point");
    check(cap.get(cv::CAP_PROP_AUTO_EXPOSURE) == 3.0, "auto exposure reads 3 (aperture priority)");
    check(cap.get(cv::CAP_PROP_EXPOSURE) == 250.0, "exposure reads its default");
    check(cap.get(cv::CAP_PROP_PAN) == 0.0 && cap.get(cv::CAP_PROP_TILT) == 0.0,
        "pan and tilt read 0");
    check(cap.get(cv::CAP_PROP_ZOOM) == 100.0, "zoom reads 100");

    check(!cap.set(cv::CAP_PROP_FOCUS, 200), "a focus write is refused while autofocus is on");
    check(cap.set(cv::CAP_PROP_AUTOFOCUS, 0), "autofocus can be switched off");
    check(cap.get(cv::CAP_PROP_FOCUS) == 120.0, "the lens stays where autofocus left it");
    const double sharp = sharpness(fresh_frame(cap));
    check(cap.set(cv::CAP_PROP_FOCUS, 203) && cap.get(cv::CAP_PROP_FOCUS) == 205.0,
        "focus 203 is rounded to the step of 5");
    check(cap.set(cv::CAP_PROP_FOCUS, 9999) && cap.get(cv::CAP_PROP_FOCUS) == 250.0,
        "focus beyond the range is clamped");
    const double blurred = sharpness(fresh_frame(cap));
    check(sharp > 4.0 * blurred,
        "the picture is sharp at the peak and blurred away from it (" + std::to_string(sharp)
            + " vs " + std::to_string(blurred) + ")");

    check(
        !cap.set(cv::CAP_PROP_EXPOSURE, 500), "an exposure write is refused in aperture priority");
    check(!cap.set(cv::CAP_PROP_AUTO_EXPOSURE, 2), "shutter priority (2) is not offered");
    check(cap.set(cv::CAP_PROP_AUTO_EXPOSURE, 1), "manual exposure (1) is accepted");
    const double normal = cv::mean(fresh_frame(cap))[1];
    check(cap.set(cv::CAP_PROP_EXPOSURE, 1000) && cap.get(cv::CAP_PROP_EXPOSURE) == 1000.0,
        "exposure 1000 in manual mode");
    check(cv::mean(fresh_frame(cap))[1] > normal + 20.0, "a longer exposure brightens the picture");
    check(cap.set(cv::CAP_PROP_PAN, 3700) && cap.get(cv::CAP_PROP_PAN) == 3600.0,
        "pan is rounded to its step of 3600");
    // OpenCV rounds a fractional value to the nearest integer before it writes it (1799.6 becomes
    // 1800, which the driver rounds up to a whole step; truncated it would give 1799 and 0).
    check(cap.set(cv::CAP_PROP_PAN, 1799.6) && cap.get(cv::CAP_PROP_PAN) == 3600.0,
        "OpenCV rounds fractional values");

    {
        cv::VideoCapture second(0, cv::CAP_V4L2);
        check(!second.isOpened(), "a second capture of a streaming camera does not open (EBUSY)");
    }
    {
        cv::VideoCapture metadata(1, cv::CAP_V4L2);
        check(!metadata.isOpened(), "the metadata node does not open as a capture");
    }
    {
        cv::VideoCapture plain(2, cv::CAP_V4L2);
        check(plain.isOpened(), "camera 2 opens");
        check(plain.get(cv::CAP_PROP_FPS) == 15.0, "camera 2 reports 15 frames per second");
        plain.set(cv::CAP_PROP_FRAME_WIDTH, 1920);
        plain.set(cv::CAP_PROP_FRAME_HEIGHT, 1080);
        check(plain.get(cv::CAP_PROP_FRAME_WIDTH) == 320,
            "a size it lacks gives its nearest (320x240)");
        check(plain.get(cv::CAP_PROP_PAN) == -1.0 && !plain.set(cv::CAP_PROP_PAN, 1),
            "a missing control reads -1 and refuses writes");
    }
    {
        // The common 1080p webcam: OpenCV takes YUYV, where 1920x1080 runs at 5 frames per
        // second; asked for MJPG it gets 30, and decodes the camera's JPEG frames.
        cv::VideoCapture webcam(3, cv::CAP_V4L2);
        check(webcam.isOpened(), "the 1080p webcam opens");
        check(fourcc_of(webcam) == "YUYV" && webcam.get(cv::CAP_PROP_FPS) == 30.0,
            "OpenCV takes YUYV at 640x480 and 30 frames per second");
        webcam.set(cv::CAP_PROP_FRAME_WIDTH, 1920);
        webcam.set(cv::CAP_PROP_FRAME_HEIGHT, 1080);
        check(webcam.get(cv::CAP_PROP_FRAME_WIDTH) == 1920 && fourcc_of(webcam) == "YUYV"
                && webcam.get(cv::CAP_PROP_FPS) == 5.0,
            "YUYV 1920x1080 runs at 5 frames per second");
        // OpenCV asks the new format for the rate it read last, the 5 of YUYV.
        check(webcam.set(cv::CAP_PROP_FOURCC, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'))
                && fourcc_of(webcam) == "MJPG" && webcam.get(cv::CAP_PROP_FPS) == 5.0
                && webcam.get(cv::CAP_PROP_FRAME_WIDTH) == 1920,
            "MJPG 1920x1080 is taken, at the rate asked for before");
        check(webcam.set(cv::CAP_PROP_FPS, 30) && webcam.get(cv::CAP_PROP_FPS) == 30.0,
            "MJPG 1920x1080 runs at 30 frames per second");
        check(webcam.set(cv::CAP_PROP_FPS, 8) && webcam.get(cv::CAP_PROP_FPS) == 7.5,
            "8 per second gives the nearest offered interval, 2/15 s");
        webcam.set(cv::CAP_PROP_FPS, 30);
        cv::Mat jpeg_frame;
        check(webcam.read(jpeg_frame) && jpeg_frame.cols == 1920 && jpeg_frame.rows == 1080
                && jpeg_frame.type() == CV_8UC3,
            "a JPEG frame decodes to 1920x1080 BGR");
        cv::meanStdDev(jpeg_frame, mean, deviation);
        check(deviation[0] > 20.0, "the decoded frame shows the scene");
        // Every 10th frame arrives with its header garbled. OpenCV 4.6 decodes into the
        // picture it returned last and ignores the decoder's failure: read succeeds and hands
        // back the previous picture again.
        int repeated = 0;
        int failed = 0;
        cv::Mat previous = jpeg_frame.clone();
        for (int i = 0; i < 60; ++i) {
            if (!webcam.read(jpeg_frame)) {
                ++failed;
                continue;
            }
            if (cv::norm(jpeg_frame, previous, cv::NORM_INF) == 0.0)
                ++repeated;
            previous = jpeg_frame.clone();
        }
        check(failed == 0 && repeated >= 5 && repeated <= 7,
            "a damaged frame repeats the previous picture (" + std::to_string(repeated)
                + " of 60 repeated, " + std::to_string(failed) + " reads failed)");
    }
    {
        // Asked for a FourCC the camera lacks, the driver keeps its default and OpenCV, its
        // set() returning true all the same, runs YUYV.
        cv::VideoCapture webcam(4, cv::CAP_V4L2);
        check(webcam.set(cv::CAP_PROP_FOURCC, cv::VideoWriter::fourcc('B', 'G', 'R', '3'))
                && fourcc_of(webcam) == "YUYV",
            "a FourCC the camera lacks leaves YUYV");
    }
    {
        cv::VideoCapture missing(5, cv::CAP_V4L2);
        check(!missing.isOpened(), "an index without a device does not open");
    }
    cap.release();
    cv::VideoCapture again(0, cv::CAP_V4L2);
    check(again.isOpened(), "after release the camera opens again");
    check(again.get(cv::CAP_PROP_FOCUS) == 250.0 && again.get(cv::CAP_PROP_AUTOFOCUS) == 0.0,
        "controls keep their values across opens");

    std::cout << (failures ? "FAILED: " + std::to_string(failures) + " checks"
                           : std::string("all checks passed"))
              << "\n";
    return failures ? 1 : 0;
}
