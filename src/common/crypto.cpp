/*
 * Starts the library once, logs its queued errors, and reads and writes private keys as
 * unencrypted PEM. Both key-file functions report library failures through crypto_report_errors.
 * That function empties the error queue as it logs, so one failure is never logged twice.
 */
#include "crypto.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>
#include <mutex>
#include <string>

#include "log.h"
#include "platform.h"
#include "util.h"

namespace kiv {

namespace {

const char *or_null(const char *s) { return (s && *s) ? s : "(null)"; }

// Accepts only letters, digits and the characters in the strchr set. An empty path passes, since
// the loop never runs.
bool path_chars_ok(const char *path) {
  for (const char *c = path; *c; ++c) {
    bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
              std::strchr(".-_/\\ ", *c) != nullptr;
    if (!ok) return false;
  }
  return true;
}

// Keys on disk are never encrypted: refuse at once instead of prompting.
int no_password_cb(char *, int, int, void *) { return 0; }

}  // namespace

// ---------------------------------------------------------------- start-up

void crypto_startup() {
  static std::once_flag once;
  // call_once runs this exactly once, even when several threads start together; every later call
  // returns at once.
  std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); });
}

void crypto_shutdown() {}

void crypto_report_errors_as(int severity, const char *who, const char *activity) {
  const char *func = nullptr;
  unsigned long e;
  // Each call pops the oldest queued error with its function name. 0 means the queue is empty, so
  // nothing is left for a later report.
  while ((e = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr)) != 0) {
    const char *reason = or_null(ERR_reason_error_string(e));
    const char *lib = or_null(ERR_lib_error_string(e));
    if (activity)
      log_message(severity, "%s error while %s: %s (in %s:%s)", who, activity, reason, lib,
                  or_null(func));
    else
      log_message(severity, "%s error: %s (in %s:%s)", who, reason, lib, or_null(func));
  }
}

void crypto_report_errors(int severity, const char *activity) {
  crypto_report_errors_as(severity, "crypto", activity);
}

// ---------------------------------------------------------------- private-key files

bool crypto_private_key_read(const char *path, const char *activity, ossl_ptr<EVP_PKEY> *out) {
  kiv_assert(path && out);
  if (!path_chars_ok(path)) return false;
  // A file that cannot be opened leaves bio null. The key then stays null and takes the same
  // report path as a file holding no key.
  ossl_ptr<BIO> bio(BIO_new_file(path, "rb"));
  ossl_ptr<EVP_PKEY> key;
  if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password_cb, nullptr));
  if (!key) {
    crypto_report_errors(SEVERITY_WARN, activity);
    return false;
  }
  *out = std::move(key);
  return true;
}

int crypto_private_key_write(EVP_PKEY *key, const char *structure, const char *path,
                             const char *activity) {
  kiv_assert(key && structure && path);
  ossl_ptr<OSSL_ENCODER_CTX> ectx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", structure, nullptr));
  unsigned char *data = nullptr;
  size_t len = 0;
  // Zero encoders means none fits this key type and structure, so nothing is encoded.
  if (!ectx || OSSL_ENCODER_CTX_get_num_encoders(ectx.get()) == 0 ||
      !OSSL_ENCODER_to_data(ectx.get(), &data, &len)) {
    crypto_report_errors(SEVERITY_WARN, activity);
    return -1;
  }
  // The text is the secret itself: wipe every copy once written.
  std::string text(reinterpret_cast<const char *>(data), len);
  OPENSSL_clear_free(data, len);
  int r = write_file(path, text.c_str());
  // The text is wiped whatever write_file returned, and its result is passed on unchanged.
  OPENSSL_cleanse(text.data(), text.size());
  return r;
}

}  // namespace kiv
