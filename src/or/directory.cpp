#include "directory.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ap.h"
#include "buffers.h"
#include "config.h"
#include "connection.h"
#include "connection_bucket.h"
#include "connection_io.h"
#include "connection_or.h"
#include "crypto_pk.h"
#include "dirserv.h"
#include "log.h"
#include "nodestate.h"
#include "platform.h"
#include "rendcommon.h"
#include "router.h"
#include "routerlist.h"
#include "stats.h"
#include "util.h"

namespace kiv {

// Every directory the authority composes fits a client's body limit.
static_assert(DIRECTORY_MAX_LEN < DIR_MAX_BODY_LEN);

namespace {

// The wall clock in microseconds, for the directory's sharing window.
int64_t now_usec() {
  struct timeval now;
  get_time_of_day(&now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

// Request lines are formatted into this many bytes.
constexpr size_t DIR_REQUEST_LINE_LEN = 8192;

constexpr const char RENDEZVOUS_URL_PREFIX[] = "/rendezvous/";
constexpr const char RENDEZVOUS_PUBLISH_URL[] = "/rendezvous/publish";

constexpr const char RESPONSE_UPLOAD_OK[] = "HTTP/1.0 200 OK\r\n\r\n";
constexpr const char RESPONSE_BAD_REQUEST[] = "HTTP/1.0 400 Bad request\r\n\r\n";
constexpr const char RESPONSE_UNAPPROVED[] = "HTTP/1.0 403 Unapproved server\r\n\r\n";
constexpr const char RESPONSE_NOT_FOUND[] = "HTTP/1.0 404 Not found\r\n\r\n";
constexpr const char RESPONSE_UNAVAILABLE[] = "HTTP/1.0 503 Directory unavailable\r\n\r\n";
constexpr const char RESPONSE_STORE_FULL[] = "HTTP/1.0 503 Directory full\r\n\r\n";

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

void write_text(connection_t *conn, std::string_view text) {
  connection_write(text.data(), text.size(), conn);
}

// ---- The directory fetch schedule (nodes that are not authorities) ----

struct fetch_schedule_t {
  // The directory servers the current round has asked in vain.
  std::vector<std::string> tried;
  // A fetch of the round failed: the next server is asked at the next tick.
  bool failover_due = false;
  // Rounds in a row in which every server failed, and when the next round
  // may start.
  int failed_rounds = 0;
  time_t retry_at = 0;
  // When the last fetch started, and how long after it an early one may
  // come (doubled by each early fetch, reset by each periodic one).
  time_t last_fetch = 0;
  time_t early_interval = DIRECTORY_EARLY_FETCH_INTERVAL;
  // The outage has been reported.
  bool outage_said = false;
};
fetch_schedule_t fetch_schedule;

void fetch_failed(const connection_t *conn) {
  fetch_schedule.tried.push_back(conn->nickname);
  fetch_schedule.failover_due = true;
}

void fetch_succeeded(const connection_t *conn) {
  fetch_schedule_t &f = fetch_schedule;
  if (f.outage_said)
    log_message(SEVERITY_NOTICE, "Directory server %s answers again.", conn->nickname.c_str());
  f.tried.clear();
  f.failover_due = false;
  f.failed_rounds = 0;
  f.retry_at = 0;
  f.outage_said = false;
}

time_t fetch_retry_delay(int failed_rounds) {
  const int doublings = std::min(failed_rounds - 1, DIRECTORY_RETRY_MAX_DOUBLINGS);
  return static_cast<time_t>(options.DirFetchPostPeriod) << doublings;
}

void fetch_round_failed(time_t now) {
  ++fetch_schedule.failed_rounds;
  const time_t delay = fetch_retry_delay(fetch_schedule.failed_rounds);
  fetch_schedule.retry_at = now + delay;
  // Said once an outage, at notice: the node goes on with the directory it
  // has (its circuits and streams do not need a fresh one).
  log_message(fetch_schedule.outage_said ? SEVERITY_INFO : SEVERITY_NOTICE,
              "No directory server answers (%d tried); keeping the directory we have and fetching "
              "again in %d seconds.",
              static_cast<int>(fetch_schedule.tried.size()), static_cast<int>(delay));
  fetch_schedule.outage_said = true;
  fetch_schedule.tried.clear();
}

// Starts a fetch from a trusted directory server the round has not asked.
// When none is left the round has failed.
void fetch_from_next_server(time_t now) {
  for (;;) {
    const routerinfo_t *server = dirserver_choose_excluding(fetch_schedule.tried);
    // A router list without a single trusted directory server is reloaded
    // from the router file (dirserver_choose says so).
    if (!server && fetch_schedule.tried.empty()) server = dirserver_choose();
    if (!server) {
      fetch_round_failed(now);
      return;
    }
    fetch_schedule.last_fetch = now;
    if (directory_initiate(server, DIR_PURPOSE_FETCH_DIRECTORY, nullptr, 0)) return;
    fetch_schedule.tried.push_back(server->nickname);  // failed at once
  }
}

// Queues the request of `purpose` on conn.
void directory_send_request(connection_t *conn, int purpose, const char *payload,
                            size_t payload_len) {
  char line[DIR_REQUEST_LINE_LEN];
  switch (purpose) {
    case DIR_PURPOSE_FETCH_DIRECTORY:
      kiv_assert(payload == nullptr);
      std::snprintf(line, sizeof line, "GET / HTTP/1.0\r\n\r\n");
      write_text(conn, line);
      return;
    case DIR_PURPOSE_UPLOAD_SERVER_DESC:
      kiv_assert(payload);
      std::snprintf(line, sizeof line, "POST / HTTP/1.0\r\nContent-Length: %d\r\n\r\n",
                    static_cast<int>(payload_len));
      write_text(conn, line);
      connection_write(payload, payload_len, conn);
      return;
    case DIR_PURPOSE_FETCH_HS_DESC:
      kiv_assert(payload && payload_len <= REND_SERVICE_ID_LEN);
      std::memcpy(conn->rend_query, payload, payload_len);
      conn->rend_query[payload_len] = '\0';
      std::snprintf(line, sizeof line, "GET %s%s HTTP/1.0\r\n\r\n", RENDEZVOUS_URL_PREFIX,
                    conn->rend_query);
      write_text(conn, line);
      return;
    case DIR_PURPOSE_UPLOAD_HS_DESC:
      kiv_assert(payload);
      std::snprintf(line, sizeof line, "POST %s HTTP/1.0\r\nContent-Length: %d\r\n\r\n",
                    RENDEZVOUS_PUBLISH_URL, static_cast<int>(payload_len));
      write_text(conn, line);
      connection_write(payload, payload_len, conn);
      return;
    default:
      kiv_assert(!"directory_send_request: unknown purpose");
  }
}

namespace {

// A fetched directory: loaded unless empty or refused. Returns 0, or -1 for
// a status other than 200 and 503.
int handle_directory_fetched(connection_t *conn, int status, const std::string &body) {
  log_message(SEVERITY_INFO, "Received directory (size %d):\n%s", static_cast<int>(body.size()),
              body.c_str());
  // Whatever else comes of it, the server has answered; a fetch that gets
  // no directory goes on to another server.
  conn->dir_answered = 1;
  if (status == 503 || body.empty()) {
    log_message(SEVERITY_INFO, "Empty directory. Ignoring.");
    fetch_failed(conn);
    return 0;
  }
  if (status != 200) {
    ++node_stats.directory_fetches_failed;
    log_message(SEVERITY_WARN, "Received http status code %d from dirserver. Failing.", status);
    fetch_failed(conn);
    return -1;
  }
  if (routerlist_load_signed_directory(body.c_str(), nullptr) < 0) {
    ++node_stats.directory_fetches_failed;
    log_message(SEVERITY_INFO, "...but parsing failed. Ignoring.");
    fetch_failed(conn);
  } else {
    ++node_stats.directory_fetches_ok;
    log_message(SEVERITY_INFO, "updated routers.");
    fetch_succeeded(conn);
  }
  directory_arrived();
  return 0;
}

// The directory server's answer to our router descriptor, counted and
// logged.
void handle_server_desc_uploaded(const connection_t *conn, int status) {
  ++(status == 200 ? node_stats.descriptor_uploads_ok : node_stats.descriptor_uploads_failed);
  switch (status) {
    case 200:
      log_message(SEVERITY_INFO, "eof (status 200) after uploading server descriptor: finished.");
      break;
    case 400:
      log_message(SEVERITY_WARN,
                  "http status 400 (bad request) response from dirserver. Malformed server "
                  "descriptor?");
      break;
    case 403:
      log_message(SEVERITY_WARN,
                  "http status 403 (unapproved server) response from dirserver. Is your clock "
                  "skewed? Have you mailed us your identity fingerprint? Are you using the "
                  "right key? See README.");
      break;
    case 503:
      log_message(SEVERITY_WARN,
                  "http status 503 response from dirserver %s: its descriptor store is full, and "
                  "it does not list this router until there is room.",
                  conn->nickname.c_str());
      break;
    default:
      log_message(SEVERITY_WARN, "http status %d response unrecognized.", status);
      break;
  }
}

// A fetched hidden-service descriptor: cached, and the connection marked as
// having brought it.
void handle_hs_desc_fetched(connection_t *conn, int status, const std::string &body) {
  log_message(SEVERITY_INFO, "Received rendezvous descriptor (size %d, status code %d)",
              static_cast<int>(body.size()), status);
  if (status == 200) {
    if (rend_cache_add(reinterpret_cast<const uint8_t *>(body.data()), body.size()) < 0) {
      log_message(SEVERITY_WARN, "Failed to store rendezvous descriptor.");
    } else {
      // The streams waiting for it hear of it when this connection
      // closes, at the end of this pass.
      conn->purpose = DIR_PURPOSE_HS_DESC_FETCHED;
    }
  } else if (status == 400) {
    log_message(SEVERITY_WARN,
                "http status 400 (bad request). Dirserver didn't like our rendezvous query?");
  }
}

// The directory server's answer to our hidden-service descriptor, logged.
void handle_hs_desc_uploaded(int status) {
  switch (status) {
    case 200:
      log_message(SEVERITY_INFO,
                  "eof (status 200) after uploading rendezvous descriptor: finished.");
      break;
    case 400:
      log_message(SEVERITY_WARN,
                  "http status 400 (bad request) response from dirserver. Malformed "
                  "rendezvous descriptor?");
      break;
    default:
      log_message(SEVERITY_WARN, "http status %d response unrecognized.", status);
      break;
  }
}

}  // namespace

// A fetched or uploaded response, complete; acts on it by purpose. Returns
// 0, or -1 where the connection failed.
int directory_client_handle_response(connection_t *conn, int status, const std::string &body) {
  switch (conn->purpose) {
    case DIR_PURPOSE_FETCH_DIRECTORY:
      return handle_directory_fetched(conn, status, body);
    case DIR_PURPOSE_UPLOAD_SERVER_DESC:
      handle_server_desc_uploaded(conn, status);
      return 0;
    case DIR_PURPOSE_FETCH_HS_DESC:
      handle_hs_desc_fetched(conn, status, body);
      return 0;
    case DIR_PURPOSE_UPLOAD_HS_DESC:
      handle_hs_desc_uploaded(status);
      return 0;
    default:
      log_message(SEVERITY_WARN, "BUG: response for unexpected purpose %d.", conn->purpose);
      return -1;
  }
}

// The client side at end of file: the whole response is buffered.
int directory_client_reached_eof(connection_t *conn) {
  std::string headers, body;
  switch (fetch_from_buf_http(conn->inbuf.get(), &headers, DIR_MAX_HEADERS_LEN, &body,
                              directory_answer_body_max(conn->purpose))) {
    case HTTP_TOO_LARGE:
      log_message(SEVERITY_WARN, "'fetch' response too large. Failing.");
      connection_mark_for_close(conn);
      return -1;
    case HTTP_MALFORMED:  // the framing said why
      connection_mark_for_close(conn);
      return -1;
    case 0:
      log_message(SEVERITY_INFO, "'fetch' response not all here, but we're at eof. Closing.");
      connection_mark_for_close(conn);
      return -1;
    default:
      break;
  }
  int status = 0;
  if (parse_http_status(headers, &status) < 0) {
    log_message(SEVERITY_WARN, "Unparseable headers. Closing.");
    connection_mark_for_close(conn);
    return -1;
  }
  int rc = directory_client_handle_response(conn, status, body);
  connection_mark_for_close(conn);
  return rc;
}

void answer_directory(connection_t *conn) {
  if (directory_warming_up()) {
    log_message(SEVERITY_INFO, "Not serving the directory before linking to its routers.");
    write_text(conn, RESPONSE_UNAVAILABLE);
    return;
  }
  const char *text = nullptr;
  size_t len = directory_current_at(&text, now_usec());
  if (len == 0) {
    log_message(SEVERITY_WARN, "My directory is empty. Closing.");
    write_text(conn, RESPONSE_UNAVAILABLE);
    return;
  }
  log_message(SEVERITY_DEBUG, "Dumping directory to client.");
  char head[DIR_REQUEST_LINE_LEN];
  std::snprintf(head, sizeof head,
                "HTTP/1.0 200 OK\r\nContent-Length: %d\r\nContent-Type: text/plain\r\n\r\n",
                static_cast<int>(len));
  write_text(conn, head);
  connection_write(text, len, conn);
}

// GET "/rendezvous/<service ID>": the cached descriptor's exact bytes.
void answer_service_descriptor(connection_t *conn, const std::string &service_id) {
  const uint8_t *bytes = nullptr;
  size_t len = 0;
  switch (rend_cache_fetch_encoded(service_id.c_str(), &bytes, &len)) {
    case -1:
      write_text(conn, RESPONSE_BAD_REQUEST);
      return;
    case 0:
      write_text(conn, RESPONSE_NOT_FOUND);
      return;
    default:
      break;
  }
  char head[DIR_REQUEST_LINE_LEN];
  std::snprintf(head, sizeof head,
                "HTTP/1.0 200 OK\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n\r\n",
                static_cast<int>(len));
  write_text(conn, head);
  connection_write(reinterpret_cast<const char *>(bytes), len, conn);
}

void directory_handle_get(connection_t *conn, const std::string &headers) {
  conn->state = DIR_CONN_STATE_WRITING;
  log_message(SEVERITY_DEBUG, "Received GET command.");
  std::string url;
  if (parse_http_url(headers, &url) < 0) {
    write_text(conn, RESPONSE_BAD_REQUEST);
    return;
  }
  if (url == "/") {
    answer_directory(conn);
    return;
  }
  if (url.rfind(RENDEZVOUS_URL_PREFIX, 0) == 0) {
    answer_service_descriptor(conn, url.substr(std::strlen(RENDEZVOUS_URL_PREFIX)));
    return;
  }
  write_text(conn, RESPONSE_NOT_FOUND);
}

void directory_handle_post(connection_t *conn, const std::string &headers,
                           const std::string &body) {
  conn->state = DIR_CONN_STATE_WRITING;
  log_message(SEVERITY_DEBUG, "Received POST command.");
  std::string url;
  if (parse_http_url(headers, &url) < 0) {
    write_text(conn, RESPONSE_BAD_REQUEST);
    return;
  }
  log_message(SEVERITY_INFO, "url '%s' posted to us.", url.c_str());
  if (url == "/") {
    const char *pos = body.c_str();
    switch (descriptor_admit(&pos)) {
      case DESCRIPTOR_UNREADABLE:
        write_text(conn, RESPONSE_BAD_REQUEST);
        return;
      case DESCRIPTOR_REFUSED:
        write_text(conn, RESPONSE_UNAPPROVED);
        return;
      case DESCRIPTOR_STORE_FULL:
        // Nothing the uploader's operator can mend (a 403 would send them
        // checking keys and clock): the authority's store is full.
        write_text(conn, RESPONSE_STORE_FULL);
        return;
      default:
        // Composed when a directory is next asked for: composing for each
        // upload would digest the whole directory a thousand times in a
        // period of a thousand routers.
        write_text(conn, RESPONSE_UPLOAD_OK);
        return;
    }
  }
  if (url.rfind(RENDEZVOUS_PUBLISH_URL, 0) == 0) {
    // The cache checks the signature, the age and the size, and logs why it
    // refuses a descriptor.
    const auto *bytes = reinterpret_cast<const uint8_t *>(body.data());
    write_text(conn, rend_cache_add(bytes, body.size()) < 0 ? RESPONSE_BAD_REQUEST
                                                              : RESPONSE_UPLOAD_OK);
    return;
  }
  write_text(conn, RESPONSE_NOT_FOUND);
}

// The server side: one request, answered once it is complete. Returns 0, or
// -1 when the connection must be closed without an answer.
int directory_handle_command(connection_t *conn) {
  std::string headers, body;
  switch (fetch_from_buf_http(conn->inbuf.get(), &headers, DIR_MAX_HEADERS_LEN, &body,
                              DIR_MAX_REQUEST_BODY_LEN)) {
    case HTTP_TOO_LARGE:
      log_message(SEVERITY_WARN, "input too large. Failing.");
      return -1;
    case HTTP_MALFORMED:  // the framing said why
      return -1;
    case 0:
      log_message(SEVERITY_DEBUG, "command not all here yet.");
      return 0;
    default:
      break;
  }
  log_message(SEVERITY_DEBUG, "headers '%s', body '%s'.", headers.c_str(), body.c_str());
  if (strncasecmp(headers.c_str(), "GET", 3) == 0) {
    directory_handle_get(conn, headers);
  } else if (strncasecmp(headers.c_str(), "POST", 4) == 0) {
    directory_handle_post(conn, headers, body);
  } else {
    log_message(SEVERITY_WARN, "Got headers '%s' with unknown command. Closing.", headers.c_str());
    return -1;
  }
  // One request per connection: whatever else the client sends is not
  // looked at, so it is not read either.
  connection_stop_reading(conn);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parsing

size_t directory_answer_body_max(int purpose) {
  switch (purpose) {
    case DIR_PURPOSE_FETCH_DIRECTORY:
      return DIR_MAX_BODY_LEN;
    case DIR_PURPOSE_FETCH_HS_DESC:
    case DIR_PURPOSE_HS_DESC_FETCHED:
      return REND_DESC_MAX_LEN + 1;
    default:
      return DIR_MAX_UPLOAD_ANSWER_BODY_LEN;
  }
}

int parse_http_status(std::string_view headers, int *code_out) {
  kiv_assert(code_out);
  auto fail = [&] {
    log_message(SEVERITY_WARN, "Failed to parse header '%.*s'", static_cast<int>(headers.size()),
                headers.data());
    return -1;
  };
  size_t i = 0;
  while (i < headers.size() && is_space(headers[i])) ++i;
  constexpr std::string_view prefix = "HTTP/1.";
  if (headers.substr(i, prefix.size()) != prefix) return fail();
  i += prefix.size();
  // Small numbers only: anything longer is out of range either way.
  auto read_number = [&](long *out) {
    size_t start = i;
    long v = 0;
    while (i < headers.size() && headers[i] >= '0' && headers[i] <= '9' && i - start < 6)
      v = v * 10 + (headers[i++] - '0');
    *out = v;
    return i > start && !(i < headers.size() && headers[i] >= '0' && headers[i] <= '9');
  };
  long minor = 0, code = 0;
  if (!read_number(&minor)) return fail();
  while (i < headers.size() && is_space(headers[i])) ++i;
  if (!read_number(&code)) return fail();
  if (minor > 1 || code < 100 || code >= 600) return fail();
  *code_out = static_cast<int>(code);
  return 0;
}

int parse_http_url(std::string_view headers, std::string *url_out) {
  kiv_assert(url_out);
  size_t i = 0;
  while (i < headers.size() && is_blank(headers[i])) ++i;
  while (i < headers.size() && !is_space(headers[i]) && headers[i] != '#') ++i;  // the method
  while (i < headers.size() && is_blank(headers[i])) ++i;
  const size_t start = i;
  while (i < headers.size() && !is_space(headers[i]) && headers[i] != '#') ++i;
  // The URL must be followed by something on its line (" HTTP/1.0").
  if (i == start || i >= headers.size() || headers[i] == '\r' || headers[i] == '\n') return -1;
  url_out->assign(headers.substr(start, i - start));
  return 0;
}

// ---------------------------------------------------------------------------
// Client

void directory_fetch(int purpose, const char *payload, size_t payload_len) {
  // A server marked down stays marked (path selection avoids it); only a
  // list without a single trusted directory server is reloaded.
  const routerinfo_t *server = dirserver_choose_excluding({});
  if (!server) server = dirserver_choose();
  (void)directory_initiate(server, purpose, payload, payload_len);
}

bool directory_fetch_in_flight() {
  for (const connection_t *conn : connection_table_get())
    if (conn->type == CONN_TYPE_DIR && conn->purpose == DIR_PURPOSE_FETCH_DIRECTORY &&
        !conn->marked_for_close)
      return true;
  return false;
}

bool directory_fetch_round(time_t now, bool early) {
  fetch_schedule_t &f = fetch_schedule;
  if (directory_fetch_in_flight() || f.failover_due) {
    log_message(SEVERITY_DEBUG, "A directory fetch is under way; not starting another.");
    return false;
  }
  if (f.failed_rounds && now < f.retry_at) return false;
  if (early) {
    if (now < f.last_fetch + f.early_interval) return false;
    f.early_interval =
        std::min(2 * f.early_interval, static_cast<time_t>(options.DirFetchPostPeriod));
  } else {
    f.early_interval = DIRECTORY_EARLY_FETCH_INTERVAL;
  }
  f.tried.clear();
  fetch_from_next_server(now);
  return true;
}

void directory_fetch_tick(time_t now) {
  fetch_schedule_t &f = fetch_schedule;
  if (directory_fetch_in_flight()) return;
  if (f.failover_due) {
    f.failover_due = false;
    fetch_from_next_server(now);
  } else if (f.failed_rounds && now >= f.retry_at) {
    f.tried.clear();
    fetch_from_next_server(now);
  }
}

int directory_fetch_failed_rounds() { return fetch_schedule.failed_rounds; }

void directory_fetch_schedule_reset() { fetch_schedule = fetch_schedule_t{}; }

void directory_client_closing(connection_t *conn) {
  // A fetch that ends without an answer (no connection, cut short, too
  // large, wedged) goes on to another server.
  if (conn->purpose == DIR_PURPOSE_FETCH_DIRECTORY && !conn->dir_answered) fetch_failed(conn);
}

int directory_post_to_all(int purpose, const char *payload, size_t payload_len) {
  routerlist_t *rl = routerlist_current();
  if (!rl) return 0;
  int started = 0;
  for (size_t i = 0; i < rl->routers.size(); ++i) {
    const routerinfo_t *router = rl->routers[i].get();
    if (!router->dir_port) continue;
    directory_initiate(router, purpose, payload, payload_len);
    ++started;
  }
  return started;
}

bool directory_initiate(const routerinfo_t *router, int purpose, const char *payload,
                        size_t payload_len) {
  switch (purpose) {
    case DIR_PURPOSE_FETCH_DIRECTORY:
      log_message(SEVERITY_DEBUG, "initiating directory fetch");
      break;
    case DIR_PURPOSE_UPLOAD_SERVER_DESC:
      log_message(SEVERITY_DEBUG, "initiating server descriptor upload");
      break;
    case DIR_PURPOSE_FETCH_HS_DESC:
      log_message(SEVERITY_DEBUG, "initiating hidden-service descriptor fetch");
      break;
    case DIR_PURPOSE_UPLOAD_HS_DESC:
      log_message(SEVERITY_DEBUG, "initiating hidden-service descriptor upload");
      break;
    default:
      log_message(SEVERITY_ERR, "Unrecognized directory connection purpose.");
      kiv_assert(!"directory_initiate: unknown purpose");
  }
  if (!router) {
    log_message(SEVERITY_WARN, "No running dirservers known. Not trying. (purpose %d)", purpose);
    return false;
  }
  // Every router from a document has one; the connection identifies the
  // server by it.
  kiv_assert(router->identity_pkey);

  connection_ptr owner = connection_create(CONN_TYPE_DIR);
  connection_t *conn = owner.get();
  conn->addr = router->addr;
  conn->port = router->dir_port;
  conn->address = router->address;
  conn->nickname = router->nickname;
  conn->identity_pkey.reset(crypto_pk_ref(router->identity_pkey));
  conn->purpose = static_cast<uint8_t>(purpose);
  conn->state = DIR_CONN_STATE_CONNECTING;
  // The response is read whole before it is looked at: a directory of
  // thousands of routers is more than any other connection buffers (and
  // only a directory fetch may take that much). A read first makes room for
  // all it may take, so the last one before a body just under the limit
  // needs that much above it.
  buf_set_max_len(conn->inbuf.get(),
                  DIR_MAX_HEADERS_LEN + directory_answer_body_max(purpose) + LINK_PADDING_READ_MAX);

  if (purpose == DIR_PURPOSE_FETCH_HS_DESC || purpose == DIR_PURPOSE_UPLOAD_HS_DESC) {
    // Hidden-service descriptors travel anonymously: the connection's socket
    // is the near end of a stream carried through a circuit to the server.
    int fd = ap_make_local_bridge(conn->address.c_str(), conn->port);
    if (fd < 0) {
      log_message(SEVERITY_WARN, "Making AP bridge to dirserver failed.");
      return false;
    }
    conn->s = fd;
    conn->state = DIR_CONN_STATE_CLIENT_SENDING;
    if (!connection_add(&owner)) {
      log_message(SEVERITY_WARN, "Couldn't list the bridged directory connection.");
      return false;
    }
    directory_send_request(conn, purpose, payload, payload_len);
    connection_start_reading(conn);
    connection_start_writing(conn);
    return true;
  }
  switch (connection_start_connect(&owner, conn->address.c_str(), conn->addr, conn->port)) {
    case -1:
      router_set_down(router->nickname.c_str());
      return false;
    case 1:
      conn->state = DIR_CONN_STATE_CLIENT_SENDING;
      break;
    default:
      break;
  }
  directory_send_request(conn, purpose, payload, payload_len);
  connection_set_poll_events(conn, POLL_EVENTS_CONNECTING);
  return true;
}

int directory_on_connected(connection_t *conn) {
  kiv_assert(conn->state == DIR_CONN_STATE_CONNECTING);
  log_message(SEVERITY_INFO, "Dir connection to router %s:%u established.", conn->address.c_str(),
              static_cast<unsigned>(conn->port));
  conn->state = DIR_CONN_STATE_CLIENT_SENDING;
  return 0;
}

int directory_on_flushed(connection_t *conn) {
  switch (conn->state) {
    case DIR_CONN_STATE_CLIENT_SENDING:
      log_message(SEVERITY_DEBUG, "client finished sending command.");
      conn->state = DIR_CONN_STATE_CLIENT_READING;
      connection_stop_writing(conn);
      return 0;
    case DIR_CONN_STATE_WRITING:
      log_message(SEVERITY_INFO, "Finished writing server response. Closing.");
      connection_mark_for_close(conn);
      return 0;
    default:
      log_message(SEVERITY_WARN, "BUG: called in unexpected state %d.", conn->state);
      return -1;
  }
}

int directory_process_inbuf(connection_t *conn) {
  kiv_assert(conn && conn->type == CONN_TYPE_DIR);
  if (conn->inbuf_eof) {
    if (conn->state != DIR_CONN_STATE_CLIENT_READING) {
      log_message(SEVERITY_INFO, "conn reached eof, not reading. Closing.");
      connection_close_now(conn);
      connection_mark_for_close(conn);
      return -1;
    }
    return directory_client_reached_eof(conn);
  }
  if (conn->state == DIR_CONN_STATE_AWAITING_COMMAND) {
    if (directory_handle_command(conn) < 0) {
      connection_mark_for_close(conn);
      return -1;
    }
    return 0;
  }
  // A client reads the whole response before looking at it; one already
  // past both limits will never be accepted, so it is not buffered further.
  if (conn->state == DIR_CONN_STATE_CLIENT_READING &&
      buf_datalen(conn->inbuf.get()) >=
          DIR_MAX_HEADERS_LEN + directory_answer_body_max(conn->purpose)) {
    log_message(SEVERITY_WARN, "'fetch' response too large. Failing.");
    connection_mark_for_close(conn);
    return -1;
  }
  log_message(SEVERITY_DEBUG, "Got data, not eof. Leaving on inbuf.");
  return 0;
}

int directory_accepted(connection_t *conn) {
  kiv_assert(conn->purpose == DIR_PURPOSE_SERVE && conn->state == DIR_CONN_STATE_AWAITING_COMMAND);
  // The answer to GET / is the whole directory, queued at once.
  buf_set_max_len(conn->outbuf.get(), DIR_MAX_HEADERS_LEN + DIR_MAX_BODY_LEN);
  return 0;
}

void directory_check_wedged(connection_t *conn, time_t now) {
  if (conn->last_write_time + DIR_CONN_WEDGED_SECONDS >= now) return;
  log_message(SEVERITY_WARN, "Expiring wedged directory conn (fd %d, purpose %d)", conn->s,
              conn->purpose);
  if (conn->outbuf_flush_len) {
    if (conn->s >= 0 && flush_buf(conn->s, conn->outbuf.get(), &conn->outbuf_flush_len) >= 0) {
      connection_mark_for_close(conn);
      conn->hold_until_flushed = 1;
    } else {
      log_message(SEVERITY_WARN, "flushing expired directory conn failed.");
      connection_close_now(conn);
      connection_mark_for_close(conn);
    }
  } else {
    connection_mark_for_close(conn);
  }
}

void directory_arrived() {
  log_message(SEVERITY_INFO, "A directory has arrived.");
  node_state().directory_fetched = true;
  node_unknown_routers_forget_known(
      [](const char *nickname) { return router_by_nickname(nickname) != nullptr; });
  // The service manager hears of the first one (the node's progress).
  if (!node_stats.directory_arrived_at) platform_notify("STATUS=Directory arrived");
  node_stats.directory_arrived_at = time(nullptr);
  // A router links to every router it knows, so that circuits can be
  // extended through it to any of them.
  if (options.ORPort) router_connect_all();
}

void descriptor_upload() {
  const char *desc = my_descriptor_if_built();
  if (!desc) {
    log_message(SEVERITY_WARN, "No descriptor; skipping upload");
    return;
  }
  (void)directory_post_to_all(DIR_PURPOSE_UPLOAD_SERVER_DESC, desc, std::strlen(desc));
}

}  // namespace kiv
