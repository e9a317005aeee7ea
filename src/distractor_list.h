// The distractor list: where it is, how its two readers open and read it,
// and the `list` command.
#pragma once

#include <cstddef>
#include <string>

#include "line_reader.h"

// HOME followed by "/.serenodyne_distractors"; unset or empty HOME gives the
// root directory. Nothing is expanded or collapsed.
std::string distractorsPath(const char* home);

// The path of the distractor list: distractorsPath of this process's HOME,
// which nothing in the program changes.
std::string distractorsFile();

// Opens the list for building a block, under sudo with the rights of the
// user who ran sudo (invoking_user.h): a regular file of a known size, so
// that reading it ends, and soon. Returns the failure text, empty when fd
// and size are set.
std::string openListForBlock(int& fd, size_t& size);

// The failure text of a read error or an over-long line of the list;
// empty at the end of the file.
std::string readEndFailure(const ReadEnd& end);

// The `list` command: each line followed by one line feed.
void listDistractors();
