/*
 * Checks how a browser is told by its executable's path, and how the first entry of eventAddresses
 * that no interface holds is picked.
 */
#include "address_event.h"

#include <gtest/gtest.h>

TEST(GeckoExecutable, TellsFirefoxFamilyBrowsersByTheExecutablesName) {
    struct Case {
        // The link text of a process's executable, to which Linux appends " (deleted)" once the
        // file is unlinked; only that exact ending is accepted, so a trailing space makes the row
        // false.
        const char* target;
        bool gecko;
    };
    for (const Case& row : {
             Case{"/usr/lib/firefox-esr/firefox-esr", true},
             Case{"/usr/lib/firefox/firefox", true},
             Case{"/opt/firefox/firefox-bin", true},
             Case{"/usr/lib/librewolf/librewolf", true},
             // Upgraded while it runs: the old executable is gone.
             Case{"/usr/lib/firefox-esr/firefox-esr (deleted)", true},
             Case{"firefox", true},
             // Chromium, and names that only begin or end like Firefox's.
             Case{"/usr/lib/chromium/chromium", false},
             Case{"/usr/bin/firefox-esr-wrapper", false},
             Case{"/usr/bin/notfirefox", false},
             Case{"/usr/lib/firefox-esr/", false},
             Case{"/usr/lib/firefox/firefox (deleted) ", false},
             // A process whose executable could not be read.
             Case{"", false},
         }) {
        EXPECT_EQ(isGeckoExecutable(row.target), row.gecko) << row.target;
    }
}

TEST(EventAddress, TakesTheFirstAddressNoInterfaceHolds) {
    EXPECT_EQ(freeEventAddress({}), eventAddresses[0]);
    EXPECT_EQ(freeEventAddress({0x7f000001U, 0x0a170002U}), eventAddresses[0]);
    EXPECT_EQ(freeEventAddress({0x7f000001U, eventAddresses[0]}), eventAddresses[1]);
    // Held addresses come in any order: with entries 1, 0 and 2 taken, entry 3 is left.
    EXPECT_EQ(freeEventAddress({eventAddresses[1], eventAddresses[0], eventAddresses[2]}), eventAddresses[3]);
    EXPECT_EQ(freeEventAddress({eventAddresses[0], eventAddresses[1], eventAddresses[2], eventAddresses[3]}),
              std::nullopt);
    for (const std::uint32_t address : eventAddresses) {
        // Addresses are in host byte order, so the shift leaves the first octet: 0x7f000001 gives
        // 127.
        EXPECT_EQ(address >> 24, 127U) << "in the loopback range";
        EXPECT_NE(address, 0x7f000001U);
    }
}
