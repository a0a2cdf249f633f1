// Onion-skin handshake and the pending-onion queue.
#include "onion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cell_capture_fixture.h"
#include "circuitlist.h"
#include "config.h"
#include "connection.h"
#include "connection_or.h"
#include "crypto_dh.h"
#include "crypto_digest.h"
#include "crypto_noise.h"
#include "crypto_pk.h"
#include "crypto_x25519.h"
#include "log_capture.h"

namespace kiv {
namespace {

crypto_pk_ptr new_key() {
  crypto_pk_ptr k(crypto_pk_new());
  EXPECT_EQ(0, crypto_pk_generate(k.get()));
  return k;
}

// Keys are slow to make; the tests share two.
class OnionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    onion_key_ = new_key().release();
    other_key_ = new_key().release();
  }
  static void TearDownTestSuite() {
    crypto_pk_free(onion_key_);
    crypto_pk_free(other_key_);
  }
  static crypto_pk_t *onion_key_;
  static crypto_pk_t *other_key_;
};
crypto_pk_t *OnionTest::onion_key_ = nullptr;
crypto_pk_t *OnionTest::other_key_ = nullptr;

struct handshake_t {
  crypto_dh_ptr client;
  uint8_t skin[ONIONSKIN_REQUEST_LEN];
  uint8_t answer[ONIONSKIN_ANSWER_LEN];
  uint8_t server_keys[CPATH_KEY_MATERIAL_LEN];
  uint8_t client_keys[CPATH_KEY_MATERIAL_LEN];
};

void make_skin(crypto_pk_t *key, handshake_t *h) {
  crypto_dh_t *dh = nullptr;
  ASSERT_EQ(0, onion_skin_create(key, &dh, h->skin));
  ASSERT_NE(nullptr, dh);
  h->client.reset(dh);
}

TEST_F(OnionTest, RoundTripAgreesOnKeysAndDigest) {
  handshake_t h;
  make_skin(onion_key_, &h);
  ASSERT_EQ(0, onion_skin_server_handshake(h.skin, onion_key_, nullptr, h.answer, h.server_keys));
  ASSERT_EQ(0, onion_skin_client_handshake(h.client.get(), h.answer, h.client_keys));
  EXPECT_EQ(0, std::memcmp(h.server_keys, h.client_keys, CPATH_KEY_MATERIAL_LEN));

  // The 92 derived bytes are the key hash sent in the answer, SHA-1(S, 0),
  // followed by the hop's 72 bytes, SHA-1(S, 1) onward.
  uint8_t derived[ONION_DERIVED_LEN];
  ASSERT_EQ(static_cast<int>(sizeof derived),
            crypto_dh_derive_keys(h.client.get(), h.answer, DH_KEY_LEN, derived, sizeof derived));
  EXPECT_EQ(0, std::memcmp(derived, h.answer + DH_KEY_LEN, DIGEST_LEN));
  EXPECT_EQ(0, std::memcmp(derived + DIGEST_LEN, h.client_keys, CPATH_KEY_MATERIAL_LEN));

  // The origin's public value travels sealed: it does not appear in the skin.
  uint8_t x[DH_KEY_LEN];
  ASSERT_EQ(0, crypto_dh_export_public(h.client.get(), x, sizeof x));
  EXPECT_EQ(nullptr, memmem(h.skin, sizeof h.skin, x + 70, 32));
}

