#include <QApplication>

#include <gtest/gtest.h>

#include <opencv2/core/utils/logger.hpp>

#include <cstdlib>

// Widget tests run the real widgets on Qt's offscreen platform.
int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
