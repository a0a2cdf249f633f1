// The TLS layer of links between nodes: the process-wide context with the
// node's certificates, one kiv_tls_t per link, non-blocking handshake, reads
// and writes with the library's retry rules, and after the handshake who the
// peer claims to be and whether its certificate was signed by a given
// identity key. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "crypto_pk.h"
#include "ossl_ptr.h"
#include "seams.h"

namespace kiv {

// Results of the operations below (reads and writes return a byte count
// instead of KIV_TLS_DONE).
constexpr int KIV_TLS_DONE = 0;
constexpr int KIV_TLS_NEED_WRITE = -1;  // call again when the socket is writable
constexpr int KIV_TLS_NEED_READ = -2;   // call again when the socket is readable
constexpr int KIV_TLS_CLOSED = -3;      // the peer closed the session cleanly
constexpr int KIV_TLS_FAILED = -4;      // anything else; the link is unusable

constexpr int KIV_TLS_ST_HANDSHAKE = 0;
constexpr int KIV_TLS_ST_OPEN = 1;
constexpr int KIV_TLS_ST_CLOSED = 2;

// Lifetime of a router's link key and link certificate: the context is
// rebuilt this often.
constexpr long KIV_TLS_LINK_KEY_LIFETIME = 2 * 60 * 60;
// Lifetime written into the self-signed identity certificate.
constexpr long KIV_TLS_IDENTITY_CERT_LIFETIME = 365L * 24 * 60 * 60;
// A link reads ahead: one read() from the socket takes in as many records
// as have arrived, up to this many bytes (four full records and their
// framing), where reading record by record costs one system call for each
// record's header and one for its body. A busy link keeps its buffers from
// pass to pass; an idle one gives them back (kiv_tls_release_buffers).
constexpr int KIV_TLS_READ_BUFFER_LEN = 4 * (16384 + 2048);
// Clock skew tolerated at either end of a peer certificate's validity.
constexpr long KIV_TLS_CERT_ALLOW_SKEW = 90 * 60;
// Asked of the library; it drops what it does not implement. These are the
// suites of TLS 1.2 and below, which is all a 0.0.7 peer speaks.
constexpr char KIV_TLS_CIPHER_LIST[] = "DHE-RSA-AES128-SHA:EDH-RSA-DES-CBC3-SHA";
// TLS 1.3, offered when the context is modern: the suites in our order of
// preference (AES-GCM runs on the processor's AES instructions, ChaCha20
// where those are missing) and the key-exchange groups, X25519 first.
constexpr char KIV_TLS13_CIPHERSUITES[] =
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
constexpr char KIV_TLS13_GROUPS[] = "X25519:P-256:P-384";
constexpr char KIV_TLS_CERT_ORGANIZATION[] = "KIV";
constexpr char KIV_TLS_IDENTITY_NAME_FORMAT[] = "%s <identity>";

// A link's output buffer keeps its room once it has drained, up to this
// much: a busy link reuses it pass after pass (one batch of cells makes
// about 66 KiB of records), while one that held more at some moment gives
// the excess back at once.
constexpr size_t KIV_TLS_OUT_RETAIN = 256 * 1024;
// What reading may add to a link's output while that output waits for the
// peer to read it: the library answers some records by itself (an alert
// refusing a renegotiation under TLS 1.2, a key update asked for under TLS
// 1.3), a few dozen bytes each. A peer that keeps sending such records and
// never reads would otherwise grow the output without limit; past this many
// bytes it loses the link. (The output of one write is not counted: it is a
// batch of our own cells, bounded by the link's output buffer.)
constexpr size_t KIV_TLS_ANSWERS_MAX = 64 * 1024;

// Records made and not yet sent: out.mem[sent..len).
struct kiv_tls_out_t {
  uint8_t *mem = nullptr;
  size_t cap = 0;
  size_t len = 0;
  size_t sent = 0;
  kiv_tls_out_t() = default;
  kiv_tls_out_t(const kiv_tls_out_t &) = delete;
  kiv_tls_out_t &operator=(const kiv_tls_out_t &) = delete;
  ~kiv_tls_out_t();
};

// One link's TLS session. Owned by its connection; freed with
// kiv_tls_release.
//
// The records a write makes are not sent one by one: they gather in `out`
// and leave in one send(), so that the records of a batch of cells cost one
// system call (and one wake-up of the peer) instead of one each. The
// session writes only there; everything written goes out before anything
// new is accepted, which bounds it by one write.
struct kiv_tls_t {
  kiv_tls_out_t out;
  ossl_ptr<SSL> ssl;         // released first: its output goes to `out`
  int sock = -1;
  int state = KIV_TLS_ST_HANDSHAKE;
  int is_server = 0;   // this side accepted the TCP connection
  size_t wantwrite_n = 0;  // length of a write the library asked to retry
  // The last read asked for more from an empty socket: what the session
  // holds is no more than part of a record (kiv_tls_pending_input).
  int drained = 0;
  // The socket gave less than was asked for, so it was empty at that moment:
  // the session's next read in this pass is answered "retry" without a
  // system call that would only say so. Cleared whenever a read stops.
  int input_dry = 0;
  int input_eof = 0;  // the socket read end of file
  // Bytes reads have added to `out` since it was last empty (the library's
  // own answers); bounded by KIV_TLS_ANSWERS_MAX.
  size_t answers = 0;
};

// The test seam of the TLS layer: the clock certificates are made and judged
// by (the real function reads the wall clock). Tests move it by hours.
extern seam_t<time_t()> kiv_tls_clock_seam;

// Builds a context and makes it the one new links are created from; links
// made earlier keep theirs. A router passes its identity key, 1, its
// nickname and KIV_TLS_LINK_KEY_LIFETIME: a fresh link key and link
// certificate are made, and the identity certificate rides in the chain. A
// client passes null, 0, null and 0 and presents no certificate. With
// modern 0 the context speaks TLS 1.0 to 1.2 with KIV_TLS_CIPHER_LIST only,
// as a 0.0.7 node; with 1 it offers TLS 1.3 too (KIV_TLS13_CIPHERSUITES, no
// tickets, resumption or early data) and serves a peer that stops at 1.2
// exactly as modern 0 would. Returns 0, or -1 (logged; the previous context
// stays).
[[nodiscard]] int kiv_tls_context_create(crypto_pk_t *identity, int is_server, const char *nickname,
                                         long key_lifetime, int modern);

// A certificate as Kiv makes them: version 3, serial and not-before the
// current time, not-after lifetime seconds later, subject and issuer
// O="KIV" and CN=the given name, subject_key's public key, signed with
// signing_key using SHA-1. Null on failure ("generating certificate").
ossl_ptr<X509> kiv_tls_make_certificate(crypto_pk_t *subject_key, crypto_pk_t *signing_key,
                                        const char *subject_name, const char *issuer_name,
                                        long lifetime);

// A new session on the connected socket sock, in the handshake state; null
// if the library cannot make one. A context must exist.
kiv_tls_t *kiv_tls_new(int sock, int is_server);
// Frees the session (no close exchange is sent; the caller closes the
// socket). Null is ignored.
void kiv_tls_release(kiv_tls_t *tls);

// Runs the handshake as far as the socket allows: KIV_TLS_DONE (the state
// becomes open), KIV_TLS_NEED_READ, KIV_TLS_NEED_WRITE or KIV_TLS_FAILED.
[[nodiscard]] int kiv_tls_run_handshake(kiv_tls_t *tls);
// Reads up to len (> 0) bytes: the count, or KIV_TLS_NEED_READ,
// KIV_TLS_NEED_WRITE, KIV_TLS_CLOSED (the state becomes closed) or
// KIV_TLS_FAILED. Records that are not data (a key update, an alert) may
// make the session write an answer: it waits in the output like any other
// (kiv_tls_pending_output), and a read that takes the answers waiting past
// KIV_TLS_ANSWERS_MAX fails (logged).
[[nodiscard]] int kiv_tls_recv(kiv_tls_t *tls, char *buf, size_t len);
// Sends what an earlier call left unsent, then writes n bytes (n may be 0
// to only send what waits): the count taken, or a result code with nothing
// taken. KIV_TLS_NEED_WRITE: the socket is full and earlier output still
// waits (kiv_tls_pending_output); call again when it is writable. After
// KIV_TLS_NEED_READ the next call must pass at least as many bytes,
// starting with the same ones (the address may differ); exactly the earlier
// count is then written. Bytes taken may still wait in the session: the
// link is flushed only when kiv_tls_pending_output is 0.
[[nodiscard]] int kiv_tls_send(kiv_tls_t *tls, const char *data, size_t n);
// Bytes of records made but not yet handed to the socket.
[[nodiscard]] size_t kiv_tls_pending_output(const kiv_tls_t *tls);
// Gives the session's record buffers back to the allocator when nothing
// waits in them (a link that has gone quiet); they are made again on the
// next read or write. Costs nothing on a link that holds none.
void kiv_tls_release_buffers(kiv_tls_t *tls);
// Whether a read would return bytes without touching the socket: the
// decrypted bytes held inside the session, or 1 when records read ahead
// and not yet decrypted are held; 0 when a read needs the socket (nothing
// is held, or only part of a record after a read found the socket empty).
[[nodiscard]] int kiv_tls_pending_input(const kiv_tls_t *tls);

// The protocol version the handshake settled on, as on the wire: 0x0303
// for TLS 1.2, 0x0304 for TLS 1.3, and so on.
[[nodiscard]] int kiv_tls_protocol_version(const kiv_tls_t *tls);

// 1 when the peer presented a certificate, else 0.
[[nodiscard]] int kiv_tls_peer_sent_cert(const kiv_tls_t *tls);
// Copies the commonName of the peer certificate's subject into buf (at most
// buf_len - 1 characters and a NUL). Returns 0, or -1 when there is no
// certificate, subject or commonName, or when the name holds anything but
// letters and digits (logged at warn, except a missing commonName).
[[nodiscard]] int kiv_tls_peer_nickname(const kiv_tls_t *tls, char *buf, size_t buf_len);
// Certificates of a peer's chain looked at for its identity certificate.
constexpr int KIV_TLS_CHAIN_LOOK_MAX = 4;
// 1 when the peer proved it holds the identity key its chain presents: its
// (link) certificate is inside its validity period and signed by the key of
// a self-signed certificate of a 1024-bit RSA key in its chain; else 0. Who
// that identity is, is for the directory to say (kiv_tls_verify).
[[nodiscard]] int kiv_tls_peer_proves_identity(const kiv_tls_t *tls);
// 0 when the peer's (link) certificate is inside its validity period, give
// or take KIV_TLS_CERT_ALLOW_SKEW, and is signed by identity_key; else -1.
[[nodiscard]] int kiv_tls_verify(const kiv_tls_t *tls, crypto_pk_t *identity_key);
// The checks of kiv_tls_verify on any certificate at time now.
[[nodiscard]] int kiv_tls_check_certificate(X509 *cert, crypto_pk_t *identity_key, time_t now);

// Logs and removes every queued library error: "TLS error while %s: %s (in
// %s:%s)" or, with a null activity, "TLS error: %s (in %s:%s)".
void kiv_tls_report_errors(int severity, const char *activity);
// Ends the process with an assertion failure when the library's error
// queue is not empty (errors left behind would be blamed on the next
// operation).
void kiv_tls_assert_no_errors(const char *file, int line);

struct kiv_tls_deleter {
  void operator()(kiv_tls_t *p) const noexcept { kiv_tls_release(p); }
};
using kiv_tls_ptr = std::unique_ptr<kiv_tls_t, kiv_tls_deleter>;

}  // namespace kiv
