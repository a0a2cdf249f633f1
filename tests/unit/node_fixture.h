// Test helpers for the router and authority tests: signed descriptors of
// loopback routers, a scratch data directory, and a clean node state.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config.h"
#include "crypto_pk.h"
#include "dirserv.h"
#include "platform.h"
#include "router.h"
#include "routerlist.h"
#include "routerparse.h"
#include "router_fixture.h"
#include "util.h"

namespace kiv::testing {

inline crypto_pk_t *pooled_key(int i) { return fixture::test_key(i); }

// A signed descriptor of a router on 127.0.0.1 with the given keys.
inline std::string signed_descriptor(const char *nickname, crypto_pk_t *identity,
                                     crypto_pk_t *onion, time_t published, int or_port = 9001,
                                     int dir_port = 0, const char *policy = "reject *:*") {
  auto r = fixture::make_router(nickname, identity, onion, published, {policy},
                                static_cast<uint16_t>(dir_port), "127.0.0.1");
  r->or_port = static_cast<uint16_t>(or_port);
  std::string text = fixture::write_descriptor(*r, identity);
  kiv_assert(!text.empty());
  return text;
}

inline std::string fingerprint_of(crypto_pk_t *key) {
  char fp[FINGERPRINT_LEN + 1];
  kiv_assert(crypto_pk_fingerprint(key, fp) == 0);
  return fp;
}

inline void set_option(option_string_t *field, const char *value) { *field = value; }

inline void add_exit_policy_line(const char *value) {
  auto *line = new option_line_t;
  line->key = mem_strdup("ExitPolicy");
  line->value = mem_strdup(value);
  option_line_t **tail = &options.ExitPolicy;
  while (*tail) tail = &(*tail)->next;
  *tail = line;
}

inline std::string read_text(const std::string &path) {
  char *s = read_file(path.c_str());
  if (!s) return {};
  std::string out(s);
  std::free(s);
  return out;
}

inline void write_text(const std::string &path, const std::string &text) {
  kiv_assert(write_file(path.c_str(), text.c_str()) == 0);
}

// A fresh scratch directory, a clean node state and default options; the
// node is not a router until a test says so.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv_router_test_XXXXXX";
    kiv_assert(mkdtemp(tmpl) != nullptr);
    tmpdir_ = tmpl;
    reset_node();
  }
  void TearDown() override {
    reset_node();
    options_release(&options);
    std::string cmd = "rm -rf '" + tmpdir_ + "'";
    (void)std::system(cmd.c_str());
  }

  static void reset_node() {
    router_free_all();
    dirserv_free_all();
    routerlist_free_all();
    options_release(&options);
    options_reset(&options);
  }

  // Options of a router (and, with dir_port, an authority) in data_dir.
  void configure_router(const char *nickname, const std::string &data_dir, int or_port = 9001,
                        int dir_port = 0) {
    set_option(&options.Nickname, nickname);
    set_option(&options.Address, "127.0.0.1");
    set_option(&options.DataDirectory, data_dir.c_str());
    options.ORPort = or_port;
    options.DirPort = dir_port;
    options.SocksPort = 0;
    if (dir_port) set_option(&options.RecommendedVersions, "0.0.7");
  }

  // The authority "auth" (ORPort 9001, DirPort 9030) in the scratch
  // directory, with identity pooled_key(0) and onion key pooled_key(1).
  void become_authority() {
    configure_router("auth", tmpdir_, 9001, 9030);
    identity_key_install(crypto_pk_ref(pooled_key(0)));
    onion_key_install(crypto_pk_ref(pooled_key(1)));
  }

  std::string tmpdir_;
};

}  // namespace kiv::testing
