#include "main.h"

#include "log.h"
#include "util.h"

namespace kiv {

int kiv_main(int /*argc*/, char ** /*argv*/) {
  install_out_of_memory_handler();
  log_add_temp();
  log_message(SEVERITY_NOTICE, "kiv v0.0.7 starting.");
  return 0;
}

}  // namespace kiv
