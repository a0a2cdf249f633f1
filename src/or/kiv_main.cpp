// The kiv executable: everything lives in the node library so that tests can
// drive the same code.
#include "main.h"

int main(int argc, char **argv) { return kiv::kiv_main(argc, argv); }
