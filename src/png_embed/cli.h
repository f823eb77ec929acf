#pragma once
// Glimmerhide's command line: its command table, fixed texts and dispatch.

#include <array>
#include <string>
#include <vector>

#include "shared/commands.h"

extern const std::array<CommandPattern, 3> kCommands;

void print_banner();

// Runs the one command in `args` (the words after the program's name and the
// language code) and gives the exit status.
int dispatch(const std::vector<std::string>& args);
