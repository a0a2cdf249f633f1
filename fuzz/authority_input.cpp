// What the directory authority reads from outside: uploaded descriptors
// (admission, with the uploader's own fingerprint approved so that the
// publication-time rules and the store are reached), a cached directory
// with many descriptors, and the approved-routers file. No input may crash,
// assert, loop, read out of bounds or leak.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "dirserv.h"
#include "keycache.h"
#include "platform.h"
#include "routerparse.h"

namespace {
// The approved-routers file every input is also read as, made once per run
// and removed at exit. Under TMPDIR when set: every input is written (and
// synced) once, so a campaign points it at a memory file system rather than
// wait on a disk.
char approved_path[4096];
void remove_approved_file() { unlink(approved_path); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!approved_path[0]) {
    const char *dir = std::getenv("TMPDIR");
    const int n = std::snprintf(approved_path, sizeof approved_path, "%s/kiv_fuzz_approved_XXXXXX",
                                dir && *dir ? dir : "/tmp");
    if (n < 0 || static_cast<size_t>(n) >= sizeof approved_path)  // a TMPDIR too long to use
      std::snprintf(approved_path, sizeof approved_path, "/tmp/kiv_fuzz_approved_XXXXXX");
    int fd = mkstemp(approved_path);
    if (fd < 0) std::abort();
    close(fd);
    std::atexit(remove_approved_file);
  }
  const std::string text(reinterpret_cast<const char *>(data), size);

  // Approve whoever signed the first descriptor, then admit it as if now
  // were its publication time, a day later, and once more (an update).
  time_t now = 0;
  if (std::unique_ptr<kiv::routerinfo_t> ri{kiv::descriptor_parse(text.c_str(), nullptr)}) {
    (void)kiv::own_fingerprint_approve(ri->nickname.c_str(), ri->identity_pkey);
    now = ri->published;
  }
  for (time_t t : {now, now + kiv::DESCRIPTOR_MAX_AGE + 1, now}) {
    const char *p = text.c_str();
    int r = kiv::descriptor_admit_at(&p, t);
    if (r < 0 && p != text.c_str()) std::abort();  // an unread upload is not consumed
  }
  (void)kiv::directory_load_cached(text.c_str());
  kiv::stale_descriptors_drop_at(now);

  if (kiv::write_file(approved_path, text.c_str()) == 0)
    (void)kiv::approved_routers_load(approved_path);

  kiv::dirserv_free_all();
  kiv::dir_key_cache_clear();
  return 0;
}