// Key pairs made ahead of need: the origin's slot is refilled once after
// each take, every pair is handed out once, and a handshake on prepared
// pairs (both sides) agrees exactly as one on pairs made on the spot.
TEST_F(OnionTest, PreparedKeyPairsServeOneHandshakeEach) {
  crypto_dh_ptr first(onion_dh_take());
  ASSERT_NE(nullptr, first);
  EXPECT_TRUE(onion_dh_needs_preparing());
  ASSERT_TRUE(onion_dh_prepare_ahead());
  EXPECT_FALSE(onion_dh_needs_preparing());
  EXPECT_FALSE(onion_dh_prepare_ahead());  // one waits already

  crypto_dh_t *prepared = onion_dh_take();
  ASSERT_NE(nullptr, prepared);
  EXPECT_TRUE(onion_dh_needs_preparing());
  crypto_dh_t *server_prepared = onion_dh_make_prepared();
  ASSERT_NE(nullptr, server_prepared);
  uint8_t y[DH_KEY_LEN];
  ASSERT_EQ(0, crypto_dh_export_public(server_prepared, y, sizeof y));

  handshake_t h;
  crypto_dh_t *dh = nullptr;
  ASSERT_EQ(0, onion_skin_create(onion_key_, &dh, h.skin, prepared));
  EXPECT_EQ(prepared, dh);  // the skin carries the prepared pair's value
  h.client.reset(dh);
  ASSERT_EQ(0, onion_skin_server_handshake(h.skin, onion_key_, nullptr, h.answer, h.server_keys,
                                           server_prepared));
  EXPECT_EQ(0, std::memcmp(h.answer, y, sizeof y));
  ASSERT_EQ(0, onion_skin_client_handshake(h.client.get(), h.answer, h.client_keys));
  EXPECT_EQ(0, std::memcmp(h.server_keys, h.client_keys, CPATH_KEY_MATERIAL_LEN));

  // The next take is a different pair: no two skins share an X.
  crypto_dh_ptr next(onion_dh_take());
  uint8_t x1[DH_KEY_LEN], x2[DH_KEY_LEN];
  ASSERT_EQ(0, crypto_dh_export_public(h.client.get(), x1, sizeof x1));
  ASSERT_EQ(0, crypto_dh_export_public(next.get(), x2, sizeof x2));
  EXPECT_NE(0, std::memcmp(x1, x2, sizeof x1));

  // A refused skin still consumes (and frees) the pair it was given.
  LogCapture log;
  uint8_t junk[ONIONSKIN_REQUEST_LEN] = {};
  EXPECT_EQ(-1, onion_skin_server_handshake(junk, onion_key_, nullptr, h.answer, h.server_keys,
                                            onion_dh_make_prepared()));
}

TEST_F(OnionTest, PreviousKeyIsTriedAndUnknownKeyRefused) {
  handshake_t h;
  make_skin(other_key_, &h);
  // Sealed to the previous onion key: still answered.
  ASSERT_EQ(0, onion_skin_server_handshake(h.skin, onion_key_, other_key_, h.answer, h.server_keys));
  ASSERT_EQ(0, onion_skin_client_handshake(h.client.get(), h.answer, h.client_keys));
  EXPECT_EQ(0, std::memcmp(h.server_keys, h.client_keys, CPATH_KEY_MATERIAL_LEN));

  // Sealed to a key the router does not hold.
  LogCapture log;
  EXPECT_EQ(-1, onion_skin_server_handshake(h.skin, onion_key_, nullptr, h.answer, h.server_keys));
  EXPECT_TRUE(log.contains("Couldn't decrypt onionskin: client may be using old onion key"));
  const uint8_t zero[ONIONSKIN_ANSWER_LEN] = {};
  EXPECT_EQ(0, std::memcmp(h.answer, zero, sizeof zero));
}

TEST_F(OnionTest, SealedContentOfWrongLengthIsRefused) {
  // An RSA block with a key and 50 bytes, then 58 bytes: opens to 108 bytes.
  uint8_t inner[16 + 50];
  for (size_t i = 0; i < sizeof inner; ++i) inner[i] = static_cast<uint8_t>(i);
  uint8_t skin[ONIONSKIN_REQUEST_LEN] = {};
  ASSERT_EQ(128, crypto_pk_encrypt_raw(onion_key_, inner, sizeof inner, skin, 128,
                                       PK_PADDING_PKCS1_OAEP));
  uint8_t answer[ONIONSKIN_ANSWER_LEN], keys[CPATH_KEY_MATERIAL_LEN];
  LogCapture log;
  EXPECT_EQ(-1, onion_skin_server_handshake(skin, onion_key_, nullptr, answer, keys));
  EXPECT_TRUE(log.contains("Unexpected onionskin length after decryption: 108"));
}

