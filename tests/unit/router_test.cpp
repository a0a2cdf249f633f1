// This node's identity: keys in the data directory, the descriptor and
// fingerprint files, onion-key rotation, the exit policy from the
// configuration, and the built-in demo directory servers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "connection.h"
#include "cpuworker.h"
#include "kivtls.h"
#include "log_capture.h"
#include "main.h"
#include "node_fixture.h"
#include "onion.h"

namespace kiv {
namespace {

using testing::add_exit_policy_line;
using testing::fingerprint_of;
using testing::pooled_key;
using testing::read_text;
using testing::set_option;
using testing::write_text;

int mode_of(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) < 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

class RouterTest : public testing::NodeTest {
 protected:
  std::string data() const { return tmpdir_ + "/data"; }
  // A router's start-up: its keys and descriptor, then what the authority
  // store makes of them.
  static int start_keys() {
    const int r = keys_init();
    return r < 0 ? r : dirserv_init();
  }
};

TEST_F(RouterTest, FirstStartCreatesPrivateKeysAndRestartKeepsIdentity) {
  configure_router("relay", data());
  ASSERT_EQ(start_keys(), 0);
  EXPECT_EQ(mode_of(data()), 0700);
  EXPECT_EQ(mode_of(data() + "/keys"), 0700);
  EXPECT_EQ(mode_of(data() + "/keys/identity.key"), 0600);
  EXPECT_EQ(mode_of(data() + "/keys/onion.key"), 0600);

  std::string fp = fingerprint_of(identity_key_current());
  EXPECT_EQ(read_text(data() + "/fingerprint"), "relay " + fp + "\n");
  std::string desc = read_text(data() + "/router.desc");
  std::unique_ptr<routerinfo_t> ri(descriptor_parse(desc.c_str(), nullptr));
  ASSERT_NE(ri, nullptr) << desc;
  EXPECT_EQ(ri->nickname, "relay");
  EXPECT_EQ(ri->addr, 0u) << "read back from text, not yet resolved";
  EXPECT_EQ(ri->or_port, 9001);
  EXPECT_EQ(crypto_pk_compare(ri->identity_pkey, identity_key_current()), 0);
  EXPECT_EQ(crypto_pk_compare(ri->onion_pkey, onion_key_current()), 0);
  EXPECT_EQ(ri->platform.rfind("Kiv 0.0.7 on ", 0), 0u);
  // Every router admits its own descriptor at start-up.
  ASSERT_EQ(stored_descriptors_count(), 1);
  EXPECT_EQ(stored_descriptor_get(0)->nickname, "relay");

  crypto_pk_ptr onion(crypto_pk_ref(onion_key_current()));
  reset_node();
  configure_router("relay", data());
  ASSERT_EQ(start_keys(), 0);
  EXPECT_EQ(fingerprint_of(identity_key_current()), fp);
  EXPECT_EQ(crypto_pk_compare(onion_key_current(), onion.get()), 0);
  EXPECT_EQ(read_text(data() + "/fingerprint"), "relay " + fp + "\n");
}

TEST_F(RouterTest, KeyPathThatIsADirectoryStopsStartUp) {
  configure_router("relay", data());
  ASSERT_EQ(::mkdir(data().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((data() + "/keys").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((data() + "/keys/identity.key").c_str(), 0700), 0);
  LogCapture log;
  EXPECT_EQ(start_keys(), -1);
  EXPECT_TRUE(log.contains("Can't read key from " + data() + "/keys/identity.key"));
}

TEST_F(RouterTest, DataDirectoryLengthLimit) {
  // Build paths of exactly 384 and 385 characters under the scratch dir.
  std::string base = tmpdir_ + "/";
  std::string path = base;
  while (path.size() + 101 < DATA_DIRECTORY_MAX_LEN) path += std::string(100, 'd') + "/";
  std::string ok = path + std::string(DATA_DIRECTORY_MAX_LEN - path.size(), 'e');
  ASSERT_EQ(ok.size(), 384u);
  ASSERT_EQ(::system(("mkdir -p '" + ok + "'").c_str()), 0);

  configure_router("relay", ok);
  EXPECT_EQ(start_keys(), 0);

  reset_node();
  configure_router("relay", ok + "f");
  LogCapture log;
  EXPECT_EQ(start_keys(), -1);
  EXPECT_TRUE(log.contains("DataDirectory is too long."));
}

TEST_F(RouterTest, DirPortWithoutORPortIsRefused) {
  options.DirPort = 9030;
  options.SocksPort = 9050;
  LogCapture log;
  EXPECT_EQ(start_keys(), -1);
  EXPECT_TRUE(log.contains("DirPort is set but ORPort is not"));
}

TEST_F(RouterTest, ClientNeedsNoDataDirectory) {
  options.SocksPort = 9050;
  EXPECT_EQ(start_keys(), 0);
  EXPECT_FALSE(identity_key_is_set());
  EXPECT_EQ(my_routerinfo(), nullptr);
}

TEST_F(RouterTest, RotationKeepsExactlyThePreviousKey) {
  configure_router("relay", data());
  ASSERT_EQ(start_keys(), 0);
  crypto_pk_ptr start(crypto_pk_ref(onion_key_current()));
  EXPECT_EQ(onion_key_previous(), nullptr);

  // The main loop rebuilds the descriptor after every rotation.
  onion_key_rotate();
  ASSERT_EQ(descriptor_rebuild(), 0);
  crypto_pk_t *first = onion_key_current();
  EXPECT_NE(crypto_pk_compare(first, start.get()), 0);
  EXPECT_EQ(onion_key_previous(), start.get());
  crypto_pk_ptr first_ref(crypto_pk_ref(first));

  onion_key_rotate();
  ASSERT_EQ(descriptor_rebuild(), 0);
  EXPECT_EQ(onion_key_previous(), first);
  EXPECT_EQ(start->refs.load(), 1) << "the start-up key is gone from memory";
  EXPECT_GE(onion_key_install_time(), std::time(nullptr) - 5);

  // Workers take references to both keys.
  crypto_pk_t *key = nullptr, *last = nullptr;
  onion_keys_snapshot(&key, &last);
  EXPECT_EQ(key, onion_key_current());
  EXPECT_EQ(last, first);
  EXPECT_EQ(first->refs.load(), 3) << "previous key, our reference and the snapshot";
  crypto_pk_free(key);
  crypto_pk_free(last);

  // The current key is saved; the previous one never is.
  crypto_pk_ptr saved(crypto_pk_new());
  ASSERT_EQ(crypto_pk_load_private_file(saved.get(), (data() + "/keys/onion.key").c_str()), 0);
  EXPECT_EQ(crypto_pk_compare(saved.get(), onion_key_current()), 0);
  EXPECT_EQ(mode_of(data() + "/keys/onion.key"), 0600);
}

// router.desc tells what the node publishes: every rebuild (start-up, a
// reload with a new exit policy, an onion-key rotation) replaces it whole.
TEST_F(RouterTest, RouterDescFollowsEveryRebuild) {
  configure_router("relay", data());
  add_exit_policy_line("accept 127.0.0.1:80");
  ASSERT_EQ(start_keys(), 0);
  const std::string path = data() + "/router.desc";
  EXPECT_EQ(read_text(path), my_descriptor());
  EXPECT_NE(read_text(path).find("\naccept 127.0.0.1:80\n"), std::string::npos);

  add_exit_policy_line("accept 127.0.0.1:443");  // as a reload puts it
  ASSERT_EQ(descriptor_rebuild(), 0);
  EXPECT_EQ(read_text(path), my_descriptor());
  EXPECT_NE(read_text(path).find("\naccept 127.0.0.1:443\n"), std::string::npos);

  const std::string before = read_text(path);
  onion_key_rotate();
  ASSERT_EQ(descriptor_rebuild(), 0);
  EXPECT_EQ(read_text(path), my_descriptor());
  EXPECT_NE(read_text(path), before);  // the new onion key
  EXPECT_EQ(mode_of(path), 0600);

  // A file that cannot be written is said, and the descriptor still stands.
  ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
  LogCapture log;
  ASSERT_EQ(descriptor_rebuild(), 0);
  EXPECT_TRUE(log.contains("Couldn't write the new descriptor to " + path + "; it is out of date."));
  EXPECT_NE(my_descriptor(), nullptr);
  ASSERT_EQ(::rmdir((path + ".tmp").c_str()), 0);
}

// The X25519 onion key: kept in keys/onion-x25519.key (PKCS#8 PEM, owner
// only), published while ModernCrypto is on, and rotated with the RSA onion
// key on the main loop's clock, the previous one still answered.
TEST_F(RouterTest, X25519OnionKeyIsKeptPublishedAndRotated) {
  configure_router("relay", data());
  ASSERT_EQ(options.ModernCrypto, 1) << "the default";
  ASSERT_EQ(start_keys(), 0);
  const std::string key_path = data() + "/keys/onion-x25519.key";
  EXPECT_EQ(mode_of(key_path), 0600);
  EXPECT_EQ(read_text(key_path).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  crypto_x25519_ref start = onion_x25519_key_current();
  ASSERT_TRUE(start);
  crypto_x25519_t saved;
  ASSERT_EQ(crypto_x25519_load_private_file(&saved, key_path.c_str()), 0);
  EXPECT_EQ(0, std::memcmp(saved.public_key, start->public_key, X25519_KEY_LEN));

  // What a client holds: the descriptor as published now.
  std::unique_ptr<routerinfo_t> old_desc(descriptor_parse(my_descriptor(), nullptr));
  ASSERT_TRUE(old_desc && old_desc->has_onion_x25519);
  EXPECT_EQ(0, std::memcmp(old_desc->onion_x25519, start->public_key, X25519_KEY_LEN));

  // The same key after a restart.
  reset_node();
  configure_router("relay", data());
  ASSERT_EQ(start_keys(), 0);
  ASSERT_EQ(0,
            std::memcmp(onion_x25519_key_current()->public_key, start->public_key, X25519_KEY_LEN));

  // Two hours later the main loop rotates both onion keys.
  periodic_schedule().next_directory_fetch = std::time(nullptr) + 10 * ONION_KEY_ROTATION_PERIOD;  // no directory work
  const time_t rotate_at = onion_key_install_time() + ONION_KEY_ROTATION_PERIOD + 1;
  run_periodic_events(rotate_at - 2);
  EXPECT_EQ(onion_x25519_key_previous(), nullptr) << "not yet";
  run_periodic_events(rotate_at);
  ASSERT_TRUE(onion_x25519_key_previous());
  EXPECT_EQ(
      0, std::memcmp(onion_x25519_key_previous()->public_key, start->public_key, X25519_KEY_LEN));
  EXPECT_NE(0,
            std::memcmp(onion_x25519_key_current()->public_key, start->public_key, X25519_KEY_LEN));
  std::unique_ptr<routerinfo_t> new_desc(descriptor_parse(my_descriptor(), nullptr));
  ASSERT_TRUE(new_desc && new_desc->has_onion_x25519);
  EXPECT_EQ(0, std::memcmp(new_desc->onion_x25519, onion_x25519_key_current()->public_key,
                           X25519_KEY_LEN));

  // A client still holding the old descriptor builds with the previous key
  // id, and a worker spawned now answers it; so it does one from the new.
  auto answers = [](const routerinfo_t &desc) {
    uint8_t identity[DIGEST_LEN], skin[ONIONSKIN_REQUEST_LEN], answer[ONIONSKIN_ANSWER_LEN];
    uint8_t keys[CPATH_KEY_MATERIAL_LEN], key_hash[DIGEST_LEN], id[ONION_X25519_KEY_ID_LEN];
    crypto_noise_handshake_ptr client;
    EXPECT_EQ(0, crypto_pk_key_digest(desc.identity_pkey, identity));
    EXPECT_EQ(0, onion_x25519_skin_create(identity, desc.onion_x25519, &client, skin));
    EXPECT_EQ(0, onion_x25519_key_id(desc.onion_x25519, id));
    EXPECT_EQ(0, std::memcmp(skin + ONION_X25519_MAGIC_LEN, id, sizeof id));
    onion_prepared_t prepared;
    LogCapture quiet;
    return onion_skin_answer(skin, cpuworker_keys_now(), &prepared, answer, keys, key_hash) == 0 &&
           onion_x25519_client_handshake(client.get(), answer, keys, key_hash) == 0;
  };
  EXPECT_TRUE(answers(*old_desc));
  EXPECT_TRUE(answers(*new_desc));
  // After the next rotation the start-up key is gone.
  run_periodic_events(onion_key_install_time() + ONION_KEY_ROTATION_PERIOD + 1);
  EXPECT_FALSE(answers(*old_desc));
  EXPECT_TRUE(answers(*new_desc));

  // ModernCrypto 0: the descriptor is a 0.0.7 one again; the key is kept.
  options.ModernCrypto = 0;
  ASSERT_EQ(descriptor_rebuild(), 0);
  EXPECT_EQ(std::string(my_descriptor()).find("x25519"), std::string::npos);
  EXPECT_TRUE(onion_x25519_key_current());
  cpuworkers_free_all();
}

TEST_F(RouterTest, FailedRotationKeepsTheKeys) {
  configure_router("relay", data());
  ASSERT_EQ(start_keys(), 0);
  crypto_pk_t *current = onion_key_current();
  ASSERT_EQ(::system(("rm -rf '" + data() + "/keys'").c_str()), 0);
  LogCapture log;
  onion_key_rotate();
  EXPECT_TRUE(log.contains("Couldn't rotate onion key."));
  EXPECT_EQ(onion_key_current(), current);
  EXPECT_EQ(onion_key_previous(), nullptr);
}

TEST_F(RouterTest, ExitPolicyFromConfiguration) {
  std::string defaults = DEFAULT_EXIT_POLICY;
  struct {
    std::vector<const char *> lines;
    int entries;
    const char *first;
  } cases[] = {
      {{}, 17, "reject 0.0.0.0/8"},
      {{"accept *:80"}, 18, "accept *:80"},
      {{"reject *:*"}, 1, "reject *:*"},
      {{"accept *:1-65535"}, 1, "accept *:1-65535"},
      {{"accept 18.0.0.0/8:*", "reject *:*"}, 2, "accept 18.0.0.0/8:*"},
      {{"accept *:80,bogus,reject 1.2.3.4"}, 19, "accept *:80"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.first);
    option_lines_release(options.ExitPolicy);
    options.ExitPolicy = nullptr;
    for (const char *l : c.lines) add_exit_policy_line(l);
    routerinfo_t ri;
    exit_policy_from_config(&ri);
    EXPECT_EQ(exit_policy_len(ri.exit_policy.get()), c.entries);
    ASSERT_NE(ri.exit_policy, nullptr);
    EXPECT_EQ(ri.exit_policy->string, c.first);
  }
}

TEST_F(RouterTest, DescriptorCarriesTheConfiguredPolicyAndIsSelf) {
  configure_router("Relay7", data(), 9005);
  add_exit_policy_line("accept 127.0.0.1:8080");
  ASSERT_EQ(start_keys(), 0);
  routerinfo_t *me = my_routerinfo();
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->addr, 0x7f000001u);
  EXPECT_EQ(me->trusted_directory, 0);
  EXPECT_EQ(exit_policy_check(0x7f000001u, 8080, me->exit_policy.get()), EXIT_POLICY_ACCEPTED);
  EXPECT_EQ(exit_policy_check(0x7f000001u, 8081, me->exit_policy.get()), EXIT_POLICY_REJECTED);
  EXPECT_NE(std::strstr(my_descriptor(), "\naccept 127.0.0.1:8080\nreject 0.0.0.0/255.0.0.0:*\n"),
            nullptr);
  // The exit side asks about its streams' destinations.
  connection_ptr exit_conn = connection_create(CONN_TYPE_EXIT);
  exit_conn->addr = 0x7f000001u;
  exit_conn->port = 8080;
  EXPECT_EQ(my_exit_policy_check(exit_conn.get()), EXIT_POLICY_ACCEPTED);
  exit_conn->port = 8081;
  EXPECT_EQ(my_exit_policy_check(exit_conn.get()), EXIT_POLICY_REJECTED);
  exit_conn.reset();

  EXPECT_TRUE(router_is_self(me));
  routerinfo_t other;
  other.nickname = "relay7";
  EXPECT_TRUE(router_is_self(&other));
  other.nickname = "relay8";
  EXPECT_FALSE(router_is_self(&other));

  set_option(&options.Address, "localhost");
  LogCapture log;
  EXPECT_EQ(descriptor_rebuild(), -1);
  EXPECT_TRUE(log.contains("options.Address didn't hold an IP."));
}

TEST_F(RouterTest, PlatformTextIsBounded) {
  char buf[PLATFORM_TEXT_LEN];
  descriptor_platform_text(buf, sizeof(buf));
  EXPECT_EQ(std::string(buf), std::string("Kiv 0.0.7 on ") + platform_string());
  char small[8];
  std::memset(small, 'x', sizeof(small));
  descriptor_platform_text(small, sizeof(small));
  EXPECT_STREQ(small, "Kiv 0.0");
}

// The context keys_init sets up, as an independent TLS client sees it: the
// link certificate, signed by the identity key, with the self-signed
// identity certificate in the chain.
TEST_F(RouterTest, TlsContextPresentsLinkAndIdentityCertificates) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl";
  configure_router("tlsrelay", data());
  ASSERT_EQ(start_keys(), 0);

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t slen = sizeof(sin);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&sin), &slen), 0);
  int port = ntohs(sin.sin_port);

