// The library's version: the loaded library and the header agree.
#include <gtest/gtest.h>

#include <string>

#include "kelmora.h"

TEST(Version, TheLibrarySaysTheHeadersVersion) {
    EXPECT_STREQ(kelmoraVersion(), KELMORA_VERSION_STRING);
    EXPECT_EQ(std::string(kelmoraVersion()), std::to_string(KELMORA_VERSION_MAJOR) + "." +
                                                 std::to_string(KELMORA_VERSION_MINOR) + "." +
                                                 std::to_string(KELMORA_VERSION_PATCH));
    EXPECT_EQ(kelmoraVersion(), kelmoraVersion());  // one static string
}
