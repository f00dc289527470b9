#include <gtest/gtest.h>

#include "utils/ui_helpers.h"

TEST(FormatSizeBytes, Basics) {
    EXPECT_EQ(fun_FormatSizeBytes(QVariant::fromValue(1024LL)).toStdString(), "1.0 KB");
}
