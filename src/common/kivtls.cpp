#include "kivtls.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "crypto_dh.h"
#include "log.h"
#include "platform.h"
#include "util.h"

namespace kiv {

namespace {

// Letters and digits: the only characters a router nickname may hold.
constexpr char NICKNAME_CHARS[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The context new links are made from. The holder is never destroyed: a
// context freed by a static destructor after the library's own exit-time
// cleanup would touch freed library state.
ossl_ptr<SSL_CTX> &global_tls_context = *new ossl_ptr<SSL_CTX>;

void tls_library_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    crypto_startup();
  });
}

// Requests the peer's certificate without judging it: the handshake accepts
// any chain, and kiv_tls_verify checks the one certificate that matters
// against the identity key the directory lists.
int accept_any_certificate(int /*preverify_ok*/, X509_STORE_CTX * /*ctx*/) { return 1; }

bool add_name_entries(X509_NAME *name, const char *common_name) {
  auto ascii = [](const char *s) { return reinterpret_cast<const unsigned char *>(s); };
  return X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, ascii(KIV_TLS_CERT_ORGANIZATION), -1,
                                    -1, 0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, ascii(common_name), -1, -1, 0) == 1;
}

// Maps the library's verdict on result r of the last operation onto
// Kiv's result codes, logging failures at `severity`. With catch_close a
// clean close by the peer gives KIV_TLS_CLOSED; without, it is a failure.
int kiv_tls_map_error(kiv_tls_t *tls, int r, int catch_close, const char *activity,
                      int severity) {
  // Taken first: anything below may change errno. (The socket's own error
  // is asked for only when it matters: a read or write that would block,
  // the common case, costs no extra system call.)
  const int call_errno = errno;
  int err = SSL_get_error(tls->ssl.get(), r);
  switch (err) {
    case SSL_ERROR_NONE:
      return KIV_TLS_DONE;
    case SSL_ERROR_WANT_READ:
      return KIV_TLS_NEED_READ;
    case SSL_ERROR_WANT_WRITE:
      return KIV_TLS_NEED_WRITE;
    case SSL_ERROR_SYSCALL: {
      errno = call_errno;
      const int saved_errno = socket_errno(tls->sock);
      if (r != 0)
        log_message(severity, "TLS error: <syscall error while %s> (errno=%d: %s)", activity,
                    saved_errno, socket_strerror(saved_errno));
      else
        log_message(severity, "TLS error: unexpected close while %s", activity);
      kiv_tls_report_errors(severity, activity);
      return KIV_TLS_FAILED;
    }
    case SSL_ERROR_ZERO_RETURN:
      if (catch_close) return KIV_TLS_CLOSED;
      log_message(severity, "TLS error: Zero return");
      kiv_tls_report_errors(severity, activity);
      return KIV_TLS_FAILED;
    default:
      kiv_tls_report_errors(severity, activity);
      return KIV_TLS_FAILED;
  }
}

