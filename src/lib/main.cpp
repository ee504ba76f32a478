/*
 * Passes the arguments to program_entry, which never returns to main.
 */
#include "lib/startup.h"

int main(int argc, char** argv) { zarvo::lib::program_entry(argc, argv); }
