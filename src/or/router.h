// This node's own identity: the identity and onion keys kept in the data
// directory, the TLS context built from them, the signed descriptor that
// announces them, and the onion-key rotation that keeps the previous key for
// onion skins still in flight. Also answers whether a router is this node and
// whether this node's exit policy allows a connection.
//
// Everything here runs on the main thread except onion_keys_snapshot, which
// CPU workers call; the onion-key fields are guarded by onion_key_lock.
//
// A router has two onion keys of each generation: the RSA key of the 0.0.7
// handshake (keys/onion.key) and an X25519 key (keys/onion-x25519.key, a
// PKCS#8 PEM file). Both are rotated together and the previous pair is kept
// for skins made from older descriptors.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#include "crypto_pk.h"
#include "crypto_x25519.h"
#include "routerinfo.h"

namespace kiv {

struct crypto_pk_t;
struct connection_t;

// The signed descriptor is written into a buffer of this size.
constexpr size_t DESCRIPTOR_TEXT_LEN = 8192;
// Longest DataDirectory a router accepts (its paths then fit the file layer).
constexpr size_t DATA_DIRECTORY_MAX_LEN = 384;
// The onion key is replaced this often, in seconds.
constexpr time_t ONION_KEY_ROTATION_PERIOD = 7200;
// Size of the platform text of the descriptor.
constexpr size_t PLATFORM_TEXT_LEN = 256;

// Appended to every router's configured exit policy unless that already
// decides every address and port.
extern const char DEFAULT_EXIT_POLICY[];

// ---------------------------------------------------------------------------
// Keys

// Installs key (taking over the caller's reference) as the identity key.
void identity_key_install(crypto_pk_t *key);
// The identity key; asking before one is installed is an internal error.
crypto_pk_t *identity_key_current();
// Whether an identity key is installed.
[[nodiscard]] bool identity_key_is_set();

// Installs key (taking over the caller's reference) as the current onion
// key, under onion_key_lock, and records the installation time. The key it
// replaces is dropped; the previous key is left as it is.
void onion_key_install(crypto_pk_t *key);
// The current onion key (asking before one is set is an internal error) and
// the previous one (null when none). Main thread only; no locking.
crypto_pk_t *onion_key_current();
crypto_pk_t *onion_key_previous();
// Under onion_key_lock, new references to the current key and to the
// previous one (null when none); with x25519 and last_x25519 given, the
// X25519 keys of the same generations too. key and last are required. Any
// thread.
void onion_keys_snapshot(crypto_pk_t **key, crypto_pk_t **last, crypto_x25519_ref *x25519 = nullptr,
                         crypto_x25519_ref *last_x25519 = nullptr);
// Installs key as the current X25519 onion key, under onion_key_lock; the
// previous one is left as it is.
void onion_x25519_key_install(crypto_x25519_ref key);
// The current X25519 onion key (null before keys_init) and the previous one
// (null when none). Main thread only.
crypto_x25519_ref onion_x25519_key_current();
crypto_x25519_ref onion_x25519_key_previous();
// When the current onion key was installed.
[[nodiscard]] time_t onion_key_install_time();
// Generates a new pair of onion keys (RSA and X25519), saves them to
// DataDirectory/keys/onion.key and onion-x25519.key and makes them current,
// keeping the current pair as the previous one. On failure the keys stay
// as they were in memory and a warning is logged.
void onion_key_rotate();

// A private key read from path, or a new 1024-bit key generated and saved
// there (mode 0600) when the file does not exist. Null on failure (logged).
// The caller owns the returned reference.
crypto_pk_t *key_load_or_create(const char *path);
// The same for an X25519 key pair.
crypto_x25519_ref x25519_key_load_or_create(const char *path);

// A new TLS context for the links made from now on: a router's with a
// fresh link key and certificate signed by its identity key, a client's
// without certificates; TLS 1.3 offered unless `modern` (the ModernCrypto
// option in force for new links) is 0. Links already made keep theirs.
// Returns 0, or -1 (logged; the previous context stays).
[[nodiscard]] int link_tls_context_renew(int modern);

// ---------------------------------------------------------------------------
// Start-up

// Loads or creates this node's keys and TLS context. A router also builds
// and signs its descriptor, approves and admits it, writes router.desc and
// fingerprint to its data directory, and a directory server loads its
// approved-routers file and cached directory. Returns 0 or -1 (logged).
[[nodiscard]] int keys_init();
// The "nickname FINGERPRINT" line an authority's approved-routers file
// takes for this router, making its keys first when they are missing (as
// keys_init would). 0, or -1 (logged) when the node is not a router or a
// key cannot be had.
[[nodiscard]] int router_fingerprint_line(std::string *line_out);

// ---------------------------------------------------------------------------
// Descriptor

// Builds a new routerinfo for this node from the options, signs its
// descriptor and writes it to router.desc in DataDirectory (a failed write
// is logged and leaves the descriptor standing). 0 or -1 (logged).
[[nodiscard]] int descriptor_rebuild();
// Null unless this node is a router; otherwise its routerinfo, built first
// when there is none (null if that fails). Owned here.
routerinfo_t *my_routerinfo();
// This node's signed descriptor, built first when there is none (null if
// that fails). Owned here; valid until the next rebuild.
const char *my_descriptor();
// The path of a file in DataDirectory.
std::string router_data_path(const char *relative);
// The descriptor last built, without building one; null when there is none.
const char *my_descriptor_if_built();
// Writes "Kiv <version> on <platform>" into buf, truncated to size - 1
// characters and always NUL-terminated.
void descriptor_platform_text(char *buf, size_t size);
// Sets router's exit policy: the configured ExitPolicy entries, followed by
// DEFAULT_EXIT_POLICY unless one of them already covers every address and
// port.
void exit_policy_from_config(routerinfo_t *router);

// ---------------------------------------------------------------------------
// Questions from other modules

// 1 when the Nickname option is set and equals router's nickname, ignoring
// case; else 0.
[[nodiscard]] int router_is_self(const routerinfo_t *router);
// This node's exit policy applied to the connection's address and port: 0
// accepted, -1 rejected, 1 maybe (see exit_policy_check).
[[nodiscard]] int my_exit_policy_check(const connection_t *conn);

// Drops the keys, the descriptor and the lock (process exit and tests).
void router_free_all();

}  // namespace kiv