int clamp_len(size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// ---- The link's output -------------------------------------------------------
//
// The session's write side is a BIO that appends to the kiv_tls_t's `out`
// and never blocks; tls_flush_output hands it to the socket.

// Makes room for n more bytes at the end of the output.
void out_reserve(kiv_tls_out_t *out, size_t n) {
  if (out->cap - out->len >= n) return;
  size_t cap = std::max<size_t>(out->cap * 2, out->len + n);
  out->mem = static_cast<uint8_t *>(mem_realloc(out->mem, cap));
  out->cap = cap;
}

int out_bio_write(BIO *bio, const char *data, size_t len, size_t *written) {
  kiv_tls_out_t *out = &static_cast<kiv_tls_t *>(BIO_get_data(bio))->out;
  out_reserve(out, len);
  std::memcpy(out->mem + out->len, data, len);
  out->len += len;
  *written = len;
  return 1;
}

long out_bio_ctrl(BIO *bio, int cmd, long /*num*/, void * /*ptr*/) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // flushing is the owner's business
    case BIO_CTRL_WPENDING: {
      const auto *tls = static_cast<const kiv_tls_t *>(BIO_get_data(bio));
      return static_cast<long>(tls->out.len - tls->out.sent);
    }
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

int link_bio_create(BIO *bio) {
  BIO_set_init(bio, 1);
  return 1;
}

using bio_read_fn = int (*)(BIO *, char *, size_t, size_t *);
using bio_write_fn = int (*)(BIO *, const char *, size_t, size_t *);
using bio_ctrl_fn = long (*)(BIO *, int, long, void *);

// A BIO type for one side of a link, its data the kiv_tls_t (null on
// failure, which creating a session reports).
BIO_METHOD *link_bio_method(const char *name, bio_read_fn read, bio_write_fn write, bio_ctrl_fn ctrl) {
  BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  if (m && ((read && !BIO_meth_set_read_ex(m, read)) || (write && !BIO_meth_set_write_ex(m, write)) ||
            !BIO_meth_set_ctrl(m, ctrl) || !BIO_meth_set_create(m, link_bio_create))) {
    BIO_meth_free(m);
    return nullptr;
  }
  return m;
}

const BIO_METHOD *out_bio_method() {
  static BIO_METHOD *method = link_bio_method("kiv link output", nullptr, out_bio_write, out_bio_ctrl);
  return method;
}

// ---- The link's input -------------------------------------------------------
//
// The session reads the socket through a BIO of ours that tells a dry socket
// from a short read: once the socket has given less than was asked, it was
// empty, and asking again in the same pass only costs a system call that
// answers EAGAIN (one per readable event on every busy link). Poll is level
// triggered, so bytes that arrive meanwhile wake the next pass.

int in_bio_read(BIO *bio, char *data, size_t len, size_t *readbytes) {
  auto *tls = static_cast<kiv_tls_t *>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *readbytes = 0;
  if (len == 0) return 0;
  if (tls->input_dry) {
    BIO_set_retry_read(bio);
    errno = EAGAIN;
    return 0;
  }
  ssize_t n;
  do {
    n = recv(tls->sock, data, len, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    if (static_cast<size_t>(n) < len) tls->input_dry = 1;
    *readbytes = static_cast<size_t>(n);
    return 1;
  }
  if (n == 0) {
    tls->input_eof = 1;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
  return 0;
}

long in_bio_ctrl(BIO *bio, int cmd, long /*num*/, void * /*ptr*/) {
  switch (cmd) {
    case BIO_CTRL_EOF:
      return static_cast<const kiv_tls_t *>(BIO_get_data(bio))->input_eof;
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

const BIO_METHOD *in_bio_method() {
  static BIO_METHOD *method = link_bio_method("kiv link input", in_bio_read, nullptr, in_bio_ctrl);
  return method;
}

// Hands the waiting ciphertext to the socket: KIV_TLS_DONE when none is
// left, KIV_TLS_NEED_WRITE when the socket is full, KIV_TLS_FAILED when it
// has failed.
int tls_flush_output(kiv_tls_t *tls) {
  kiv_tls_out_t *out = &tls->out;
  while (out->sent < out->len) {
    // MSG_NOSIGNAL: a peer that has gone is an error, never a signal.
    const ssize_t n = send(tls->sock, out->mem + out->sent, out->len - out->sent, MSG_NOSIGNAL);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return KIV_TLS_NEED_WRITE;
      log_message(SEVERITY_INFO, "TLS error: <syscall error while writing> (errno=%d: %s)", e,
                  socket_strerror(e));
      // Nothing more will leave this socket: what waits is dropped, so that
      // a link closed for the failure holds no output it could never send.
      out->len = out->sent = 0;
      return KIV_TLS_FAILED;
    }
    out->sent += static_cast<size_t>(n);
  }
  out->len = out->sent = 0;
  tls->answers = 0;
  if (out->cap > KIV_TLS_OUT_RETAIN) {
    std::free(out->mem);
    out->mem = nullptr;
    out->cap = 0;
  }
  return KIV_TLS_DONE;
}

// Room in `out` for the records of n more bytes (a record header, explicit
// IV, MAC and padding per 16 KiB at most), so that they are appended
// without moving what is already there.
void tls_reserve_output(kiv_tls_t *tls, size_t n) {
  constexpr size_t RECORD_PLAIN = 15872;  // the smallest record a large write is cut into
  constexpr size_t RECORD_OVERHEAD = 5 + 16 + 20 + 16;
  out_reserve(&tls->out, n + (n / RECORD_PLAIN + 1) * RECORD_OVERHEAD);
}

}  // namespace

void kiv_tls_report_errors(int severity, const char *activity) {
  crypto_report_errors_as(severity, "TLS", activity);
}

void kiv_tls_assert_no_errors(const char *file, int line) {
  if (ERR_peek_error() == 0) return;
  log_message(SEVERITY_ERR, "Unhandled OpenSSL errors found at %s:%d: ", file, line);
  kiv_tls_report_errors(SEVERITY_ERR, nullptr);
  assert_failed(file, line, "kiv_tls_assert_no_errors", "OpenSSL error queue is empty");
}

namespace {
time_t wall_clock() { return time(nullptr); }
}  // namespace

seam_t<time_t()> kiv_tls_clock_seam{wall_clock};

ossl_ptr<X509> kiv_tls_make_certificate(crypto_pk_t *subject_key, crypto_pk_t *signing_key,
                                        const char *subject_name, const char *issuer_name,
                                        long lifetime) {
  kiv_assert(subject_key && signing_key && subject_name && issuer_name);
  tls_library_init();
  const time_t now = kiv_tls_clock_seam();
  ossl_ptr<X509> cert(X509_new());
  ossl_ptr<X509_NAME> subject(X509_NAME_new()), issuer(X509_NAME_new());
  // Version 3 is encoded as 2.
  bool ok = cert && subject && issuer && subject_key->key && signing_key->key &&
            signing_key->has_private && X509_set_version(cert.get(), 2) == 1 &&
            ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), now) == 1 &&
            add_name_entries(subject.get(), subject_name) &&
            add_name_entries(issuer.get(), issuer_name) &&
            X509_set_subject_name(cert.get(), subject.get()) == 1 &&
            X509_set_issuer_name(cert.get(), issuer.get()) == 1 &&
            ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + lifetime) &&
            X509_set_pubkey(cert.get(), subject_key->key.get()) == 1 &&
            X509_sign(cert.get(), signing_key->key.get(), EVP_sha1()) > 0;
  if (!ok) {
    kiv_tls_report_errors(SEVERITY_WARN, "generating certificate");
    return nullptr;
  }
  return cert;
}

