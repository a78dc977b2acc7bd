#include <gtest/gtest.h>

#include "base/json.h"

TEST(JsonWriter, Placeholder) { EXPECT_EQ(zv::JsonWriter().beginObject().endObject().str(), "{}"); }
