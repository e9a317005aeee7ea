// Deadlines on the monotonic clock, for the waits that poll or wait for a
// child until one: a change of the wall clock moves none of them.
#pragma once

#include <ctime>

// The time on the monotonic clock milliseconds from now: a deadline for
// millisecondsUntil and waitChildUntil. Fatal when the clock cannot be read.
timespec deadlineIn(long long milliseconds);

// What is left until deadline on the monotonic clock, in milliseconds as
// poll takes them: 0 once it has passed.
int millisecondsUntil(const timespec& deadline);
