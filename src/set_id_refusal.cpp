/*
 * Ends the program when its user or group ids disagree.
 */
#include "set_id_refusal.h"

#include <sys/auxv.h>

#include "fatal.h"
#include "user_ids.h"

void refuseSetIdRun() {
    const ProcessIds ids = processIds();
    // Saved ids count too: a process can switch back to them.
    if (getauxval(AT_SECURE) != 0 || ids.ruid != ids.euid || ids.ruid != ids.suid ||
        ids.rgid != ids.egid || ids.rgid != ids.sgid) {
        fatal("sy must not run set-user-id or set-group-id: run it through sudo");
    }
}
