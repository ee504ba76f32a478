// The real program with the first-paint probe: the same start-up as zarvo-backup.
#include "lib/startup.h"
#include "startup_probe.h"

int main(int argc, char** argv) {
  zarvo::bench::install_first_paint_probe();
  zarvo::lib::program_entry(argc, argv);
}
