/*
 * Checks that major_minor cuts a version string down to its first two numbers and respects the
 * buffer size it is given.
 */
#include <gtest/gtest.h>

#include <string>

#include "module/version.hpp"

namespace {

// size must not exceed 16, the real length of out.
std::string major_minor_of(const char* version, size_t size = 16) {
    char out[16];
    kv::major_minor(version, out, size);
    return out;
}

TEST(MajorMinor, KeepsBothNumbersInFull) {
    EXPECT_EQ(major_minor_of("3.11.7 (main, Dec  4 2023, 18:10:11) [GCC 12.2.0]"), "3.11");
    EXPECT_EQ(major_minor_of("3.10.2"), "3.10");
    EXPECT_EQ(major_minor_of("3.6.8"), "3.6");
    EXPECT_EQ(major_minor_of("10.12.0"), "10.12");
}

TEST(MajorMinor, StopsAtTheFirstNonVersionCharacter) {
    EXPECT_EQ(major_minor_of("3.13rc1"), "3.13");
    EXPECT_EQ(major_minor_of("3.14 free-threading"), "3.14");
    EXPECT_EQ(major_minor_of("3"), "3");
    EXPECT_EQ(major_minor_of(""), "");
}

TEST(MajorMinor, NeverWritesPastTheBuffer) {
    // Size 3 leaves room for two characters and the terminator; size 1 for the terminator alone.
    EXPECT_EQ(major_minor_of("3.11.7", 3), "3.");
    EXPECT_EQ(major_minor_of("3.11.7", 1), "");
}

}  // namespace