namespace {

// What a router's side of a link shows: a fresh link key, its certificate
// signed by the identity key, and the identity key's own certificate.
struct server_credentials_t {
  crypto_pk_ptr link_key;
  ossl_ptr<X509> link_cert, identity_cert;
};

// Makes the credentials of a router called nickname. False (logged) when a
// key or certificate could not be made.
bool make_server_credentials(crypto_pk_t *identity, const char *nickname, long key_lifetime,
                             server_credentials_t *out) {
  kiv_assert(identity && nickname);
  char identity_name[256];
  std::snprintf(identity_name, sizeof identity_name, KIV_TLS_IDENTITY_NAME_FORMAT, nickname);
  out->link_key.reset(crypto_pk_new());
  if (crypto_pk_generate(out->link_key.get()) < 0) return false;
  out->link_cert = kiv_tls_make_certificate(out->link_key.get(), identity, nickname, identity_name,
                                            key_lifetime);
  out->identity_cert = kiv_tls_make_certificate(identity, identity, identity_name, identity_name,
                                                KIV_TLS_IDENTITY_CERT_LIFETIME);
  if (!out->link_cert || !out->identity_cert) {
    log_message(SEVERITY_WARN, "Error creating certificate");
    return false;
  }
  return true;
}

// The versions and suites a context offers. False when the library
// refuses one (its errors are left queued for the caller's report).
bool context_set_protocols(SSL_CTX *ctx, int modern) {
  // Level 0 before anything is loaded: the protocol's 1024-bit RSA keys,
  // SHA-1 signatures and 1024-bit DH group are refused at any higher
  // level. The cipher list governs TLS 1.2 and below only: a 0.0.7 peer
  // gets DHE-RSA-AES128-SHA whatever this node also offers.
  SSL_CTX_set_security_level(ctx, 0);
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, modern ? TLS1_3_VERSION : TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_cipher_list(ctx, KIV_TLS_CIPHER_LIST) == 1;
  if (ok && modern) {
    // Between Kiv nodes, TLS 1.3: an ephemeral X25519 exchange and AEAD
    // records. Our order of suites wins over the client's (that only
    // decides among the TLS 1.3 suites: the 1.2 list has one usable
    // entry). Nothing is resumed: no tickets are issued (under 1.3 the
    // ticket option alone does not stop them), and no early data is sent
    // or taken.
    ok = SSL_CTX_set_ciphersuites(ctx, KIV_TLS13_CIPHERSUITES) == 1 &&
         SSL_CTX_set1_groups_list(ctx, KIV_TLS13_GROUPS) == 1 &&
         SSL_CTX_set_num_tickets(ctx, 0) == 1 && SSL_CTX_set_max_early_data(ctx, 0) == 1 &&
         SSL_CTX_set_recv_max_early_data(ctx, 0) == 1;
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }
  return ok;
}

// How a context moves records: never resumed, and tuned for a stream of
// cells.
void context_set_record_options(SSL_CTX *ctx) {
  // No tickets and no session cache: links are never resumed. Without
  // encrypt-then-MAC the library uses its combined AES-CBC-HMAC-SHA1
  // routine for records, markedly faster for a stream of cells.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_ENCRYPT_THEN_MAC);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, KIV_TLS_READ_BUFFER_LEN);
}

// A router's certificates and link key, checked against each other.
bool context_use_credentials(SSL_CTX *ctx, const server_credentials_t &creds) {
  return SSL_CTX_use_certificate(ctx, creds.link_cert.get()) == 1 &&
         SSL_CTX_add1_chain_cert(ctx, creds.identity_cert.get()) == 1 &&
         SSL_CTX_use_PrivateKey(ctx, creds.link_key->key.get()) == 1 &&
         SSL_CTX_check_private_key(ctx) == 1;
}

// The fixed group as temporary DH parameters; the context takes a
// reference of its own.
bool context_use_dh_group(SSL_CTX *ctx, const crypto_dh_t *dh) {
  EVP_PKEY *params = dh->key.get();
  if (EVP_PKEY_up_ref(params) != 1) return false;
  if (SSL_CTX_set0_tmp_dh_pkey(ctx, params) != 1) {
    EVP_PKEY_free(params);
    return false;
  }
  return true;
}

}  // namespace

