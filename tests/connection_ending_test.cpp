#include "connection_ending.h"

#include <gtest/gtest.h>

// The passes of an ending: at once, after a second, after Firefox's flush
// when the address event went out, then every three seconds.
TEST(NextPass, FollowsThePassDue) {
    struct Case {
        long done;
        bool announced;
        long next;
    };
    for (const Case& row : {Case{0, false, 1000}, Case{1000, false, 4000}, Case{4000, false, 7000},
                            Case{0, true, 1000}, Case{1000, true, 1500}, Case{1500, true, 4000},
                            Case{4000, true, 7000}, Case{64000, true, 67000}}) {
        EXPECT_EQ(nextPassMillis(row.done, row.announced), row.next) << row.done << " " << row.announced;
    }
}
