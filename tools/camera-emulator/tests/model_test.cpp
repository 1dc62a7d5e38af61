#include "camera_model.h"
#include <gtest/gtest.h>
TEST(Placeholder, Builds) { SUCCEED(); }
