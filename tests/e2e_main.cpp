/*
 * Enters the sandbox before the tests run, unless they are only being listed; a failure is printed
 * and the run goes on.
 */
#include <gtest/gtest.h>

#include <string>

#include "sandbox.h"

const std::string syBinary = SY_BINARY;

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!testing::GTEST_FLAG(list_tests)) {
        std::string reason;
        if (!enterSandbox(reason)) {
            fprintf(stderr, "%s\n", reason.c_str());
        }
    }
    return RUN_ALL_TESTS();
}
