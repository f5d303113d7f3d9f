/*
 * Hands the arguments to launcher_main and returns its exit code.
 */
#include "zo_launcher/entry.h"

int main(int argc, char** argv) { return qlm::launcher_main(argc, argv); }