  int handshake = KIV_TLS_FAILED;
  std::thread server([&] {
    pollfd pfd{listener, POLLIN, 0};
    if (::poll(&pfd, 1, 20000) != 1) return;
    int s = ::accept(listener, nullptr, nullptr);
    if (s < 0) return;
    timeval tv{20, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    kiv_tls_t *tls = kiv_tls_new(s, 1);
    if (tls) {
      do {
        handshake = kiv_tls_run_handshake(tls);
      } while (handshake == KIV_TLS_NEED_READ || handshake == KIV_TLS_NEED_WRITE);
      kiv_tls_release(tls);
    }
    ::close(s);
  });
  std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                    " -tls1_2 -cipher 'DHE-RSA-AES128-SHA:@SECLEVEL=0' -showcerts"
                    " </dev/null 2>&1";
  std::string out;
  if (FILE *p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  server.join();
  ::close(listener);

  EXPECT_EQ(handshake, KIV_TLS_DONE) << out;
  EXPECT_NE(out.find(" 0 s:O = KIV, CN = tlsrelay\n   i:O = KIV, CN = \"tlsrelay <identity>\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" 1 s:O = KIV, CN = \"tlsrelay <identity>\"\n   i:O = KIV, CN = \"tlsrelay <identity>\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("DHE-RSA-AES128-SHA"), std::string::npos) << out;

  // The identity certificate carries the identity key of keys/identity.key.
  size_t second = out.find("-----BEGIN CERTIFICATE-----", out.find(" 1 s:"));
  ASSERT_NE(second, std::string::npos);
  std::string pem = out.substr(second);
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert), identity_key_current()->key.get()), 1);
  X509_free(cert);
}

// The built-in directory servers: the demo network on loopback, signed by
// the keys shipped beside it, with the authority approving all three.
TEST_F(RouterTest, BuiltinDirserversAreTheShippedDemoNetwork) {
  const std::string net = std::string(KIV_SOURCE_DIR) + "/tools/demo-net";
  EXPECT_EQ(read_text(net + "/dirservers"), builtin_dirservers_text);
  routerlist_t *list = nullptr;
  const char *s = builtin_dirservers_text;
  ASSERT_EQ(descriptor_list_parse(&s, &list, -1, nullptr), 0);
  std::unique_ptr<routerlist_t, void (*)(routerlist_t *)> owner(list, routerlist_release);
  ASSERT_EQ(list->routers.size(), 3u) << "every built-in descriptor parses and verifies";
  ASSERT_EQ(approved_routers_load((net + "/kivauth/approved-routers").c_str()), 0);
  int with_dir_port = 0;
  for (const std::unique_ptr<routerinfo_t> &owned : list->routers) {
    const routerinfo_t *r = owned.get();
    SCOPED_TRACE(r->nickname);
    EXPECT_EQ(r->address, "127.0.0.1") << "never a public address";
    with_dir_port += r->dir_port != 0;
    const std::string dir = net + "/" + r->nickname;
    crypto_pk_ptr identity(crypto_pk_new()), onion(crypto_pk_new());
    ASSERT_EQ(crypto_pk_load_private_file(identity.get(), (dir + "/keys/identity.key").c_str()), 0);
    ASSERT_EQ(crypto_pk_load_private_file(onion.get(), (dir + "/keys/onion.key").c_str()), 0);
    EXPECT_EQ(crypto_pk_compare(identity.get(), r->identity_pkey), 0);
    EXPECT_EQ(crypto_pk_compare(onion.get(), r->onion_pkey), 0);
    EXPECT_EQ(read_text(dir + "/fingerprint"), r->nickname + " " + fingerprint_of(identity.get()) + "\n");
    EXPECT_EQ(approved_fingerprint_check(r), 1);
  }
  EXPECT_GE(with_dir_port, 1);

  // A node told of no other directory server fetches from the authority.
  ASSERT_EQ(load_builtin_dirservers(), 0);
  routerinfo_t *dirserver = dirserver_choose();
  ASSERT_NE(dirserver, nullptr);
  EXPECT_EQ(dirserver->nickname, "kivauth");
  EXPECT_EQ(dirserver->addr, 0x7f000001u);
}

class AuthorityStartTest : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    configure_router("auth", data(), 9001, 9030);
    ASSERT_EQ(::mkdir(data().c_str(), 0700), 0);
  }
};

