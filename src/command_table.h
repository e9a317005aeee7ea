// sy's own commands and options, with the action each command runs.
#pragma once

#include "command_line.h"

// The program "sy" with its five commands, in the order that parsing, the
// usage text and the dispatch all follow.
const Command& syProgram();
