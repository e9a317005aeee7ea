/*
 * Checks that the list's path is home plus a fixed suffix: no slash is merged, "~" stays
 * unexpanded, and null counts as empty.
 */
#include "distractor_list.h"

#include <gtest/gtest.h>

namespace {

TEST(DistractorsPath, JoinsHomeAsItIs) {
    EXPECT_EQ(distractorsPath("/home/ada"), "/home/ada/.serenodyne_distractors");
    EXPECT_EQ(distractorsPath("/home/ada/"), "/home/ada//.serenodyne_distractors");
    EXPECT_EQ(distractorsPath(""), "/.serenodyne_distractors");
    EXPECT_EQ(distractorsPath(nullptr), "/.serenodyne_distractors");
    EXPECT_EQ(distractorsPath("~"), "~/.serenodyne_distractors");
}

}  // namespace