TEST_F(AuthorityStartTest, ApprovedFileDecidesWhetherItListsItself) {
  // Without the file the authority cannot start.
  {
    LogCapture log;
    EXPECT_EQ(start_keys(), -1);
    EXPECT_TRUE(log.contains("Error loading fingerprints"));
  }
  std::string own_line = read_text(data() + "/fingerprint");
  ASSERT_FALSE(own_line.empty());

  // A file that does not list it: start-up succeeds, its descriptor is gone.
  write_text(data() + "/approved-routers", "other " + fingerprint_of(pooled_key(2)) + "\n");
  reset_node();
  configure_router("auth", data(), 9001, 9030);
  ASSERT_EQ(start_keys(), 0);
  EXPECT_EQ(stored_descriptors_count(), 0);

  // Listing it keeps it.
  write_text(data() + "/approved-routers", own_line);
  reset_node();
  configure_router("auth", data(), 9001, 9030);
  ASSERT_EQ(start_keys(), 0);
  EXPECT_EQ(stored_descriptors_count(), 1);
  EXPECT_EQ(my_routerinfo()->trusted_directory, 1);
}

TEST_F(AuthorityStartTest, CachedDirectoryIsLoadedAndACorruptOneStopsStartUp) {
  configure_router("auth", data(), 9001, 9030);
  write_text(data() + "/approved-routers",
             "alice " + fingerprint_of(pooled_key(2)) + "\n");
  // First start: learn the own fingerprint line, then approve alice too.
  ASSERT_EQ(start_keys(), 0);
  write_text(data() + "/approved-routers", read_text(data() + "/fingerprint") + "alice " +
                                               fingerprint_of(pooled_key(2)) + "\n");
  reset_node();
  configure_router("auth", data(), 9001, 9030);
  ASSERT_EQ(start_keys(), 0);
  const char *cp = nullptr;
  std::string alice =
      testing::signed_descriptor("alice", pooled_key(2), pooled_key(1), std::time(nullptr));
  cp = alice.c_str();
  ASSERT_EQ(descriptor_admit(&cp), 1);
  const char *dir = nullptr;
  ASSERT_GT(directory_current(&dir), 0u);

  reset_node();
  configure_router("auth", data(), 9001, 9030);
  ASSERT_EQ(start_keys(), 0);
  EXPECT_EQ(stored_descriptors_count(), 2) << "alice came back from the cached directory";

  std::string cached = read_text(data() + "/cached-directory");
  size_t at = cached.find("\nrouter alice");
  ASSERT_NE(at, std::string::npos);
  cached.insert(at + 1, "router x\n");  // a descriptor that cannot be read
  write_text(data() + "/cached-directory", cached);
  reset_node();
  configure_router("auth", data(), 9001, 9030);
  LogCapture log;
  EXPECT_EQ(start_keys(), -1);
  EXPECT_TRUE(log.contains("Cached directory " + data() + "/cached-directory is corrupt"));
}

}  // namespace
}  // namespace kiv
