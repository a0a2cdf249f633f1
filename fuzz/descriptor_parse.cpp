// Router descriptors and descriptor sequences, as read from router files,
// uploads and directories, and the published-time and exit-policy entry
// readers on the same bytes: no input may crash, assert, read out of bounds
// or leak.
#include <cstdint>
#include <ctime>
#include <string>

#include "keycache.h"
#include "policies.h"
#include "routerparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Documents arrive as NUL-terminated text; a NUL inside simply ends it.
  const std::string text(reinterpret_cast<const char *>(data), size);
  delete kiv::descriptor_parse(text.c_str(), nullptr);

  const char *p = text.c_str();
  kiv::routerlist_t *list = nullptr;
  (void)kiv::descriptor_list_parse(&p, &list, -1, nullptr);
  delete list;

  time_t t = 0;
  (void)kiv::published_time_parse(text.c_str(), &t);
  (void)kiv::exit_policy_entry_parse(text.c_str());
  // Forget the keys read, so that every input decodes its key blocks afresh
  // and frees all it allocated (libFuzzer's leak check counts on that).
  kiv::dir_key_cache_clear();
  return 0;
}
