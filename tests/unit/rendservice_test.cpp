// The hidden-service host: configuration, the key and hostname files,
// introduction-point upkeep, introductions, the service's half of the
// rendezvous handshake, descriptor publishing and stream mapping.
#include "nodestate.h"
#include "rendservice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cell_capture_fixture.h"
#include "circuitbuild.h"
#include "circuitlist.h"
#include "config.h"
#include "connection.h"
#include "connection_or.h"
#include "crypto_dh.h"
#include "crypto_digest.h"
#include "crypto_pk.h"
#include "crypto_random.h"
#include "log_capture.h"
#include "relay.h"
#include "rendcommon.h"
#include "rendmid.h"
#include "router_fixture.h"
#include "routerlist.h"

namespace kiv {
namespace {

constexpr time_t NOW = 1800000000;

// Option lines in the order given (the list keeps configuration order).
struct lines_t {
  // tail always points at the next pointer to fill, first head itself and then the last line's
  // next, so each add appends in constant time and the chain keeps the order the lines were given.
  option_line_t *head = nullptr;
  option_line_t **tail = &head;
  void add(const char *k, const char *v) {
    // Key and value are strdup'd, so the chain owns its own strings and option_lines_release can
    // free them together with the nodes when lines_t goes out of scope.
    auto *l = new option_line_t;
    l->key = strdup(k);
    l->value = strdup(v);
    *tail = l;
    tail = &l->next;
  }
  ~lines_t() { option_lines_release(head); }
};

// Builds an options_t holding only the given hidden-service lines and runs
// hidden_services_configure on it at the fixed clock NOW, returning its 0 or -1 result unchanged.
int configure(const std::vector<std::pair<const char *, const char *>> &kv) {
  lines_t lines;
  for (const auto &[k, v] : kv) lines.add(k, v);
  options_t o{};
  o.HiddenServiceLines = lines.head;
  int r = hidden_services_configure(&o, NOW);
  // The chain belongs to lines, which releases it on return, so o is cleared first and no longer
  // refers to it.
  o.HiddenServiceLines = nullptr;
  return r;
}

std::string read_all_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Masking with 0777 drops the file-type and special bits, so the result compares directly with
// 0700 or 0600; a failed stat is recorded as a test failure naming the path.
mode_t mode_of(const std::string &path) {
  struct stat st;
  EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
  return st.st_mode & 0777;
}

// SetUp clears the replay cache so introductions seen in an earlier test are not taken as replays;
// TearDown restores both seams and frees the global service and circuit lists that each test
// fills.
class RendServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { hidden_service_replay_cache_clear(); }
  void TearDown() override {
    connection_or_send_seam.restore();
    hidden_services_free_all();
    circuit_list_free_all();
    hidden_service_post_seam.restore();
    hidden_service_replay_cache_clear();
  }
  // A configured service holding test key k, as if its keys were loaded.
  hidden_service_t *add_service(int k, std::vector<hs_port_map_t> maps = {{80, 8080, 0x7f000001}}) {
    auto s = std::make_unique<hidden_service_t>();
    s->service_dir = "/nonexistent";
    s->port_maps = std::move(maps);
    s->key_pair.reset(crypto_pk_ref(fixture::test_key(k)));
    EXPECT_EQ(0, rend_service_id_compute(s->key_pair.get(), s->service_id));
    EXPECT_EQ(0, crypto_pk_key_digest(s->key_pair.get(), s->key_digest));
    s->intro_window_start = NOW;
    hidden_services().push_back(std::move(s));
    return hidden_services().back().get();
  }
  // The service's circuit to an introduction point, established.
  static circuit_t *established_intro_circ(const hidden_service_t *s) {
    circuit_t *intro = circuit_create(0, nullptr);
    intro->purpose = CIRCUIT_PURPOSE_S_INTRO_ESTABLISHED;
    std::memcpy(intro->rend_pk_digest, s->key_digest, DIGEST_LEN);
    return intro;
  }
  // A client's Diffie-Hellman public value g^x.
  static std::vector<uint8_t> client_gx() {
    crypto_dh_ptr client(crypto_dh_create());
    std::vector<uint8_t> gx(DH_KEY_LEN);
    EXPECT_EQ(0, crypto_dh_make_public(client.get()));
    EXPECT_EQ(0, crypto_dh_export_public(client.get(), gx.data(), gx.size()));
    return gx;
  }
};

TEST(HsPortMapTest, TargetsAndErrors) {
  struct case_t {
    const char *value;
    int result;
    uint16_t virt, port;
    uint32_t addr;
    const char *message;
  } cases[] = {
      {"80", 0, 80, 80, 0x7f000001, nullptr},
      {"80 8080", 0, 80, 8080, 0x7f000001, nullptr},
      {"80\t 10.0.0.2", 0, 80, 80, 0x0a000002, nullptr},
      {"80 10.0.0.2:8080", 0, 80, 8080, 0x0a000002, nullptr},
      {"65535 1", 0, 65535, 1, 0x7f000001, nullptr},
      {"0 80", -1, 0, 0, 0, "Port out of range in hidden service port configuration"},
      {"65536", -1, 0, 0, 0, "Port out of range in hidden service port configuration"},
      {"99999999999999999999 80", -1, 0, 0, 0, "Port out of range"},
      {"x 80", -1, 0, 0, 0, "Missing port in hidden service port configuration"},
      {"", -1, 0, 0, 0, "Missing port in hidden service port configuration"},
      {"80 x", -1, 0, 0, 0, "Unparseable of missing port in hidden service port configuration."},
      {"80 8080x", -1, 0, 0, 0, "Unparseable of missing port"},
      {"80 10.0.0:8080", -1, 0, 0, 0, "Unparseable address in hidden service port configuration"},
      {"80 10.0.0.2:", -1, 0, 0, 0, "Unparseable or missing port in hidden service port configuration."},
      {"80 10.0.0.2:80a", -1, 0, 0, 0, "Unparseable or missing port"},
      {"80 10.0.0.2:0", -1, 0, 0, 0, "Port out of range in hidden service port configuration."},
      {"80 70000", -1, 0, 0, 0, "Port out of range in hidden service port configuration."},
  };
  for (const case_t &c : cases) {
    // A fresh capture per case, so a message logged for an earlier row cannot satisfy a later one.
    LogCapture log;
    hs_port_map_t m;
    // ASSERT rather than EXPECT: on a wrong result the fields of m may never have been written, so
    // they are not read.
    ASSERT_EQ(c.result, hs_port_map_parse(c.value, &m)) << c.value;
    if (c.result == 0) {
      EXPECT_EQ(c.virt, m.virtual_port) << c.value;
      EXPECT_EQ(c.port, m.target_port) << c.value;
      EXPECT_EQ(c.addr, m.target_addr) << c.value;
    } else {
      // log.contains matches a substring, so the shortened messages in the table match the longer
      // logged text.
      EXPECT_TRUE(log.contains(c.message)) << c.value << ": " << log.text();
    }
  }
}

// /a takes two ports and a node list, /empty has no ports and is dropped with a logged notice, and
// /b takes an exclude list and one port. So two services remain, in configuration order, and /a's
// excluded list stays empty.
TEST_F(RendServiceTest, ConfigurationBuildsServicesInOrderOrFailsClearly) {
  {
    LogCapture log;
    ASSERT_EQ(0, configure({{"HiddenServiceDir", "/a"},
                            {"HiddenServicePort", "80"},
                            {"HiddenServicePort", "22 10.0.0.1:2222"},
                            {"HiddenServiceNodes", "r1,r2"},
                            {"HiddenServiceDir", "/empty"},
                            {"HiddenServiceDir", "/b"},
                            {"HiddenServiceExcludeNodes", "r3"},
                            {"HiddenServicePort", "443 8443"}}));
    EXPECT_TRUE(log.contains("Hidden service with no ports configured; ignoring."));
  }
  ASSERT_EQ(2u, hidden_services().size());
  EXPECT_EQ("/a", hidden_services()[0]->service_dir);
  ASSERT_EQ(2u, hidden_services()[0]->port_maps.size());
  EXPECT_EQ(22, hidden_services()[0]->port_maps[1].virtual_port);
  EXPECT_EQ(2222, hidden_services()[0]->port_maps[1].target_port);
  EXPECT_EQ("r1,r2", hidden_services()[0]->preferred_intro_nodes);
  EXPECT_EQ("", hidden_services()[0]->excluded_intro_nodes);
  EXPECT_EQ("/b", hidden_services()[1]->service_dir);
  EXPECT_EQ("r3", hidden_services()[1]->excluded_intro_nodes);
  // A newly configured service's launch window starts at the time passed to
  // hidden_services_configure.
  EXPECT_EQ(NOW, hidden_services()[1]->intro_window_start);

  // Each bad configuration must return -1, log its message and leave no services. The first one
  // runs while the two services above still exist, so a failed run leaves the list empty rather
  // than keeping the earlier services.
  struct case_t {
    std::vector<std::pair<const char *, const char *>> lines;
    const char *message;
  } bad[] = {
      {{{"HiddenServicePort", "80"}}, "HiddenServicePort with no preceeding HiddenServiceDir directive"},
      // The message is the same whichever keyword comes too early.
      {{{"HiddenServiceNodes", "r1"}}, "HiddenServicePort with no preceeding HiddenServiceDir directive"},
      {{{"HiddenServiceExcludeNodes", "r1"}, {"HiddenServiceDir", "/a"}},
       "HiddenServicePort with no preceeding HiddenServiceDir directive"},
      {{{"HiddenServiceDir", "/a"}, {"HiddenServicePort", "0"}}, "Port out of range"},
      {{{"HiddenServiceDir", "/a"},
        {"HiddenServicePort", "80"},
        {"HiddenServiceNodes", "a"},
        {"HiddenServiceNodes", "b"}},
       "Got multiple HiddenServiceNodes lines for a single service"},
      {{{"HiddenServiceDir", "/a"},
        {"HiddenServiceExcludeNodes", "a"},
        {"HiddenServiceExcludeNodes", "b"}},
       "Got multiple HiddenServiceExcludedNodes lines for a single service"},
  };
  for (const case_t &c : bad) {
    LogCapture log;
    EXPECT_EQ(-1, configure(c.lines)) << c.message;
    EXPECT_TRUE(log.contains(c.message)) << c.message;
    EXPECT_TRUE(hidden_services().empty()) << c.message;
  }
}

// The configuration file path reaches the same code, so a bad line fails
// the whole load with its message.
TEST_F(RendServiceTest, ConfigurationFileLinesAreValidated) {
  // mkdtemp replaces the X's with a unique name and creates the directory, so parallel runs do not
  // share files.
  char tmpl[] = "/tmp/kiv-hs-conf-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string dir = tmpl;
  const std::string conf = dir + "/kivrc";
  // Two services, the second with the target port "nope", so the whole load must fail on that
  // line.
  std::ofstream(conf) << "SocksPort 9050\nHiddenServiceDir " << dir << "/hs\nHiddenServicePort 80 8080\n"
                      << "HiddenServiceDir " << dir << "/hs2\nHiddenServicePort 80 nope\n";
  options_t o{};
  std::string prog = "kiv", f = "-f", path = conf;
  // options_load takes mutable char pointers, so argv points into the buffers of std::string
  // copies rather than at string literals.
  char *argv[] = {prog.data(), f.data(), path.data(), nullptr};
  {
    LogCapture log;
    EXPECT_EQ(-1, options_load(3, argv, &o));
    EXPECT_TRUE(log.contains("Unparseable of missing port in hidden service port configuration."));
  }
  // Options and the remembered command line are released before the second options_load, so it
  // starts from an empty options_t.
  options_release(&o);
  options_forget_command_line();
  // The same file rewritten with only the valid service, so the second load succeeds.
  std::ofstream(conf) << "SocksPort 9050\nHiddenServiceDir " << dir << "/hs\nHiddenServicePort 80 8080\n";
  {
    LogCapture log;
    EXPECT_EQ(0, options_load(3, argv, &o)) << log.text();
  }
  // Checking the lines builds nothing; start-up (or a reload) does.
  EXPECT_TRUE(hidden_services().empty());
  // Building the service list from the loaded options is a separate step, run here explicitly.
  ASSERT_EQ(0, hidden_services_configure(&o, NOW));
  ASSERT_EQ(1u, hidden_services().size());
  EXPECT_EQ(dir + "/hs", hidden_services()[0]->service_dir);
  options_release(&o);
  options_forget_command_line();
  std::filesystem::remove_all(dir);
}

// The first key load creates the service directory with mode 0700, and private_key and hostname
// with mode 0600. The hostname file holds the service id followed by ".onion" and a newline.
TEST_F(RendServiceTest, KeyAndHostnameAreCreatedPrivatelyAndReused) {
  char tmpl[] = "/tmp/kiv-hs-keys-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string dir = std::string(tmpl) + "/service";
  ASSERT_EQ(0, configure({{"HiddenServiceDir", dir.c_str()}, {"HiddenServicePort", "80"}}));
  ASSERT_EQ(0, hidden_services_load_keys());
  const std::string id = hidden_services()[0]->service_id;
  EXPECT_EQ(1, rend_service_id_is_valid(id.c_str()));
  EXPECT_EQ(0700u, mode_of(dir));
  EXPECT_EQ(0600u, mode_of(dir + "/private_key"));
  EXPECT_EQ(0600u, mode_of(dir + "/hostname"));
  EXPECT_EQ(id + ".onion\n", read_all_text(dir + "/hostname"));
  // Kept to show that the restart below reuses the key file byte for byte rather than writing a
  // new key.
  const std::string key_text = read_all_text(dir + "/private_key");

  // A restart from the same directory keeps the key and so the name, even
  // when the hostname file was lost.
  ASSERT_EQ(0, unlink((dir + "/hostname").c_str()));
  ASSERT_EQ(0, configure({{"HiddenServiceDir", dir.c_str()}, {"HiddenServicePort", "80"}}));
  ASSERT_EQ(0, hidden_services_load_keys());
  EXPECT_EQ(id, hidden_services()[0]->service_id);
  EXPECT_EQ(key_text, read_all_text(dir + "/private_key"));
  EXPECT_EQ(id + ".onion\n", read_all_text(dir + "/hostname"));
  // The digest recomputed from the loaded key must equal the stored key_digest, which
  // introductions and stream mapping use to find this service.
  uint8_t digest[DIGEST_LEN];
  ASSERT_EQ(0, crypto_pk_key_digest(hidden_services()[0]->key_pair.get(), digest));
  EXPECT_EQ(0, std::memcmp(digest, hidden_services()[0]->key_digest, DIGEST_LEN));

  // A directory that cannot be made stops start-up.
  const std::string blocked = std::string(tmpl) + "/file";
  std::ofstream(blocked) << "x";
  ASSERT_EQ(0, configure({{"HiddenServiceDir", (blocked + "/sub").c_str()},
                          {"HiddenServicePort", "80"}}));
  LogCapture log;
  EXPECT_EQ(-1, hidden_services_load_keys());
  std::filesystem::remove_all(tmpl);
}

// An INTRODUCE2 as the introduction point forwards it: the service's key
// digest, then the 168-byte plaintext sealed to the service key.
std::vector<uint8_t> introduce2(crypto_pk_t *key, const std::string &rp,
                                size_t plain_len = REND_INTRODUCE_PLAINTEXT_LEN,
                                const uint8_t *gx = nullptr) {
  std::vector<uint8_t> plain(plain_len, 0);
  std::memcpy(plain.data(), rp.data(), std::min<size_t>(rp.size(), plain.size()));
  if (plain_len >= 40) std::memset(plain.data() + 20, 0xc0, 20);
  // g^x is written only at the full length; otherwise, or with no gx, those bytes stay zero.
  if (gx && plain_len == REND_INTRODUCE_PLAINTEXT_LEN) std::memcpy(plain.data() + 40, gx, 128);
  std::vector<uint8_t> out(DIGEST_LEN);
  EXPECT_EQ(0, crypto_pk_key_digest(key, out.data()));
  uint8_t sealed[RELAY_PAYLOAD_SIZE];
  // The sealed part is appended after the 20-byte key digest, and n is its length in bytes.
  int n = crypto_pk_hybrid_seal(key, plain.data(), plain.size(), sealed, sizeof sealed,
                                PK_PADDING_PKCS1_OAEP, 0);
  EXPECT_GT(n, 0);
  out.insert(out.end(), sealed, sealed + n);
  return out;
}

// A second service is added with key 1, so an introduction sealed to key 1 names a known service
// that is not the one behind this circuit. Key 2 belongs to no service at all, so that case
// reports an unrecognized service.
TEST_F(RendServiceTest, IntroductionsAreCheckedBeforeAnyCircuitIsLaunched) {
  hidden_service_t *service = add_service(0);
  add_service(1);
  circuit_t *intro = established_intro_circ(service);
  crypto_pk_t *key = service->key_pair.get();
  std::vector<uint8_t> good =
      introduce2(key, "rendpoint", REND_INTRODUCE_PLAINTEXT_LEN, client_gx().data());
  std::vector<uint8_t> tampered = good;
  // Offset DIGEST_LEN + 5 falls inside the sealed bytes just after the digest, so the digest still
  // matches the service but decryption fails.
  tampered[DIGEST_LEN + 5] ^= 1;  // inside the RSA block

  struct case_t {
    std::vector<uint8_t> payload;
    const char *message;
  } cases[] = {
      {std::vector<uint8_t>(good.begin(), good.begin() + 229), "Got a truncated INTRODUCE2 cell"},
      {introduce2(fixture::test_key(1), "rendpoint"), "Got an INTRODUCE2 cell for the wrong service"},
      {introduce2(fixture::test_key(2), "rendpoint"), "for an unrecognized service"},
      {tampered, "Couldn't decrypt INTRODUCE2 cell"},
      {introduce2(key, "rendpoint", 167), "Bad length for INTRODUCE2 cell."},
      {introduce2(key, "bad-name"), "Nickname in INTRODUCE2 cell contains illegal character."},
      {introduce2(key, ""), "Couldn't find a null-padded nickname in INTRODUCE2 cell"},
      {introduce2(key, "twentycharacterslong"), "Couldn't find a null-padded nickname"},
      // Everything checks out; only the launch fails, as no circuit may be
      // built in this test.
      {good, "Can't launch circuit to rendezvous point 'rendpoint'"},
  };
  // Raising circuit_failures above MAX_CIRCUIT_FAILURES makes every launch fail, so a valid
  // introduction ends at the launch. The old count is restored afterwards.
  const int saved_failures = node_state().circuit_failures;
  node_state().circuit_failures = MAX_CIRCUIT_FAILURES + 1;
  for (const case_t &c : cases) {
    LogCapture log;
    EXPECT_EQ(-1, hidden_service_handle_introduce2(intro, c.payload.data(), c.payload.size()))
        << c.message;
    EXPECT_TRUE(log.contains(c.message)) << c.message << ": " << log.text();
    // Each rejected introduction leaves the introduction circuit open for later introductions.
    EXPECT_FALSE(intro->marked_for_close);
  }
  node_state().circuit_failures = saved_failures;

  // Only an established introduction circuit takes introductions.
  intro->purpose = CIRCUIT_PURPOSE_S_ESTABLISH_INTRO;
  LogCapture log;
  EXPECT_EQ(-1, hidden_service_handle_introduce2(intro, good.data(), good.size()));
  EXPECT_TRUE(log.contains("Got an INTRODUCE2 over a non-introduction circuit"));

  // A client's g^x that yields no handshake (0) makes no rendezvous hop.
  const std::vector<uint8_t> zero(128, 0);
  EXPECT_EQ(nullptr, hidden_service_prepare_rend_hop(zero.data(), zero.size()));
  EXPECT_TRUE(log.contains("Couldn't complete DH handshake"));
}

// An introduction is acted on once: the same sealed bytes again are dropped
// until the replay cache forgets them, while the same client sealing its
// introduction afresh (same cookie) is served.
TEST_F(RendServiceTest, ReplayedIntroductionsAreDropped) {
  // Two seals of the same plaintext, with the same g^x and cookie, give different bytes (the
  // ASSERT_NE checks this), so the replay cache treats them as different introductions.
  hidden_service_t *service = add_service(0);
  circuit_t *intro = established_intro_circ(service);
  crypto_pk_t *key = service->key_pair.get();
  const std::vector<uint8_t> gx = client_gx();
  const std::vector<uint8_t> first =
      introduce2(key, "rendpoint", REND_INTRODUCE_PLAINTEXT_LEN, gx.data());
  const std::vector<uint8_t> resealed =
      introduce2(key, "rendpoint", REND_INTRODUCE_PLAINTEXT_LEN, gx.data());
  ASSERT_NE(first, resealed);

  // No circuit can be built here: an introduction that passes every check,
  // the replay cache included, ends at the launch.
  const int saved_failures = node_state().circuit_failures;
  node_state().circuit_failures = MAX_CIRCUIT_FAILURES + 1;
  const char *launched = "Can't launch circuit to rendezvous point 'rendpoint'";
  const char *replayed = "Dropping a replayed INTRODUCE2 cell";
  // With S = HS_REPLAY_CACHE_SECONDS: first is stored at NOW; resealed is stored at NOW+1; first
  // at NOW+S-1 is still a replay. At NOW+S first is S seconds old and forgotten, so it is launched
  // and stored again, which shows that hitting the cache at NOW+S-1 did not renew its time.
  // Resealed at NOW+S is only S-1 old, so it is still dropped.
  struct step_t {
    const std::vector<uint8_t> *payload;
    time_t at;
    const char *message;
  } steps[] = {
      {&first, NOW, launched},
      {&first, NOW, replayed},
      {&resealed, NOW + 1, launched},
      {&first, NOW + HS_REPLAY_CACHE_SECONDS - 1, replayed},
      {&resealed, NOW + HS_REPLAY_CACHE_SECONDS, replayed},
      {&first, NOW + HS_REPLAY_CACHE_SECONDS, launched},  // forgotten, then seen anew
      {&first, NOW + HS_REPLAY_CACHE_SECONDS + 1, replayed},
  };
  for (const step_t &st : steps) {
    // Rate limits are reset before each step, so a repeated "Dropping" message cannot be held back
    // from this step's capture.
    log_ratelim_reset_all();
    LogCapture log;
    EXPECT_EQ(-1, hidden_service_handle_introduce2(intro, st.payload->data(), st.payload->size(),
                                                   st.at));
    EXPECT_TRUE(log.contains(st.message)) << st.at - NOW << ": " << log.text();
    EXPECT_FALSE(intro->marked_for_close);
  }
  node_state().circuit_failures = saved_failures;
}

TEST_F(RendServiceTest, ReplayCacheStaysBounded) {
  // Each i gives a distinct digest: i's bytes at the start, zeros after.
  auto digest_of = [](uint32_t i) {
    std::vector<uint8_t> d(DIGEST_LEN, 0);
    std::memcpy(d.data(), &i, sizeof i);
    return d;
  };
  for (uint32_t i = 0; i < HS_REPLAY_CACHE_MAX; ++i) {
    // A digest not yet held returns false and is recorded, so the cache fills to exactly
    // HS_REPLAY_CACHE_MAX entries.
    ASSERT_FALSE(hidden_service_replay_seen(digest_of(i).data(), NOW));
  }
  EXPECT_EQ(HS_REPLAY_CACHE_MAX, hidden_service_replay_cache_size());
  // One more pushes out the oldest, and only it.
  EXPECT_FALSE(hidden_service_replay_seen(digest_of(HS_REPLAY_CACHE_MAX).data(), NOW + 1));
  EXPECT_EQ(HS_REPLAY_CACHE_MAX, hidden_service_replay_cache_size());
  // Digest 1 was the next-oldest and survives, returning true, while digest 0, the first stored,
  // was the one pushed out.
  EXPECT_TRUE(hidden_service_replay_seen(digest_of(1).data(), NOW + 1));
  EXPECT_FALSE(hidden_service_replay_seen(digest_of(0).data(), NOW + 1));  // forgotten
  // A clock set back does not make an entry new again.
  EXPECT_TRUE(hidden_service_replay_seen(digest_of(HS_REPLAY_CACHE_MAX).data(), NOW - 100));
  // Once their time is over, every entry goes at the next look-up.
  EXPECT_FALSE(hidden_service_replay_seen(digest_of(5).data(), NOW + HS_REPLAY_CACHE_SECONDS + 1));
  EXPECT_EQ(1u, hidden_service_replay_cache_size());
}

// The service's RENDEZVOUS1 carries what the client needs to finish the
// handshake: the client derives the same key hash from g^y, and the
// service's circuit gains the client as its last hop.
TEST_F(RendServiceTest, RendezvousCircuitSendsRendezvous1AndJoins) {
  hidden_service_t *service = add_service(0);
  // Static so that the captureless lambda handed to the seam can reach it.
  static std::vector<cell_t> sent;
  sent.clear();
  connection_or_send_seam.replace_for_tests(
      [](const cell_t *c, connection_t *) { sent.push_back(*c); });
  connection_ptr link = connection_create(CONN_TYPE_OR);
  // The link is marked open so the circuit's cells go out through the replaced send seam.
  link->state = OR_CONN_STATE_OPEN;

  // A one-hop circuit to the rendezvous point; the router's end shares keys.
  uint8_t m[CPATH_KEY_MATERIAL_LEN];
  crypto_fast_random(sizeof m, m);
  circuit_t *circ = circuit_create(0, nullptr);
  circ->purpose = CIRCUIT_PURPOSE_S_CONNECT_REND;
  circ->state = CIRCUIT_STATE_OPEN;
  // Both ends use circuit id 5 on the same link, the service's outgoing side and the router's
  // incoming side.
  circuit_set_n_circid_conn(circ, 5, link.get());
  circ->build_state = std::make_unique<build_state_t>();
  circ->build_state->chosen_exit = "rendpoint";
  auto *first = new cpath_hop_t;
  ASSERT_EQ(0, cpath_hop_init_keys(first, m, 0));
  first->state = CPATH_STATE_OPEN;
  cpath_append_hop(&circ->cpath, first);
  circuit_t *rp = circuit_create(5, link.get());
  rp->purpose = CIRCUIT_PURPOSE_RELAY;
  fixture::hop_keys_from_material(m, &rp->n_digest, &rp->p_digest, &rp->n_crypto, &rp->p_crypto);

  std::memcpy(circ->rend_pk_digest, service->key_digest, DIGEST_LEN);
  // An arbitrary cookie that must come back as the first REND_COOKIE_LEN bytes of the RENDEZVOUS1
  // body.
  std::memset(circ->rend_cookie, 0xab, REND_COOKIE_LEN);
  crypto_dh_ptr client(crypto_dh_create());
  ASSERT_EQ(0, crypto_dh_make_public(client.get()));
  uint8_t gx[128];
  ASSERT_EQ(0, crypto_dh_export_public(client.get(), gx, sizeof gx));
  // The hop is prepared from the client's g^x and kept pending until the circuit to the rendezvous
  // point opens.
  circ->build_state->pending_final_cpath = hidden_service_prepare_rend_hop(gx, sizeof gx);
  ASSERT_TRUE(circ->build_state->pending_final_cpath);
  cpath_hop_t *join_hop = circ->build_state->pending_final_cpath;

  // Opening the circuit sends exactly one cell, RENDEZVOUS1, over the link.
  hidden_service_rend_circ_opened(circ);
  ASSERT_EQ(1u, sent.size());
  cell_t cell = sent[0];
  cpath_hop_t *hint = nullptr;
  bool recognized = false;
  ASSERT_EQ(0, relay_crypt(rp, &cell, CELL_DIRECTION_OUT, &hint, &recognized));
  ASSERT_TRUE(recognized);
  relay_header_t rh;
  relay_header_read(&rh, cell.payload);
  EXPECT_EQ(RELAY_RENDEZVOUS1, rh.command);
  ASSERT_EQ(REND_RENDEZVOUS1_LEN, rh.length);
  // Body layout: the cookie, then 128 bytes of g^y, then a DIGEST_LEN key hash. The client derives
  // ONION_DERIVED_LEN bytes from g^y, and the first DIGEST_LEN of them must equal that hash.
  const uint8_t *d = cell.payload + RELAY_HEADER_LEN;
  EXPECT_EQ(0, std::memcmp(d, circ->rend_cookie, REND_COOKIE_LEN));
  uint8_t derived[ONION_DERIVED_LEN];
  ASSERT_EQ(static_cast<int>(sizeof derived),
            crypto_dh_derive_keys(client.get(), d + REND_COOKIE_LEN, 128, derived, sizeof derived));
  EXPECT_EQ(0, std::memcmp(derived, d + REND_COOKIE_LEN + 128, DIGEST_LEN));

  // After sending, the circuit is marked joined and the pending hop becomes its last hop
  // (cpath->prev of the ring's head). The hop is open, and its handshake state has been released.
  EXPECT_EQ(CIRCUIT_PURPOSE_S_REND_JOINED, circ->purpose);
  EXPECT_EQ(nullptr, circ->build_state->pending_final_cpath);
  EXPECT_EQ(join_hop, circ->cpath->prev);
  EXPECT_EQ(CPATH_STATE_OPEN, join_hop->state);
  EXPECT_FALSE(join_hop->handshake_state);
  circuit_list_free_all();  // before their link goes
}

TEST_F(RendServiceTest, StreamsMapToConfiguredTargetsOnly) {
  // Virtual port 80 is mapped twice; the first mapping is used, so 80 goes to 8080 and never to
  // 9999.
  hidden_service_t *service =
      add_service(0, {{80, 8080, 0x7f000001}, {22, 2222, 0x0a000001}, {80, 9999, 0x7f000001}});
  circuit_t *circ = circuit_create(0, nullptr);
  circ->purpose = CIRCUIT_PURPOSE_S_REND_JOINED;
  std::memcpy(circ->rend_pk_digest, service->key_digest, DIGEST_LEN);
  connection_ptr stream = connection_create(CONN_TYPE_EXIT);
  struct case_t {
    uint16_t port;
    int result;
    uint32_t addr;
    uint16_t target;
  } cases[] = {{80, 0, 0x7f000001, 8080}, {22, 0, 0x0a000001, 2222}, {443, -1, 0, 443}};
  for (const case_t &c : cases) {
    // The address is reset each round, so an unchanged value shows that nothing was written.
    stream->addr = 0;
    stream->port = c.port;
    LogCapture log;
    EXPECT_EQ(c.result, hidden_service_map_stream(stream.get(), circ)) << c.port;
    EXPECT_EQ(c.addr, stream->addr) << c.port;
    EXPECT_EQ(c.target, stream->port) << c.port;
    if (c.result < 0) {
      EXPECT_TRUE(log.contains("No virtual port mapping exists for port 443"));
    }
  }
  // After clearing, the circuit's digest names no configured service, so the lookup by digest
  // fails before any port is looked at.
  std::memset(circ->rend_pk_digest, 0, DIGEST_LEN);
  stream->port = 80;
  LogCapture log;
  EXPECT_EQ(-1, hidden_service_map_stream(stream.get(), circ));
  EXPECT_TRUE(log.contains("Couldn't find any service associated with pk"));
}

class RendServiceRoutersTest : public RendServiceTest {
 protected:
  // Five running routers r0 to r4 with keys 3 to 7 are inserted, and launches are refused through
  // the failure count, so picking introduction points can be observed without building circuits.
  void SetUp() override {
    saved_failures_ = node_state().circuit_failures;
    // No circuit is really built: every launch is refused.
    node_state().circuit_failures = MAX_CIRCUIT_FAILURES + 1;
    routerlist = new routerlist_t();
    for (int i = 0; i < 5; ++i) {
      auto r = fixture::make_router("r" + std::to_string(i), fixture::test_key(3 + i),
                                    fixture::test_key(9), NOW);
      r->running = 1;
      routerlist_insert(r.release());
    }
  }
  void TearDown() override {
    node_state().circuit_failures = saved_failures_;
    routerlist_free_all();
    RendServiceTest::TearDown();
  }
  int saved_failures_ = 0;
};

TEST_F(RendServiceRoutersTest, IntroLaunchesAreLimitedPerWindow) {
  hidden_service_t *service = add_service(0);
  service->excluded_intro_nodes = "r0";
  LogCapture log;
  // With r0 excluded, the first pass picks three of r1 to r4, counts a launch for each and logs
  // each refused launch.
  hidden_services_maintain_intro_points(NOW);
  EXPECT_EQ(3, service->intro_launches);
  EXPECT_EQ(3u, service->intro_point_names.size());
  for (const std::string &n : service->intro_point_names) EXPECT_NE("r0", n);
  EXPECT_TRUE(log.contains("Can't launch circuit to establish introduction")) << log.text();

  // The picked routers never got circuits, so each pass gives them up and
  // picks others (not the ones just given up), until the window's ten
  // launches are spent; then nothing is launched until the window is over.
  time_t t = NOW;
  // Each pass advances the clock by one second and stops once the window's launch budget is spent,
  // or after twenty passes.
  while (service->intro_launches < HS_MAX_INTRO_LAUNCHES && t < NOW + 20) {
    hidden_services_maintain_intro_points(++t);
  }
  EXPECT_TRUE(log.contains("Giving up on"));
  const int spent = service->intro_launches;
  EXPECT_GE(spent, HS_MAX_INTRO_LAUNCHES);
  hidden_services_maintain_intro_points(t + 1);
  // The window still counts at exactly NOW + HS_INTRO_LAUNCH_WINDOW, so nothing is launched even
  // then. One second later a new window starts at that time, with its count restarted, which
  // explains the bounds checked below.
  hidden_services_maintain_intro_points(NOW + HS_INTRO_LAUNCH_WINDOW);
  EXPECT_EQ(spent, service->intro_launches);
  hidden_services_maintain_intro_points(NOW + HS_INTRO_LAUNCH_WINDOW + 1);
  EXPECT_GT(service->intro_launches, 0);
  EXPECT_LE(service->intro_launches, HS_NUM_INTRO_POINTS);
  EXPECT_EQ(NOW + HS_INTRO_LAUNCH_WINDOW + 1, service->intro_window_start);
}

TEST_F(RendServiceRoutersTest, EstablishedIntroPointsArePublished) {
  hidden_service_t *service = add_service(0);
  static std::vector<std::vector<uint8_t>> posted;
  posted.clear();
  // "gone" has no circuit at all, r2's circuit is never acknowledged, and r1's circuit names its
  // exit "R1". The expected descriptor lists "r1", so that circuit is counted for the name r1.
  service->intro_point_names = {"r1", "r2", "gone"};
  // r1's circuit is acknowledged, r2's is still being set up.
  circuit_t *c1 = circuit_create(0, nullptr);
  c1->purpose = CIRCUIT_PURPOSE_S_ESTABLISH_INTRO;
  c1->build_state = std::make_unique<build_state_t>();
  c1->build_state->chosen_exit = "R1";
  std::memcpy(c1->rend_pk_digest, service->key_digest, DIGEST_LEN);
  circuit_t *c2 = circuit_create(0, nullptr);
  c2->purpose = CIRCUIT_PURPOSE_S_ESTABLISH_INTRO;
  c2->build_state = std::make_unique<build_state_t>();
  c2->build_state->chosen_exit = "r2";
  std::memcpy(c2->rend_pk_digest, service->key_digest, DIGEST_LEN);
  // Nothing is established yet: nothing is published, even when forced.
  hidden_service_post_seam.replace_for_tests([](const uint8_t *b, size_t n) {
    posted.emplace_back(b, b + n);
    return true;
  });
  // The first argument forces a publish, yet with no established point nothing is posted and the
  // service stays stale.
  hidden_services_publish(1, NOW);
  EXPECT_TRUE(posted.empty());
  EXPECT_TRUE(service->descriptor_stale);
  // Cleared here so the next step shows that the acknowledgement alone marks the descriptor stale.
  service->descriptor_stale = false;
  // Acknowledging r1's circuit moves it to the established purpose.
  ASSERT_EQ(0, hidden_service_handle_intro_established(c1, nullptr, 0));
  EXPECT_EQ(CIRCUIT_PURPOSE_S_INTRO_ESTABLISHED, c1->purpose);
  EXPECT_TRUE(service->descriptor_stale);

  // The real upload: none of the routers this node knows runs a directory
  // server, so no upload can start, and the descriptor stays stale.
  hidden_service_post_seam.restore();
  {
    LogCapture log;
    hidden_services_publish(0, NOW);
    EXPECT_TRUE(log.contains("No directory client to upload the descriptor"));
    EXPECT_TRUE(service->descriptor_stale);
  }
  hidden_service_post_seam.replace_for_tests([](const uint8_t *b, size_t n) {
    posted.emplace_back(b, b + n);
    return true;
  });
  // A seam that reports success clears descriptor_stale. The decoded descriptor lists only the
  // established point r1 and carries NOW as its time and the service's public key.
  hidden_services_publish(0, NOW);
  ASSERT_EQ(1u, posted.size());
  EXPECT_FALSE(service->descriptor_stale);
  rend_descriptor_ptr d = rend_descriptor_decode(posted[0].data(), posted[0].size());
  ASSERT_TRUE(d);
  EXPECT_EQ(std::vector<std::string>{"r1"}, d->intro_nicknames);
  EXPECT_EQ(static_cast<uint32_t>(NOW), d->published_at);
  EXPECT_EQ(0, crypto_pk_compare(d->public_key.get(), service->key_pair.get()));

  // Nothing changed: no upload unless forced.
  hidden_services_publish(0, NOW + 6);
  EXPECT_EQ(1u, posted.size());
  hidden_services_publish(1, NOW + 7);
  EXPECT_EQ(2u, posted.size());

  // An acknowledgement on a circuit that is not waiting for one closes it.
  LogCapture log;
  // c1 already has the established purpose, so a second acknowledgement returns -1 and marks the
  // circuit for close.
  EXPECT_EQ(-1, hidden_service_handle_intro_established(c1, nullptr, 0));
  EXPECT_TRUE(log.contains("received INTRO_ESTABLISHED cell on non-intro circuit"));
  EXPECT_TRUE(c1->marked_for_close);
}

}  // namespace
}  // namespace kiv