int kiv_tls_context_create(crypto_pk_t *identity, int is_server, const char *nickname,
                           long key_lifetime, int modern) {
  tls_library_init();
  server_credentials_t creds;
  if (is_server && !make_server_credentials(identity, nickname, key_lifetime, &creds)) return -1;

  ossl_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  crypto_dh_ptr dh(crypto_dh_create());
  bool ok = ctx && dh && context_set_protocols(ctx.get(), modern);
  if (ok) context_set_record_options(ctx.get());
  if (ok && is_server) ok = context_use_credentials(ctx.get(), creds);
  if (ok) ok = context_use_dh_group(ctx.get(), dh.get());
  if (!ok) {
    kiv_tls_report_errors(SEVERITY_WARN, "creating TLS context");
    return -1;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, accept_any_certificate);
  // A write retried after NEED_WRITE may come from a buffer that has moved
  // (the output buffer grows and shrinks); the bytes are the same.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Sessions made from the previous context hold references of their own.
  global_tls_context = std::move(ctx);
  return 0;
}

kiv_tls_t *kiv_tls_new(int sock, int is_server) {
  kiv_assert(global_tls_context);
  ossl_ptr<SSL> ssl(SSL_new(global_tls_context.get()));
  const BIO_METHOD *in_method = in_bio_method();
  const BIO_METHOD *out_method = out_bio_method();
  ossl_ptr<BIO> in(in_method ? BIO_new(in_method) : nullptr);
  ossl_ptr<BIO> out(out_method ? BIO_new(out_method) : nullptr);
  if (!ssl || !in || !out) {
    kiv_tls_report_errors(SEVERITY_WARN, "creating TLS session");
    return nullptr;
  }
  if (is_server)
    SSL_set_accept_state(ssl.get());
  else
    SSL_set_connect_state(ssl.get());
  auto *tls = new kiv_tls_t;
  BIO_set_data(in.get(), tls);
  BIO_set_data(out.get(), tls);
  // The session owns both BIOs from here.
  SSL_set_bio(ssl.get(), in.release(), out.release());
  tls->ssl = std::move(ssl);
  tls->sock = sock;
  tls->state = KIV_TLS_ST_HANDSHAKE;
  tls->is_server = is_server;
  tls->wantwrite_n = 0;
  return tls;
}

