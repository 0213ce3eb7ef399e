// Start-up: command line, process-wide settings, daemon, PID file, privileges, config().
#pragma once

#include <cstddef>
#include <string>

#include "core/settings.h"

// Result of reading the command line.
enum class OptionsResult { Run, ExitOk, ExitError };

// Reads argv into the settings of core/settings.h. Prints the help or the version when asked.
OptionsResult options_parse(int argc, char **argv);
void show_help(char **argv);
std::string help_text(const char *argv0);

// Returns 0 when this process now owns the PID file, the PID of a live owner, 1 when the
// file cannot be written.
long pid_check(const std::string &path);
void fix_gid();
void fix_uid();
void create_feedlog();

// Next client id after `id`: ids 0 and 4294967295 are never handed out.
unsigned clientid_next(unsigned *counter);

void config();
[[noreturn]] void mainloop();

// The whole program; returns the exit status of the command-line paths.
int quillmoss_main(int argc, char **argv);
