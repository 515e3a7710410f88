#include <gtest/gtest.h>
TEST(PlaceholderRead, Builds) {}
