// KestrioCore: runs one stitch task and exits (KestrioProgram.h).
#include "apps/console/KestrioProgram.h"

int main(int argc, char** argv) { return RunKestrioCore(argc, argv); }
