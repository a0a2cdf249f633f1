// Start-up and the main loop.
#pragma once

namespace kiv {

// The process entry: starts logging, reads the configuration, opens the
// listeners and runs the main loop. Returns the process exit status.
int kiv_main(int argc, char **argv);

}  // namespace kiv