TEST_F(OnionTest, TamperedSkinIsRefusedSomewhere) {
  // A flipped bit in the RSA block is refused by the router; one in the AES
  // tail gives the router a different X, so the origin refuses the answer.
  for (size_t pos : {0u, 64u, 127u, 128u, 150u, 185u}) {
    SCOPED_TRACE(pos);
    handshake_t h;
    make_skin(onion_key_, &h);
    h.skin[pos] ^= 0x01;
    LogCapture log;
    if (onion_skin_server_handshake(h.skin, onion_key_, nullptr, h.answer, h.server_keys) == 0) {
      EXPECT_GE(pos, 128u);
      EXPECT_EQ(-1, onion_skin_client_handshake(h.client.get(), h.answer, h.client_keys));
    } else {
      EXPECT_LT(pos, 128u);
    }
  }
}

TEST_F(OnionTest, TamperedAnswerFailsDigestCheck) {
  handshake_t h;
  make_skin(onion_key_, &h);
  ASSERT_EQ(0, onion_skin_server_handshake(h.skin, onion_key_, nullptr, h.answer, h.server_keys));
  for (size_t pos : {size_t{127}, size_t{100}, size_t{128}, size_t{147}}) {
    SCOPED_TRACE(pos);
    uint8_t bad[ONIONSKIN_ANSWER_LEN];
    std::memcpy(bad, h.answer, sizeof bad);
    bad[pos] ^= 0x01;
    LogCapture log;
    EXPECT_EQ(-1, onion_skin_client_handshake(h.client.get(), bad, h.client_keys));
    EXPECT_TRUE(log.contains("Digest DOES NOT MATCH on onion handshake. Bug or attack."));
    const uint8_t zero[CPATH_KEY_MATERIAL_LEN] = {};
    EXPECT_EQ(0, std::memcmp(h.client_keys, zero, sizeof zero));
  }
  // A Y of zero is refused by the derivation itself.
  uint8_t zero_y[ONIONSKIN_ANSWER_LEN] = {};
  EXPECT_EQ(-1, onion_skin_client_handshake(h.client.get(), zero_y, h.client_keys));
}

// ---- The X25519 handshake ----

std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex)
    if (c != ' ' && c != '\n') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

crypto_x25519_t x25519_from(uint8_t fill) {
  uint8_t priv[X25519_KEY_LEN];
  std::memset(priv, fill, sizeof priv);
  crypto_x25519_t k;
  EXPECT_EQ(0, crypto_x25519_from_private(&k, priv));
  return k;
}

