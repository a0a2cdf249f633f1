// The line tokenizer: arguments, objects, keys, the placement and object
// rules of each keyword, and where a span of tokens ends.
#include "dirtoken.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "crypto_pk.h"
#include "expect_assert.h"
#include "log_capture.h"
#include "router_fixture.h"

namespace kiv {
namespace {

using fixture::pem;
using fixture::test_key;

// Each dir_token_read call consumes one keyword line and any object after it, moving p past both,
// so the reads must follow the text in order; once only blank lines remain, the next read yields
// K_END.
TEST(DirToken, TokenizerReadsArgumentsAndObjects) {
  const std::string key = pem(test_key(0));
  // The router line shows that runs of spaces and a tab separate arguments and that "# note" is
  // dropped, leaving three. Platform instead keeps the rest of its line whole, inner and trailing
  // spaces included. The blank line between opt x and its object does not stop the object from
  // attaching to opt.
  const std::string text = "router  a\tb  c # note\nplatform  Kiv on x \nsigning-key\n" + key +
                           "opt x\n\n-----BEGIN X Y-----\nAAECAw==\n-----END X Y-----\n\n";
  const char *p = text.c_str();
  auto t = dir_token_read(&p, DIR_MODE_ROUTER);
  ASSERT_EQ(t->tp, K_ROUTER);
  EXPECT_EQ(t->arg_list.strings(), (std::vector<std::string>{"a", "b", "c"}));
  t = dir_token_read(&p, DIR_MODE_ROUTER);
  ASSERT_EQ(t->tp, K_PLATFORM);
  EXPECT_EQ(t->arg_list.strings(), (std::vector<std::string>{"Kiv on x "}));
  t = dir_token_read(&p, DIR_MODE_ROUTER);
  ASSERT_EQ(t->tp, K_SIGNING_KEY);
  EXPECT_EQ(t->object_label, "RSA PUBLIC KEY");
  // crypto_pk_compare returns 0 when the parsed key and test_key(0) hold the same key, whatever
  // handle each is.
  EXPECT_EQ(crypto_pk_compare(t->object_key, test_key(0)), 0);
  t = dir_token_read(&p, DIR_MODE_ROUTER);
  ASSERT_EQ(t->tp, K_OPT);
  EXPECT_EQ(t->object_label, "X Y");
  // object_body and object_len hold the decoded bytes of the object, not its base64 text.
  EXPECT_EQ(std::vector<uint8_t>(t->object_body, t->object_body + t->object_len), (std::vector<uint8_t>{0, 1, 2, 3}));
  t = dir_token_read(&p, DIR_MODE_ROUTER);
  EXPECT_EQ(t->tp, K_END);
}

// Every case is checked twice. dir_token_read must return a K_ERROR token whose error_text is the
// message, and dir_tokenize must return -1 and log the same message behind "parse error: ".
TEST(DirToken, TokenizerErrors) {
  const std::string key = pem(test_key(0));
  const std::string sig = "-----BEGIN SIGNATURE-----\nAAEC\n-----END SIGNATURE-----\n";
  // A keyword read in the wrong mode is refused, and a line with no final newline is an unexpected
  // EOF even for an unknown word. A signature object and a public key cannot stand in for each
  // other where one kind is required or forbidden.
  struct Case {
    std::string text;
    int mode;
    const char *error;
  } cases[] = {
      {"reject *:*\n", DIR_MODE_DIRECTORY, "Found a router-only token in a directory section"},
      {"running-routers a\n", DIR_MODE_ROUTER, "Found a directory-only token in a router descriptor"},
      {"platform no end", DIR_MODE_ROUTER, "Unexpected EOF"},
      {"unknownword no end", DIR_MODE_ROUTER, "Unexpected EOF"},
      {"router a b", DIR_MODE_ROUTER, "Unexpected EOF"},
      {"router-signature x\n", DIR_MODE_ROUTER, "Unexpected arguments"},
      {"router-signature\n", DIR_MODE_ROUTER, "Missing object for keyword"},
      {"router-signature\n" + key, DIR_MODE_ROUTER, "Missing object for keyword"},
      {"signing-key\n", DIR_MODE_ROUTER, "Missing publid key for keyword"},
      {"signing-key\n" + sig, DIR_MODE_ROUTER, "Missing publid key for keyword"},
      {"accept *:80\n" + sig, DIR_MODE_ROUTER, "Unexpected object for keyword"},
      {"accept *:80\n" + key, DIR_MODE_ROUTER, "Unexpected public key for keyword"},
      {"opt\n-----BEGIN -----\n", DIR_MODE_ROUTER, "Malformed object: bad begin line"},
      {"opt\n-----BEGIN X----\nAA\n-----END X-----\n", DIR_MODE_ROUTER, "Malformed object: bad begin line"},
      {"opt\n-----BEGIN X-----", DIR_MODE_ROUTER, "Malformed object: bad begin line"},
      {"opt\n-----BEGIN X-----\nAAEC\n", DIR_MODE_ROUTER, "Malformed object: missing end line"},
      {"opt\n-----BEGIN X-----\nAAEC\n-----END Y-----\n", DIR_MODE_ROUTER, "Malformed object: mismatched end tag"},
      {"opt\n-----BEGIN X-----\nAAEC\n-----END X-----", DIR_MODE_ROUTER, "Malformed object: mismatched end tag"},
      {"opt\n-----BEGIN X-----\n!!!!\n-----END X-----\n", DIR_MODE_ROUTER,
       "Malformed object: bad base64-encoded data"},
      {"opt\n-----BEGIN X-----\n" + std::string(400, 'A') + "\n-----END X-----\n", DIR_MODE_ROUTER,
       "Malformed object: bad base64-encoded data"},
      {"opt\n-----BEGIN X-----\n" + std::string(5000, 'A') + "\n-----END X-----\n", DIR_MODE_ROUTER,
       "Malformed object: missing end line"},
      {"signing-key\n" + key.substr(0, key.size() - 1), DIR_MODE_ROUTER, "Malformed object: mismatched end line"},
      {"signing-key\n-----BEGIN RSA PUBLIC KEY-----\nAAEC\n-----END RSA PUBLIC KEY-----\n", DIR_MODE_ROUTER,
       "Couldn't parse public key."},
  };
  for (const Case &c : cases) {
    const char *p = c.text.c_str();
    auto t = dir_token_read(&p, c.mode);
    EXPECT_EQ(t->tp, K_ERROR) << c.text;
    EXPECT_STREQ(t->error_text, c.error) << c.text;
    dir_token_list_t list;
    // A new LogCapture on each pass, so a message logged for one case cannot satisfy the check of
    // the next.
    LogCapture log;
    EXPECT_EQ(dir_tokenize(c.text.c_str(), nullptr, &list, c.mode), -1);
    EXPECT_TRUE(log.contains(std::string("parse error: ") + c.error));
  }
}

// The blank lines and the "# c" line after accept are skipped, and tokenizing ends at the end
// pointer given, so the reject line that starts there is never read.
TEST(DirToken, TokenizeStopsAtEndAfterBlankText) {
  const std::string text = "accept *:80\n\n# c\n\nreject *:*\n";
  dir_token_list_t list;
  const char *second = text.c_str() + text.find("reject");
  ASSERT_EQ(dir_tokenize(text.c_str(), second, &list, 0), 0);
  ASSERT_EQ(list.size(), 1u);
  // dir_token_find returns a pointer into the list itself, or nullptr when no token has that
  // keyword.
  EXPECT_EQ(dir_token_find(list, K_ACCEPT), &list[0]);
  EXPECT_EQ(dir_token_find(list, K_REJECT), nullptr);
  // Freeing a null token is a fatal assertion; EXPECT_KIV_ASSERT runs it in a child process and
  // matches the logged assertion line.
  EXPECT_KIV_ASSERT(dir_token_free(nullptr), "Assertion tok failed");
}

}  // namespace
}  // namespace kiv
