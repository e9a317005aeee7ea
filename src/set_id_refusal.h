// sy is never to run set-user-id or set-group-id: it trusts HOME, PATH and
// the caller's list as only a caller who is root already may.
#pragma once

// Ends sy with a fatal report when it runs set-id: the kernel marked the
// start secure (AT_SECURE: set-id or file capabilities), or the real ids
// are not the effective ones. Runs first in main, before anything is read.
void refuseSetIdRun();
