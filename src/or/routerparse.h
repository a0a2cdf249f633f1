// Router descriptors read from text, and what reading any signed document
// needs: the rule for which bytes are signed, the check of a signature
// object, and the published-time syntax. Signed directories are read by
// dirparse; descriptors are written by routerwrite.
//
// Nothing here does network or file I/O, and nothing here reads the node's
// own router list: callers hand in NUL-terminated text and receive records
// they then own. Every input is treated as hostile: a malformed, truncated
// or oversized document is refused with a warning, never trusted. Main
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "routerinfo.h"

namespace kiv {

struct crypto_pk_t;
struct dir_token_t;

// Document limits.
constexpr int DIR_SIGNATURE_LEN = 128;  // an RSA-1024 signature block
// The label of a signature object ("-----BEGIN SIGNATURE-----").
constexpr std::string_view DIR_SIGNATURE_LABEL = "SIGNATURE";
// Latest year a published time may carry: the written form has four digits.
constexpr uint32_t PUBLISHED_YEAR_MAX = 9999;

// ---------------------------------------------------------------------------
// Signed regions and signatures

// Digests of the signed regions: from "router " through the line feed after
// "router-signature", and from "signed-directory" through the line feed
// after "directory-signature". 0 and the 20-byte SHA-1, or -1.
[[nodiscard]] int descriptor_digest(const char *s, uint8_t *digest_out);
[[nodiscard]] int directory_digest(const char *s, uint8_t *digest_out);
// Digest of the region from the first start_kw through the line feed ending
// the first end_kw line after it, both searched no further than limit (null:
// the whole string). When end_kw_pos is given it receives where end_kw was
// found, so that callers can check it is the line they tokenized. 0, or -1
// after a warning.
[[nodiscard]] int signed_region_digest(const char *s, const char *limit, const char *start_kw,
                                       const char *end_kw, uint8_t *digest_out,
                                       const char **end_kw_pos);

// Whose signature is being checked; decides the wording of the warnings.
enum class signed_doc_t { descriptor, directory };
// True when the signature object in tok carries exactly the digest under key;
// logs the reader's warning when it does not.
bool signature_matches(crypto_pk_t *key, const dir_token_t *tok, const uint8_t *digest,
                       signed_doc_t doc);

// ---------------------------------------------------------------------------
// Descriptors

// A new routerinfo from the text between start and end (null end: the end of
// the string), with its signature verified; null on any failure. The caller
// owns the result.
routerinfo_t *descriptor_parse(const char *start, const char *end);
// Reads consecutive descriptors from *s, replaces *list (freeing any previous
// one) with a new routerlist_t and leaves *s after the last descriptor.
// n_running -1 marks every router running; otherwise a router is running when
// its nickname is one of running_names, ignoring case. Bad descriptors are
// skipped. Returns 0.
[[nodiscard]] int descriptor_list_parse(const char **s, routerlist_t **list, int n_running,
                                        const std::vector<std::string> *running_names);
// descriptor_list_parse told where the text ends, with the running names
// as views that outlive the call (null: every router runs): the directory
// reader's names are views into the directory.
void descriptor_list_read(const char **s, const char *text_end, routerlist_t **list,
                          const std::vector<std::string_view> *running_names);

// ---------------------------------------------------------------------------
// Time

// "%Y-%m-%d %H:%M:%S" in UTC. 0 and the time, or -1 (unparseable,
// nonsensical, or not representable).
[[nodiscard]] int published_time_parse(const char *s, time_t *t_out);
// The same for a text that need not end with a NUL (a token's argument).
[[nodiscard]] int published_time_parse_view(std::string_view text, time_t *t_out);
// Writes t as "%Y-%m-%d %H:%M:%S" in UTC into buf; false when t is out of
// range or the buffer too small.
bool published_time_format(time_t t, char *buf, size_t size);

}  // namespace kiv