bool all_zero(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// The fixed keys of the published test vector: the router's static key is
// 32 bytes of 0x01, the origin's ephemeral 0x02, the router's ephemeral
// 0x03, and the router's identity digest the bytes 0x00 ... 0x13.
struct vector_t {
  crypto_x25519_t router_static = x25519_from(0x01);
  uint8_t identity[DIGEST_LEN];
  vector_t() {
    for (int i = 0; i < DIGEST_LEN; ++i) identity[i] = static_cast<uint8_t>(i);
  }
  onion_x25519_server_keys_t keys() const { return {&router_static, nullptr, identity}; }
};

// Both halves of one handshake.
struct x25519_run_t {
  crypto_noise_handshake_ptr client;
  uint8_t skin[ONIONSKIN_REQUEST_LEN];
  uint8_t answer[ONIONSKIN_ANSWER_LEN];
  uint8_t server_keys[CPATH_KEY_MATERIAL_LEN], client_keys[CPATH_KEY_MATERIAL_LEN];
  uint8_t server_hash[DIGEST_LEN], client_hash[DIGEST_LEN];
};

TEST(OnionX25519Test, PublishedVectorFromBothSides) {
  vector_t v;
  EXPECT_EQ(from_hex("a4e09292b651c278b9772c569f5fa9bb13d906b46ab68c9df9dc2b4409f8a209"),
            std::vector<uint8_t>(v.router_static.public_key, v.router_static.public_key + 32));
  uint8_t key_id[ONION_X25519_KEY_ID_LEN];
  ASSERT_EQ(0, onion_x25519_key_id(v.router_static.public_key, key_id));
  EXPECT_EQ(from_hex("1a92f23852dc908d"), std::vector<uint8_t>(key_id, key_id + 8));

  x25519_run_t r;
  ASSERT_EQ(0, onion_x25519_skin_create_with(x25519_from(0x02), v.identity,
                                             v.router_static.public_key, &r.client, r.skin));
  EXPECT_EQ(from_hex("4b495620783235353139206e6b2076311a92f23852dc908dce8d3ad1ccb633ec"
                     "7b70c17814a5c76ecd029685050d344745ba05870e587d59e9aafdc207d7f8ef"
                     "c3d4e02e6fdcae7b"),
            std::vector<uint8_t>(r.skin, r.skin + 72));
  EXPECT_TRUE(all_zero(r.skin + 72, ONIONSKIN_REQUEST_LEN - 72));
  EXPECT_EQ(ONION_KIND_X25519, onion_skin_kind(r.skin));

  auto router_ephemeral = std::make_unique<crypto_x25519_t>(x25519_from(0x03));
  ASSERT_EQ(0, onion_x25519_server_handshake(r.skin, v.keys(), r.answer, r.server_keys,
                                             r.server_hash, std::move(router_ephemeral)));
  EXPECT_EQ(from_hex("5dfedd3b6bd47f6fa28ee15d969d5bb0ea53774d488bdaf9df1c6e0124b3ef22"
                     "032ce5b6afa93440fba59b89cd957093"),
            std::vector<uint8_t>(r.answer, r.answer + 48));
  EXPECT_TRUE(all_zero(r.answer + 48, ONIONSKIN_ANSWER_LEN - 48));

  ASSERT_EQ(0,
            onion_x25519_client_handshake(r.client.get(), r.answer, r.client_keys, r.client_hash));
  const std::vector<uint8_t> want = from_hex(
      "f9d65d81a96b5cc57150fb4ac6af2381085c2104"  // forward digest seed
      "f1a67b390d61fdee7fef391626a26a539a9937c9"  // backward digest seed
      "482db24b3b86c9ad5aaa06d5848b8897"          // forward key
      "48fd0b42c3e9752ea7a15d2c153ea421");        // backward key
  EXPECT_EQ(want, std::vector<uint8_t>(r.server_keys, r.server_keys + 72));
  EXPECT_EQ(want, std::vector<uint8_t>(r.client_keys, r.client_keys + 72));
  // The key hash is the final HKDF's next 20 bytes, the same on both sides.
  EXPECT_EQ(from_hex("d561d51691b160f99cb05f500d50959ea373eff1"),
            std::vector<uint8_t>(r.client_hash, r.client_hash + DIGEST_LEN));
  EXPECT_EQ(0, std::memcmp(r.server_hash, r.client_hash, DIGEST_LEN));
}

// Every way a message can be wrong fails its side's handshake with every
// output zeroed; the router and the origin never agree on keys after one.
TEST(OnionX25519Test, BadMessagesFailWithOutputsZeroed) {
  vector_t v;
  crypto_pk_ptr rsa(new_key());
  onion_server_keys_t both;  // what a worker holds: both kinds
  both.onion_key.reset(crypto_pk_ref(rsa.get()));
  both.x25519 = std::make_shared<crypto_x25519_t>(x25519_from(0x01));
  std::memcpy(both.identity_digest, v.identity, DIGEST_LEN);

  struct {
    const char *name;
    bool in_answer;  // else in the skin
    size_t pos;      // byte to change
    int value;       // xor with 0x01 when -1, else set to this (for the whole key when key)
    bool whole_key;  // set the 32-byte ephemeral key to `value` (0: all zero; 1: the point 1)
  } cases[] = {
      {"bad magic, read as a 0.0.7 skin", false, 3, -1, false},
      {"unknown key id", false, 16, -1, false},
      {"origin's key changed", false, 30, -1, false},
      {"bad tag in the skin", false, 56, -1, false},
      {"non-zero skin padding", false, 185, 7, false},
      {"all-zero origin key", false, 24, 0, true},
      {"low-order origin key", false, 24, 1, true},
      {"router's key changed", true, 5, -1, false},
      {"bad tag in the answer", true, 47, -1, false},
      {"non-zero answer padding", true, 100, 7, false},
      {"all-zero router key", true, 0, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    x25519_run_t r;
    crypto_x25519_t e;
    ASSERT_EQ(0, crypto_x25519_generate(&e));
    ASSERT_EQ(0, onion_x25519_skin_create_with(std::move(e), v.identity, v.router_static.public_key,
                                               &r.client, r.skin));
    uint8_t *msg = c.in_answer ? r.answer : r.skin;
    if (c.in_answer) {
      onion_prepared_t prepared;
      ASSERT_EQ(0,
                onion_skin_answer(r.skin, both, &prepared, r.answer, r.server_keys, r.server_hash));
    }
    if (c.whole_key) {
      std::memset(msg + c.pos, 0, X25519_KEY_LEN);
      msg[c.pos] = static_cast<uint8_t>(c.value);
    } else if (c.value < 0) {
      msg[c.pos] ^= 0x01;
    } else {
      msg[c.pos] = static_cast<uint8_t>(c.value);
    }
    std::memset(r.client_keys, 0xAA, sizeof r.client_keys);
    std::memset(r.client_hash, 0xAA, sizeof r.client_hash);
    if (!c.in_answer) {
      std::memset(r.answer, 0xAA, sizeof r.answer);
      std::memset(r.server_keys, 0xAA, sizeof r.server_keys);
      std::memset(r.server_hash, 0xAA, sizeof r.server_hash);
      onion_prepared_t prepared;
      LogCapture log;
      EXPECT_EQ(-1,
                onion_skin_answer(r.skin, both, &prepared, r.answer, r.server_keys, r.server_hash));
      EXPECT_TRUE(all_zero(r.answer, sizeof r.answer));
      EXPECT_TRUE(all_zero(r.server_keys, sizeof r.server_keys));
      EXPECT_TRUE(all_zero(r.server_hash, sizeof r.server_hash));
      EXPECT_TRUE(log.contains(c.pos == 3 ? "Couldn't decrypt onionskin"
                                          : "Couldn't answer X25519 onion skin"))
          << log.text();
    } else {
      EXPECT_EQ(-1, onion_x25519_client_handshake(r.client.get(), r.answer, r.client_keys,
                                                  r.client_hash));
      EXPECT_TRUE(all_zero(r.client_keys, sizeof r.client_keys));
      EXPECT_TRUE(all_zero(r.client_hash, sizeof r.client_hash));
    }
  }
}

// A router answers skins made for its previous X25519 key (from a
// descriptor published before the last rotation), and no older one.
TEST(OnionX25519Test, PreviousKeyIsAnsweredOlderOnesAreNot) {
  vector_t v;
  crypto_x25519_t older = x25519_from(0x11), previous = x25519_from(0x12),
                  current = x25519_from(0x13);
  const onion_x25519_server_keys_t keys{&current, &previous, v.identity};
  struct {
    const crypto_x25519_t *made_for;
    bool answered;
  } cases[] = {{&current, true}, {&previous, true}, {&older, false}};
  for (const auto &c : cases) {
    x25519_run_t r;
    ASSERT_EQ(0, onion_x25519_skin_create(v.identity, c.made_for->public_key, &r.client, r.skin));
    LogCapture log;
    const int got =
        onion_x25519_server_handshake(r.skin, keys, r.answer, r.server_keys, r.server_hash);
    ASSERT_EQ(c.answered ? 0 : -1, got);
    if (!c.answered) {
      EXPECT_TRUE(log.contains("unknown key id"));
      continue;
    }
    ASSERT_EQ(
        0, onion_x25519_client_handshake(r.client.get(), r.answer, r.client_keys, r.client_hash));
    EXPECT_EQ(0, std::memcmp(r.server_keys, r.client_keys, sizeof r.client_keys));
  }
  // The prologue binds the router's identity: a skin made for another
  // identity with the right key fails.
  x25519_run_t r;
  uint8_t other_identity[DIGEST_LEN] = {9};
  ASSERT_EQ(0, onion_x25519_skin_create(other_identity, current.public_key, &r.client, r.skin));
  LogCapture log;
  EXPECT_EQ(-1,
            onion_x25519_server_handshake(r.skin, keys, r.answer, r.server_keys, r.server_hash));
  EXPECT_TRUE(log.contains("bad tag"));
}

// ---- Pending queue ----

class OnionQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = options.MaxOnionsPending; }
  void TearDown() override {
    connection_or_send_seam.restore();
    while (onion_queue_pop()) {
    }
    options.MaxOnionsPending = saved_;
  }
  int saved_ = 0;
  circuit_t a_, b_, c_, d_;
};