void kiv_tls_release(kiv_tls_t *tls) { delete tls; }

int kiv_tls_run_handshake(kiv_tls_t *tls) {
  kiv_assert(tls && tls->ssl);
  kiv_assert(tls->state == KIV_TLS_ST_HANDSHAKE);
  tls->input_dry = 0;
  int r = SSL_do_handshake(tls->ssl.get());
  int err = kiv_tls_map_error(tls, r, 0, "handshaking", SEVERITY_INFO);
  if (err == KIV_TLS_FAILED) {
    // The alert that says why goes out if the socket takes it at once.
    (void)tls_flush_output(tls);
    return err;
  }
  // The flight just made must reach the peer before anything waits for its
  // answer; a finished handshake is not done until its last flight is out.
  const int flushed = tls_flush_output(tls);
  if (flushed != KIV_TLS_DONE) return flushed;
  if (err == KIV_TLS_DONE) tls->state = KIV_TLS_ST_OPEN;
  return err;
}

int kiv_tls_recv(kiv_tls_t *tls, char *buf, size_t len) {
  kiv_assert(tls && tls->ssl);
  kiv_assert(tls->state == KIV_TLS_ST_OPEN);
  kiv_assert(buf && len > 0);
  const size_t out_before = tls->out.len;
  int r = SSL_read(tls->ssl.get(), buf, clamp_len(len));
  // Only the session's own answers to what it read can have been added:
  // nothing leaves `out` during a read.
  tls->answers += tls->out.len - out_before;
  if (tls->answers > KIV_TLS_ANSWERS_MAX) {
    log_message_ratelim(60, SEVERITY_NOTICE,
                        "A TLS peer keeps sending records that need an answer and reads none of "
                        "ours (%zu bytes of answers waiting); closing the link.",
                        tls->answers);
    tls->input_dry = 0;
    ERR_clear_error();
    return KIV_TLS_FAILED;
  }
  if (r > 0) {
    tls->drained = 0;
    return r;
  }
  // This pass's reading ends here; the next one asks the socket again.
  tls->input_dry = 0;
  int err = kiv_tls_map_error(tls, r, 1, "reading", SEVERITY_INFO);
  log_message(SEVERITY_DEBUG, "returned r=%d, err=%d", r, err);
  // The session read the socket dry: whatever it still holds is part of a
  // record, which only more bytes from the socket can complete.
  if (err == KIV_TLS_NEED_READ) tls->drained = 1;
  if (err == KIV_TLS_CLOSED) {
    log_message(SEVERITY_INFO, "TLS connection closed on read");
    tls->state = KIV_TLS_ST_CLOSED;
    return err;
  }
  kiv_assert(err != KIV_TLS_DONE);
  return err;
}

