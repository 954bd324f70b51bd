// KestrioCore's whole run: the options, one stitch task, the exit code.
// The program's main is this call alone; a test build of the program calls
// it too, after setting the library's test hooks.
#pragma once

// Runs one stitch task as the command line asks; returns the exit code.
int RunKestrioCore(int argc, char** argv);
