/*
 * Holds one empty test that passes once the binary builds.
 */
#include <gtest/gtest.h>
TEST(StatusNotifier, Placeholder) {}