int kiv_tls_send(kiv_tls_t *tls, const char *data, size_t n) {
  kiv_assert(tls && tls->ssl);
  kiv_assert(tls->state == KIV_TLS_ST_OPEN);
  // What an earlier write made leaves first: a peer that reads nothing
  // then holds at most one write's worth of records here.
  const int flushed = tls_flush_output(tls);
  if (flushed != KIV_TLS_DONE) return flushed;
  if (n == 0) return 0;
  kiv_assert(data);
  if (tls->wantwrite_n) {
    // The library insists on the same length as the write it deferred.
    kiv_assert(n >= tls->wantwrite_n);
    log_message(SEVERITY_DEBUG, "resuming pending-write, (%zu to flush, reusing %zu)", n,
                tls->wantwrite_n);
    n = tls->wantwrite_n;
    tls->wantwrite_n = 0;
  }
  const int len = clamp_len(n);
  tls_reserve_output(tls, static_cast<size_t>(len));
  tls->input_dry = 0;
  int r = SSL_write(tls->ssl.get(), data, len);
  if (r > 0) {
    // Taken: the records go out now, or when the socket has room again.
    return tls_flush_output(tls) == KIV_TLS_FAILED ? KIV_TLS_FAILED : r;
  }
  int err = kiv_tls_map_error(tls, r, 0, "writing", SEVERITY_INFO);
  if (err == KIV_TLS_NEED_READ || err == KIV_TLS_NEED_WRITE)
    tls->wantwrite_n = static_cast<size_t>(len);
  return err;
}

size_t kiv_tls_pending_output(const kiv_tls_t *tls) {
  kiv_assert(tls);
  return tls->out.len - tls->out.sent;
}

void kiv_tls_release_buffers(kiv_tls_t *tls) {
  kiv_assert(tls && tls->ssl);
  // The library keeps buffers that still hold part of a record.
  (void)SSL_free_buffers(tls->ssl.get());
  if (tls->out.len == tls->out.sent && tls->out.mem) {
    std::free(tls->out.mem);
    tls->out.mem = nullptr;
    tls->out.cap = tls->out.len = tls->out.sent = 0;
  }
}

kiv_tls_out_t::~kiv_tls_out_t() { std::free(mem); }

int kiv_tls_pending_input(const kiv_tls_t *tls) {
  kiv_assert(tls && tls->ssl);
  const int decrypted = SSL_pending(tls->ssl.get());
  if (decrypted > 0) return decrypted;
  // Records read ahead wait in the session, where no poll sees them; but
  // after a read that found the socket empty, what is held is an
  // unfinished record, and counting it would spin the loop until the rest
  // arrives.
  if (tls->drained) return 0;
  return SSL_has_pending(tls->ssl.get()) ? 1 : 0;
}

int kiv_tls_protocol_version(const kiv_tls_t *tls) {
  kiv_assert(tls && tls->ssl);
  return SSL_version(tls->ssl.get());
}

int kiv_tls_peer_sent_cert(const kiv_tls_t *tls) {
  kiv_assert(tls && tls->ssl);
  return SSL_get0_peer_certificate(tls->ssl.get()) != nullptr;
}

int kiv_tls_peer_nickname(const kiv_tls_t *tls, char *buf, size_t buf_len) {
  kiv_assert(tls && tls->ssl);
  kiv_assert(buf && buf_len > 0);
  X509 *cert = SSL_get0_peer_certificate(tls->ssl.get());
  if (!cert) {
    log_message(SEVERITY_WARN, "Peer has no certificate");
    return -1;
  }
  X509_NAME *name = X509_get_subject_name(cert);
  if (!name) {
    log_message(SEVERITY_WARN, "Peer certificate has no subject name");
    return -1;
  }
  int len = X509_NAME_get_text_by_NID(name, NID_commonName, buf, clamp_len(buf_len));
  if (len < 0) {
    buf[0] = '\0';
    ERR_clear_error();
    return -1;
  }
  // Check every byte copied: a NUL inside the name is illegal too.
  for (int i = 0; i < len; ++i) {
    if (!buf[i] || !std::strchr(NICKNAME_CHARS, buf[i])) {
      log_message(SEVERITY_WARN, "Peer certificate nickname has illegal characters.");
      buf[0] = '\0';
      return -1;
    }
  }
  return 0;
}

