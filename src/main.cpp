// The program's entry, with the program's own GPU policy (software adapters refused, the
// rigid bodies' limit test kept); everything else is in run_program.
#include "app/program_entry.h"

int main(int argc, char** argv) { return sorvane::run_program(argc, argv, sorvane::GpuStartPolicy{}); }
