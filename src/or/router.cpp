/*
 * Loads or creates the node's identity key and onion keys under DataDirectory/keys and holds them
 * in one locked record, which CPU workers copy through onion_keys_snapshot. keys_init runs at
 * start-up and installs the keys in a fixed order before building the TLS context, the descriptor
 * and the fingerprint file. The descriptor is built lazily by descriptor_rebuild from the options
 * and the installed keys, and is kept both as a record handed to the router list and as signed
 * text mirrored in router.desc. Rotation writes the new onion keys to disk before swapping them in
 * memory, and router_free_all undoes all of this.
 */
#include "router.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "config.h"
#include "connection.h"
#include "crypto_pk.h"
#include "crypto_x25519.h"
#include "kivtls.h"
#include "log.h"
#include "platform.h"
#include "policies.h"
#include "routerlist.h"
#include "routerwrite.h"
#include "util.h"

namespace kiv {

// Appended after the configured ExitPolicy lines whenever those lines leave some address or port
// undecided.
const char DEFAULT_EXIT_POLICY[] =
    "reject 0.0.0.0/8,reject 169.254.0.0/16,reject 127.0.0.0/8,reject 192.168.0.0/16,"
    "reject 10.0.0.0/8,reject 172.16.0.0/12,accept *:20-22,accept *:53,accept *:79-81,"
    "accept *:110,accept *:143,accept *:443,accept *:873,accept *:993,accept *:995,"
    "accept *:1024-65535,reject *:*";

namespace {

// The node's keys, one record: its identity, its onion keys (RSA and
// X25519, current and previous) and when the current ones were installed.
// The CPU workers read the onion keys from their own threads, so every
// change to them and every snapshot holds the lock.
struct node_keys_t {
  crypto_pk_ptr identity;
  crypto_pk_ptr onion;
  crypto_pk_ptr previous_onion;
  crypto_x25519_ref onion_x25519;
  crypto_x25519_ref previous_onion_x25519;
  // Set by onion_key_install and onion_key_rotate; 0 until the first install and again after
  // router_free_all.
  time_t onion_installed_at = 0;
  std::mutex lock;
};
// A function-local static, so the record is constructed on its first use.
node_keys_t &keys() {
  static node_keys_t k;
  return k;
}

// The router's own descriptor: the record and its signed text; router.desc
// holds the text while `file_current` is set.
struct own_descriptor_t {
  std::unique_ptr<routerinfo_t> routerinfo;
  // NUL-terminated signed text; an empty first byte means no text has been signed for the current
  // record.
  char text[DESCRIPTOR_TEXT_LEN] = {};
  bool file_current = false;
};
own_descriptor_t &own() {
  static own_descriptor_t d;
  return d;
}

// Callers need DataDirectory to be set, because the path is built directly from it.
std::string data_path(const char *relative) {
  return std::string(options.DataDirectory) + "/" + relative;
}

// A new key of the protocol's size; null (logged) on failure.
crypto_pk_t *generate_key() {
  // Ownership goes to the caller through release(); on failure the unique pointer frees the key.
  crypto_pk_ptr key(crypto_pk_new());
  if (crypto_pk_generate(key.get()) < 0) {
    log_message(SEVERITY_ERR, "Error generating onion key");
    return nullptr;
  }
  return key.release();
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys

void identity_key_install(crypto_pk_t *key) { keys().identity.reset(key); }

// Precondition: keys_init, or identity_key_install, has already run.
crypto_pk_t *identity_key_current() {
  kiv_assert(keys().identity);
  return keys().identity.get();
}

bool identity_key_is_set() { return keys().identity != nullptr; }

// Takes ownership of key and leaves the previous onion key as it is; only onion_key_rotate moves
// the current key into previous.
void onion_key_install(crypto_pk_t *key) {
  std::lock_guard hold(keys().lock);
  keys().onion.reset(key);
  keys().onion_installed_at = std::time(nullptr);
}

crypto_pk_t *onion_key_current() {
  kiv_assert(keys().onion);
  return keys().onion.get();
}

crypto_pk_t *onion_key_previous() { return keys().previous_onion.get(); }

// Both RSA outputs are taken in one hold of the lock, so they always come from the same generation
// even if a rotation is under way. The X25519 outputs are optional and may be null.
void onion_keys_snapshot(crypto_pk_t **key, crypto_pk_t **last, crypto_x25519_ref *x25519,
                         crypto_x25519_ref *last_x25519) {
  kiv_assert(key && last);
  node_keys_t &k = keys();
  std::lock_guard hold(k.lock);
  *key = k.onion ? crypto_pk_ref(k.onion.get()) : nullptr;
  *last = k.previous_onion ? crypto_pk_ref(k.previous_onion.get()) : nullptr;
  if (x25519) *x25519 = k.onion_x25519;
  if (last_x25519) *last_x25519 = k.previous_onion_x25519;
}

void onion_x25519_key_install(crypto_x25519_ref key) {
  std::lock_guard hold(keys().lock);
  keys().onion_x25519 = std::move(key);
}

crypto_x25519_ref onion_x25519_key_current() { return keys().onion_x25519; }
crypto_x25519_ref onion_x25519_key_previous() { return keys().previous_onion_x25519; }

time_t onion_key_install_time() { return keys().onion_installed_at; }

// Disk is touched only after both new keys exist, so a failure to generate one leaves both files
// and the memory unchanged.
void onion_key_rotate() {
  // Only a router that has loaded its keys has anything to rotate.
  if (!keys().onion || !options.DataDirectory) {
    log_message(SEVERITY_WARN, "Couldn't rotate onion key.");
    return;
  }
  crypto_pk_ptr fresh(generate_key());
  auto fresh_x25519 = std::make_shared<crypto_x25519_t>();
  if (!fresh || crypto_x25519_generate(fresh_x25519.get()) < 0) {
    log_message(SEVERITY_WARN, "Couldn't rotate onion key.");
    return;
  }
  // The X25519 key is saved first: should the RSA key then fail, the node
  // keeps both old keys in memory, and a restart would publish whatever
  // pair is on disk.
  std::string x25519_path = data_path("keys/onion-x25519.key");
  std::string path = data_path("keys/onion.key");
  const char *failed = nullptr;
  // The writes are chained: if the X25519 write fails, the RSA file is not written, and failed
  // names the first path that could not be written.
  if (crypto_x25519_private_to_file(fresh_x25519.get(), x25519_path.c_str()) < 0)
    failed = x25519_path.c_str();
  else if (crypto_pk_private_to_file(fresh.get(), path.c_str()) < 0)
    failed = path.c_str();
  if (failed) {
    log_message(SEVERITY_ERR, "Couldn't write generated key to %s.", failed);
    log_message(SEVERITY_WARN, "Couldn't rotate onion key.");
    return;
  }
  // One hold of the lock for the whole swap, so that a worker never sees the
  // new keys paired with previous keys that are not the old current ones.
  node_keys_t &k = keys();
  std::lock_guard hold(k.lock);
  log_message(SEVERITY_INFO, "Rotating onion key");
  // The old previous keys are dropped here; only one generation back is kept.
  k.previous_onion = std::move(k.onion);
  k.onion = std::move(fresh);
  k.previous_onion_x25519 = std::move(k.onion_x25519);
  k.onion_x25519 = std::move(fresh_x25519);
  k.onion_installed_at = std::time(nullptr);
}

// The outcome depends on what is at path: nothing means a new key is generated, validated and
// saved; a regular file means it is loaded; any other status is an error. The caller owns the key
// that is returned.
crypto_pk_t *key_load_or_create(const char *path) {
  crypto_pk_ptr key(crypto_pk_new());
  switch (file_status(path)) {
    case FILE_STATUS_NONE: {
      log_message(SEVERITY_INFO, "No key found in %s; generating fresh key.", path);
      if (crypto_pk_generate(key.get()) < 0) {
        log_message(SEVERITY_ERR, "Error generating onion key");
        return nullptr;
      }
      // A generated key counts only when validate returns a positive value; zero or negative both
      // fail.
      if (crypto_pk_validate(key.get()) > 0) {
        log_message(SEVERITY_INFO, "Generated key seems valid");
      } else {
        log_message(SEVERITY_ERR, "Generated key seems invalid");
        return nullptr;
      }
      if (crypto_pk_private_to_file(key.get(), path) < 0) {
        log_message(SEVERITY_ERR, "Couldn't write generated key to %s.", path);
        return nullptr;
      }
      return key.release();
    }
    case FILE_STATUS_FILE:
      if (crypto_pk_load_private_file(key.get(), path) < 0) {
        log_message(SEVERITY_ERR, "Error loading private key.");
        return nullptr;
      }
      return key.release();
    default:
      log_message(SEVERITY_ERR, "Can't read key from %s", path);
      return nullptr;
  }
}

// Works like key_load_or_create but has no validation step, and returns a shared reference instead
// of an owned pointer.
crypto_x25519_ref x25519_key_load_or_create(const char *path) {
  auto key = std::make_shared<crypto_x25519_t>();
  switch (file_status(path)) {
    case FILE_STATUS_NONE:
      log_message(SEVERITY_INFO, "No key found in %s; generating fresh key.", path);
      if (crypto_x25519_generate(key.get()) < 0) {
        log_message(SEVERITY_ERR, "Error generating X25519 onion key");
        return nullptr;
      }
      if (crypto_x25519_private_to_file(key.get(), path) < 0) {
        log_message(SEVERITY_ERR, "Couldn't write generated key to %s.", path);
        return nullptr;
      }
      return key;
    case FILE_STATUS_FILE:
      if (crypto_x25519_load_private_file(key.get(), path) < 0) {
        log_message(SEVERITY_ERR, "Error loading private key.");
        return nullptr;
      }
      return key;
    default:
      log_message(SEVERITY_ERR, "Can't read key from %s", path);
      return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Start-up

namespace {

// DataDirectory and its keys directory, made (owner only) when missing.
int key_directories_make() {
  kiv_assert(options.DataDirectory);
  // The length is checked before anything is made on disk; the keys directory is made inside
  // DataDirectory, so DataDirectory comes first.
  if (std::strlen(options.DataDirectory) > DATA_DIRECTORY_MAX_LEN) {
    log_message(SEVERITY_ERR, "DataDirectory is too long.");
    return -1;
  }
  if (check_directory(options.DataDirectory, 1) < 0) return -1;
  std::string keydir = data_path("keys");
  return check_directory(keydir.c_str(), 1);
}

}  // namespace

// Loads or creates both keys, so on an empty directory this writes key files, but it installs
// nothing in the node's record. The line has no trailing newline, unlike the fingerprint file.
int router_fingerprint_line(std::string *line_out) {
  if (!options.ORPort || !options.Nickname || !options.DataDirectory) {
    log_message(SEVERITY_ERR,
                "Only a router has a fingerprint: set ORPort, Nickname and DataDirectory.");
    return -1;
  }
  if (key_directories_make() < 0) return -1;
  crypto_pk_ptr identity(key_load_or_create(data_path("keys/identity.key").c_str()));
  if (!identity) return -1;
  crypto_pk_ptr onion(key_load_or_create(data_path("keys/onion.key").c_str()));
  if (!onion) return -1;
  char fp[FINGERPRINT_LEN + 1];
  if (crypto_pk_fingerprint(identity.get(), fp) < 0) {
    log_message(SEVERITY_ERR, "Error computing fingerprint");
    return -1;
  }
  *line_out = std::string(options.Nickname) + " " + fp;
  return 0;
}

// Without ORPort the context has no identity key. With ORPort it uses the installed identity key,
// so keys_init installs that key first.
int link_tls_context_renew(int modern) {
  if (!options.ORPort) return kiv_tls_context_create(nullptr, 0, nullptr, 0, modern);
  return kiv_tls_context_create(keys().identity.get(), 1, options.Nickname,
                                KIV_TLS_LINK_KEY_LIFETIME, modern);
}

// The order matters: the descriptor needs the identity and onion keys installed, and the
// fingerprint file is written last. A failure partway returns -1 and leaves the keys already
// installed in place.
int keys_init() {
  if (!options.ORPort) {
    // A directory server answers with descriptors it admitted, starting with
    // its own, so it must be a router.
    if (options.DirPort) {
      log_message(SEVERITY_ERR,
                  "DirPort is set but ORPort is not: a directory server must also be a router. "
                  "Set ORPort, Nickname and DataDirectory, or remove DirPort.");
      return -1;
    }
    if (link_tls_context_renew(options.ModernCrypto) < 0) {
      log_message(SEVERITY_ERR, "Error creating TLS context for OP.");
      return -1;
    }
    return 0;
  }

  if (key_directories_make() < 0) return -1;

  std::string path = data_path("keys/identity.key");
  log_message(SEVERITY_INFO, "Reading/making identity key %s...", path.c_str());
  crypto_pk_t *key = key_load_or_create(path.c_str());
  if (!key) return -1;
  identity_key_install(key);

  path = data_path("keys/onion.key");
  log_message(SEVERITY_INFO, "Reading/making onion key %s...", path.c_str());
  key = key_load_or_create(path.c_str());
  if (!key) return -1;
  onion_key_install(key);

  path = data_path("keys/onion-x25519.key");
  log_message(SEVERITY_INFO, "Reading/making X25519 onion key %s...", path.c_str());
  crypto_x25519_ref x25519 = x25519_key_load_or_create(path.c_str());
  if (!x25519) return -1;
  onion_x25519_key_install(std::move(x25519));

  if (link_tls_context_renew(options.ModernCrypto) < 0) {
    log_message(SEVERITY_ERR, "Error initializing TLS context");
    return -1;
  }

  // (Building the descriptor writes router.desc.)
  if (!my_descriptor() || !own().file_current) {
    log_message(SEVERITY_ERR, "Error initializing descriptor.");
    return -1;
  }

  path = data_path("fingerprint");
  log_message(SEVERITY_INFO, "Dumping fingerprint to %s...", path.c_str());
  // Assumes Nickname is set whenever ORPort is set.
  kiv_assert(std::strlen(options.Nickname) <= MAX_NICKNAME_LEN);
  char fp[FINGERPRINT_LEN + 1];
  if (crypto_pk_fingerprint(keys().identity.get(), fp) < 0) {
    log_message(SEVERITY_ERR, "Error computing fingerprint");
    return -1;
  }
  std::string line = std::string(options.Nickname) + " " + fp + "\n";
  if (write_file(path.c_str(), line.c_str()) < 0) return -1;

  return 0;
}

// Gives other modules the same DataDirectory-relative paths used here.
std::string router_data_path(const char *relative) { return data_path(relative); }

// ---------------------------------------------------------------------------
// Descriptor

int descriptor_rebuild() {
  uint32_t addr_n = 0;
  if (!options.Address || !parse_ipv4(options.Address, &addr_n)) {
    log_message(SEVERITY_ERR, "options.Address didn't hold an IP.");
    return -1;
  }
  auto ri = std::make_unique<routerinfo_t>();
  ri->address = options.Address;
  ri->nickname = options.Nickname ? options.Nickname : "";
  ri->addr = ntohl(addr_n);
  ri->or_port = static_cast<uint16_t>(options.ORPort);
  ri->socks_port = static_cast<uint16_t>(options.SocksPort);
  ri->dir_port = static_cast<uint16_t>(options.DirPort);
  ri->published = std::time(nullptr);
  // onion_key_current and identity_key_current assert that the keys are installed, so this runs
  // only after keys_init has loaded them.
  ri->onion_pkey = crypto_pk_ref(onion_key_current());
  // The X25519 key is published only while ModernCrypto is on: with it off
  // the descriptor is exactly a 0.0.7 one.
  const crypto_x25519_ref x25519 = onion_x25519_key_current();
  if (options.ModernCrypto && x25519) {
    ri->has_onion_x25519 = true;
    std::memcpy(ri->onion_x25519, x25519->public_key, sizeof ri->onion_x25519);
  }
  ri->identity_pkey = crypto_pk_ref(identity_key_current());
  char platform[PLATFORM_TEXT_LEN];
  descriptor_platform_text(platform, sizeof(platform));
  ri->platform = platform;
  ri->bandwidthrate = static_cast<uint32_t>(options.BandwidthRate);
  ri->bandwidthburst = static_cast<uint32_t>(options.BandwidthBurst);
  exit_policy_from_config(ri.get());

  // The new record replaces the old one, and the router list is pointed at it before signing. If
  // signing fails, the record stays with empty text, so my_descriptor tries again on its next
  // call.
  own().routerinfo = std::move(ri);
  routerlist_set_self(own().routerinfo.get());
  if (descriptor_write(own().text, sizeof(own().text), own().routerinfo.get(),
                       keys().identity.get()) < 0) {
    log_message(SEVERITY_WARN, "Couldn't dump router to string.");
    own().text[0] = '\0';
    return -1;
  }
  // Set only on the record, after the text has been signed.
  if (own().routerinfo->dir_port) own().routerinfo->trusted_directory = 1;
  // router.desc always holds the descriptor last built (and published):
  // at start-up, and after a reload, a key rotation or a new address. The
  // file is replaced whole (written beside it, then renamed). A failure to
  // write it does not keep the descriptor from being published. (Tools
  // that build descriptors without a data directory write none.)
  own().file_current = false;
  // Without a data directory the build still succeeds, with file_current left false.
  if (!options.DataDirectory) return 0;
  const std::string path = data_path("router.desc");
  log_message(SEVERITY_INFO, "Dumping descriptor to %s...", path.c_str());
  own().file_current = write_file(path.c_str(), own().text) == 0;
  if (!own().file_current)
    log_message(SEVERITY_WARN, "Couldn't write the new descriptor to %s; it is out of date.",
                path.c_str());
  return 0;
}

// Returns null when the node is not a router; otherwise the record is built on first use.
routerinfo_t *my_routerinfo() {
  if (!options.ORPort) return nullptr;
  if (!own().routerinfo && descriptor_rebuild() < 0) return nullptr;
  return own().routerinfo.get();
}

// Never builds; null unless both the record and its signed text exist.
const char *my_descriptor_if_built() {
  return own().routerinfo && own().text[0] ? own().text : nullptr;
}

const char *my_descriptor() {
  // A rebuild whose signing failed leaves a routerinfo but no text.
  if ((!own().routerinfo || !own().text[0]) && descriptor_rebuild() < 0) return nullptr;
  log_message(SEVERITY_DEBUG, "my desc is '%s'", own().text);
  return own().text;
}

void descriptor_platform_text(char *buf, size_t size) {
  // With size 0 nothing is written; otherwise the text is cut to fit in size bytes.
  if (!size) return;
  std::snprintf(buf, size, "Kiv %s on %s", KIV_VERSION, platform_string());
}

void exit_policy_from_config(routerinfo_t *router) {
  exit_policy_t policy;
  exit_policy_parse_lines(options.ExitPolicy, &policy);
  if (!exit_policy_decides_everything(policy.get())) {
    // The strings outlive the parse, and data() supplies the non-const char pointers that
    // option_line_t takes.
    std::string key = "ExitPolicy", value = DEFAULT_EXIT_POLICY;
    option_line_t defaults;
    defaults.key = key.data();
    defaults.value = value.data();
    exit_policy_parse_lines(&defaults, &policy);
  }
  router->exit_policy = std::move(policy);
}

// ---------------------------------------------------------------------------
// Questions from other modules

int router_is_self(const routerinfo_t *router) {
  kiv_assert(router);
  // Names are compared without regard to case, and with no Nickname configured nothing is self.
  return options.Nickname && strcasecmp(options.Nickname, router->nickname.c_str()) == 0;
}

int my_exit_policy_check(const connection_t *conn) {
  // Precondition: the descriptor has been built and conn has an address.
  kiv_assert(own().routerinfo);
  kiv_assert(conn->addr);
  return exit_policy_check(conn->addr, conn->port, own().routerinfo->exit_policy.get());
}

void router_free_all() {
  // The router list lets go of the record before the record is freed, so it never points at a
  // freed descriptor.
  routerlist_set_self(nullptr);
  own().routerinfo.reset();
  own().text[0] = '\0';
  own().file_current = false;
  node_keys_t &k = keys();
  std::lock_guard hold(k.lock);
  k.identity.reset();
  k.onion.reset();
  k.previous_onion.reset();
  k.onion_x25519.reset();
  k.previous_onion_x25519.reset();
  k.onion_installed_at = 0;
}

}  // namespace kiv