namespace {

// Where now lies in cert's validity, give or take KIV_TLS_CERT_ALLOW_SKEW.
enum class validity_t { unreadable, not_yet, expired, valid };
validity_t certificate_validity(X509 *cert, time_t now) {
  time_t latest_start = now + KIV_TLS_CERT_ALLOW_SKEW;
  time_t earliest_end = now - KIV_TLS_CERT_ALLOW_SKEW;
  // X509_cmp_time: -1 when the certificate's time is at or before the given
  // one, 1 when after, 0 when the time cannot be read.
  int starts = X509_cmp_time(X509_get0_notBefore(cert), &latest_start);
  int ends = X509_cmp_time(X509_get0_notAfter(cert), &earliest_end);
  if (starts == 0 || ends == 0) return validity_t::unreadable;
  if (starts > 0) return validity_t::not_yet;
  if (ends < 0) return validity_t::expired;
  return validity_t::valid;
}

}  // namespace

int kiv_tls_check_certificate(X509 *cert, crypto_pk_t *identity_key, time_t now) {
  kiv_assert(cert && identity_key);
  int result = -1;
  const validity_t validity = certificate_validity(cert, now);
  if (validity == validity_t::unreadable) {
    log_message(SEVERITY_WARN, "Certificate validity times cannot be read.");
  } else if (validity == validity_t::not_yet) {
    log_message(SEVERITY_WARN, "Certificate becomes valid in the future: possible clock skew.");
  } else if (validity == validity_t::expired) {
    log_message(SEVERITY_WARN, "Certificate already expired; possible clock skew.");
  } else if (!identity_key->key || X509_verify(cert, identity_key->key.get()) <= 0) {
    log_message(SEVERITY_WARN, "X509_verify on cert and pkey returned <= 0");
    kiv_tls_report_errors(SEVERITY_WARN, "verifying certificate");
  } else {
    result = 0;
  }
  kiv_tls_report_errors(SEVERITY_WARN, "finishing kiv_tls_verify");
  return result;
}

int kiv_tls_peer_proves_identity(const kiv_tls_t *tls) {
  kiv_assert(tls && tls->ssl);
  X509 *leaf = SSL_get0_peer_certificate(tls->ssl.get());
  STACK_OF(X509) *chain = SSL_get_peer_cert_chain(tls->ssl.get());
  if (!leaf || !chain || certificate_validity(leaf, kiv_tls_clock_seam()) != validity_t::valid)
    return 0;
  int proved = 0;
  // A Kiv chain is the link certificate (which the accepting side's chain
  // leaves out) and the identity certificate; a longer one is looked at no
  // further, so that a peer cannot make us check signatures without end.
  const int n = std::min(sk_X509_num(chain), KIV_TLS_CHAIN_LOOK_MAX);
  for (int i = 0; i < n && !proved; ++i) {
    X509 *cert = sk_X509_value(chain, i);
    if (X509_cmp(cert, leaf) == 0) continue;
    EVP_PKEY *key = X509_get0_pubkey(cert);
    // An identity key is a 1024-bit RSA key, which the identity
    // certificate is signed with as well as the link certificate.
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != PK_BYTES * 8)
      continue;
    proved = X509_verify(leaf, key) > 0 && X509_verify(cert, key) > 0;
  }
  ERR_clear_error();  // the signatures that did not verify
  return proved;
}

int kiv_tls_verify(const kiv_tls_t *tls, crypto_pk_t *identity_key) {
  kiv_assert(tls && tls->ssl);
  // On both sides this is the peer's leaf, its link certificate; the
  // identity certificate in the chain is not examined.
  X509 *cert = SSL_get0_peer_certificate(tls->ssl.get());
  if (!cert) return -1;
  return kiv_tls_check_certificate(cert, identity_key, kiv_tls_clock_seam());
}

}  // namespace kiv
