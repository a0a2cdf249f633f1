// kiv_demo_net: (re)generates the demo-only loopback network that a client
// with no configuration joins: the keys, configuration and fingerprint of
// each node under tools/demo-net/<nickname>/, the authority's
// approved-routers file, the router file tools/demo-net/dirservers, and the
// built-in directory-server text src/or/builtin_dirservers.inc.
//
//   kiv_demo_net <source-dir>             re-sign with the existing keys
//   kiv_demo_net <source-dir> --new-keys  replace every key first
//
// The keys it writes are published in the source tree: they identify a toy
// network on 127.0.0.1 and must never be used for a real node.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "crypto.h"
#include "crypto_pk.h"
#include "log.h"
#include "platform.h"
#include "router.h"
#include "util.h"

namespace kiv {
namespace {

struct demo_node_t {
  const char *nickname;
  int or_port;
  int dir_port;
  const char *role;
};

// Fixed loopback ports, so that the built-in text and `make demo` agree.
constexpr demo_node_t DEMO_NODES[] = {
    {"kivauth", 7101, 7130, "directory authority and relay"},
    {"kivrelay1", 7102, 0, "relay"},
    {"kivrelay2", 7103, 0, "relay"},
};
constexpr const char DEMO_ADDRESS[] = "127.0.0.1";
// Exits of the demo network reach services on this machine only.
constexpr const char DEMO_EXIT_POLICY[] = "accept 127.0.0.1:*,reject *:*";
constexpr const char DEMO_WARNING[] =
    "DEMO ONLY: these keys are published in the Kiv source tree. They identify\n"
    "a toy network on 127.0.0.1 and must never be used for a real node.\n";

std::string comment_block(const char *text) {
  std::string out;
  for (const char *p = text; *p;) {
    const char *nl = std::strchr(p, '\n');
    size_t n = nl ? static_cast<size_t>(nl - p) : std::strlen(p);
    out += "# ";
    out.append(p, n);
    out += "\n";
    p += n + (nl ? 1 : 0);
  }
  return out;
}

bool write_text(const std::string &path, const std::string &text) {
  if (write_file(path.c_str(), text.c_str()) < 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

void set_string(option_string_t *field, const char *value) { *field = value; }

// Builds and signs one node's descriptor from its keys; appends the node's
// approved-routers line to *approved and its descriptor to *descriptors.
bool generate_node(const std::string &root, const demo_node_t &node, bool new_keys,
                   std::string *approved, std::string *descriptors) {
  std::string net = root + "/tools/demo-net";
  std::string dir = net + "/" + node.nickname;
  std::string keydir = dir + "/keys";
  if (check_directory(net.c_str(), 1) < 0 || check_directory(dir.c_str(), 1) < 0 ||
      check_directory(keydir.c_str(), 1) < 0)
    return false;
  std::string identity_path = keydir + "/identity.key";
  std::string onion_path = keydir + "/onion.key";
  if (new_keys) {
    ::unlink(identity_path.c_str());
    ::unlink(onion_path.c_str());
  }
  crypto_pk_t *identity = key_load_or_create(identity_path.c_str());
  crypto_pk_t *onion = key_load_or_create(onion_path.c_str());
  if (!identity || !onion) {
    crypto_pk_free(identity);
    crypto_pk_free(onion);
    return false;
  }

  options_release(&options);
  options_reset(&options);
  set_string(&options.Nickname, node.nickname);
  set_string(&options.Address, DEMO_ADDRESS);
  options.ORPort = node.or_port;
  options.DirPort = node.dir_port;
  options.SocksPort = 0;
  auto *policy = new option_line_t;
  policy->key = mem_strdup("ExitPolicy");
  policy->value = mem_strdup(DEMO_EXIT_POLICY);
  options.ExitPolicy = policy;

  router_free_all();
  identity_key_install(identity);
  onion_key_install(onion);
  if (descriptor_rebuild() < 0) return false;
  const char *desc = my_descriptor();
  if (!desc) return false;
  *descriptors += desc;

  char fp[FINGERPRINT_LEN + 1];
  if (crypto_pk_fingerprint(identity, fp) < 0) return false;
  std::string fpline = std::string(node.nickname) + " " + fp + "\n";
  *approved += fpline;
  if (!write_text(dir + "/fingerprint", fpline)) return false;

  std::string rc = comment_block(DEMO_WARNING);
  rc += "#\n# ";
  rc += node.nickname;
  rc += ": ";
  rc += node.role;
  rc += " of the demo network. Start it with\n";
  rc += "#   kiv -f kivrc DataDirectory <copy of this directory>\n";
  rc += "# so that the keys here stay as they are (the onion key is rotated in place).\n";
  rc += "Nickname " + std::string(node.nickname) + "\n";
  rc += "Address " + std::string(DEMO_ADDRESS) + "\n";
  rc += "ORPort " + std::to_string(node.or_port) + "\n";
  rc += "ORBindAddress " + std::string(DEMO_ADDRESS) + "\n";
  if (node.dir_port) {
    rc += "DirPort " + std::to_string(node.dir_port) + "\n";
    rc += "DirBindAddress " + std::string(DEMO_ADDRESS) + "\n";
    rc += "RecommendedVersions " + std::string(KIV_VERSION) + "\n";
  }
  rc += "ExitPolicy " + std::string(DEMO_EXIT_POLICY) + "\n";
  return write_text(dir + "/kivrc", rc);
}

int run(int argc, char **argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--new-keys") != 0)) {
    std::fprintf(stderr, "usage: %s <source-dir> [--new-keys]\n", argv[0]);
    return 2;
  }
  log_add_stream(SEVERITY_NOTICE, SEVERITY_ERR, "<stderr>", stderr);
  crypto_startup();
  std::string root = argv[1];
  bool new_keys = argc == 3;

  std::string approved = comment_block(DEMO_WARNING);
  approved += "# The routers the demo authority kivauth admits.\n";
  // Each descriptor ends with an empty line, which separates it from the next.
  std::string descriptors;
  for (const demo_node_t &node : DEMO_NODES) {
    if (!generate_node(root, node, new_keys, &approved, &descriptors)) {
      std::fprintf(stderr, "failed to generate %s\n", node.nickname);
      return 1;
    }
  }
  if (!write_text(root + "/tools/demo-net/kivauth/approved-routers", approved)) return 1;
  if (!write_text(root + "/tools/demo-net/dirservers", descriptors)) return 1;

  std::string inc =
      "// Generated by tools/demo_net_gen.cpp (kiv_demo_net); do not edit.\n"
      "// The built-in directory servers: the demo-only network on 127.0.0.1 whose\n"
      "// keys live in tools/demo-net/. A node started without a configuration\n"
      "// joins it.\n"
      "const char builtin_dirservers_text[] = R\"KIVDIRSERVERS(";
  inc += descriptors;
  inc += ")KIVDIRSERVERS\";\n";
  if (!write_text(root + "/src/or/builtin_dirservers.inc", inc)) return 1;
  router_free_all();
  options_release(&options);
  std::printf("demo network written under %s/tools/demo-net\n", root.c_str());
  return 0;
}

}  // namespace
}  // namespace kiv

int main(int argc, char **argv) { return kiv::run(argc, argv); }