TEST_F(OnionQueueTest, LimitRefusesBeyondMaxOnionsPending) {
  options.MaxOnionsPending = 2;
  LogCapture log;
  EXPECT_EQ(0, onion_queue_push(&a_));
  EXPECT_EQ(0, onion_queue_push(&b_));
  EXPECT_EQ(-1, onion_queue_push(&c_));
  EXPECT_TRUE(log.contains("Already have 2 onions queued. Closing."));
  EXPECT_EQ(2, onion_queue_length());
  EXPECT_EQ(&a_, onion_queue_pop());
  EXPECT_EQ(&b_, onion_queue_pop());
  EXPECT_EQ(nullptr, onion_queue_pop());

  // Even with no room configured, an empty queue takes one circuit.
  options.MaxOnionsPending = 0;
  EXPECT_EQ(0, onion_queue_push(&a_));
  EXPECT_EQ(-1, onion_queue_push(&b_));
  EXPECT_EQ(1, onion_queue_length());
}

// A full queue: a link that holds fewer queued CREATEs than the busiest one
// takes the busiest one's newest place; once the two hold as many, the
// newcomer is refused as before.
TEST_F(OnionQueueTest, FloodingLinkGivesWayToOthers) {
  options.MaxOnionsPending = 4;
  // The links are records only: what is sent on them is captured.
  fixture::sent_cells.clear();
  connection_or_send_seam.replace_for_tests(fixture::capture_cell);
  connection_ptr flooder_owner = connection_create(CONN_TYPE_OR);
  connection_ptr honest_owner = connection_create(CONN_TYPE_OR);
  connection_t *flooder = flooder_owner.get();
  connection_t *honest = honest_owner.get();
  auto queued_on = [](connection_t *link, uint16_t id) {
    circuit_t *c = circuit_create(id, link);
    c->purpose = CIRCUIT_PURPOSE_RELAY;
    return c;
  };
  std::vector<circuit_t *> flood;
  for (uint16_t id = 1; id <= 4; ++id) {
    flood.push_back(queued_on(flooder, id));
    ASSERT_EQ(0, onion_queue_push(flood.back()));
  }
  EXPECT_EQ(-1, onion_queue_push(queued_on(flooder, 5)));

  LogCapture log;
  circuit_t *h1 = queued_on(honest, 1);
  EXPECT_EQ(0, onion_queue_push(h1));
  EXPECT_NE(0, flood[3]->marked_for_close);  // the flooder's newest
  EXPECT_EQ(0, flood[2]->marked_for_close);
  ASSERT_EQ(1u, fixture::sent_cells.size());  // its link hears of it
  EXPECT_EQ(flooder, fixture::sent_cells[0].conn);
  EXPECT_EQ(CELL_CMD_DESTROY, fixture::sent_cells[0].cell.command);
  EXPECT_EQ(4, fixture::sent_cells[0].cell.circ_id);
  circuit_t *h2 = queued_on(honest, 2);
  EXPECT_EQ(0, onion_queue_push(h2));
  EXPECT_NE(0, flood[2]->marked_for_close);
  EXPECT_EQ(-1, onion_queue_push(queued_on(honest, 3)));  // two each now
  EXPECT_EQ(4, onion_queue_length());
  // The links take turns at the workers.
  EXPECT_EQ(flood[0], onion_queue_pop());
  EXPECT_EQ(h1, onion_queue_pop());
  EXPECT_EQ(flood[1], onion_queue_pop());
  EXPECT_EQ(h2, onion_queue_pop());
  circuit_list_free_all();
}

TEST_F(OnionQueueTest, RemoveKeepsOrder) {
  options.MaxOnionsPending = 10;
  ASSERT_EQ(0, onion_queue_push(&a_));
  ASSERT_EQ(0, onion_queue_push(&b_));
  ASSERT_EQ(0, onion_queue_push(&c_));
  onion_queue_remove(&c_);  // the tail: a following push must still append
  ASSERT_EQ(0, onion_queue_push(&d_));
  onion_queue_remove(&a_);  // the head
  {
    LogCapture log;
    onion_queue_remove(&a_);
    EXPECT_TRUE(log.contains("not in list, probably at cpuworker."));
  }
  EXPECT_EQ(&b_, onion_queue_pop());
  EXPECT_EQ(&d_, onion_queue_pop());
  EXPECT_EQ(nullptr, onion_queue_pop());
  onion_queue_remove(&b_);  // empty queue: nothing to do
}

}  // namespace
}  // namespace kiv
