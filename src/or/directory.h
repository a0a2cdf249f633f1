// The directory protocol: a minimal HTTP/1.0, one request per TCP
// connection, the response ending when the server closes. As a client a node
// fetches the signed directory and uploads its own descriptor; with a
// DirPort it also answers those requests. This module frames, sends and
// parses the messages and hands the documents on (the router list reads a
// fetched directory, the authority admits an uploaded descriptor and serves
// its signed directory); it does not read or write the documents itself.
//
// Purposes served today: DIR_PURPOSE_FETCH_DIRECTORY and
// DIR_PURPOSE_UPLOAD_SERVER_DESC over direct TCP, and DIR_PURPOSE_SERVE for
// GET "/", POST "/", GET "/rendezvous/<service ID>" (the cached hidden-service
// descriptor: 400 for a malformed ID, 404 for an unknown one) and POST
// "/rendezvous/publish" (200 when the descriptor cache takes the body, 400
// when it refuses it). The client purposes for hidden-service descriptors
// reach the server through a local bridge into a circuit; they plug in at
// directory_initiate and directory_client_handle_response, and until then
// are refused as unknown (an internal error).
//
// Main thread only.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace kiv {

struct connection_t;
struct routerinfo_t;

// Framing limits: a header block of this many bytes or more, or a body of
// this many bytes or more, is refused. A response body (a signed directory)
// may be up to 16 MiB, room for about 14,000 routers, and no more, so that
// a server cannot make a client buffer without end. A request body is a
// router or service descriptor of a few kilobytes: the server keeps its
// limit low, so that every connection a stranger opens costs it little.
constexpr size_t DIR_MAX_HEADERS_LEN = 50000;
constexpr size_t DIR_MAX_BODY_LEN = 16 * 1024 * 1024;
constexpr size_t DIR_MAX_REQUEST_BODY_LEN = 500000;
// The answer to an upload is a status line; an answer body past this is
// refused, so that a directory server can make an uploader buffer little.
constexpr size_t DIR_MAX_UPLOAD_ANSWER_BODY_LEN = 4096;
// The most a client buffers of the answer body to a request of `purpose`:
// DIR_MAX_BODY_LEN for the directory, a hidden-service descriptor's limit
// for its fetch, DIR_MAX_UPLOAD_ANSWER_BODY_LEN for uploads. A body of this
// many bytes or more is refused.
[[nodiscard]] size_t directory_answer_body_max(int purpose);

// Starts one request of `purpose` to a directory server picked by
// dirserver_choose. payload (len bytes) is what the purpose sends, null for
// a fetch.
void directory_fetch(int purpose, const char *payload, size_t payload_len);
// Starts one request of `purpose` to every router of the router list that
// has a directory port. Returns how many were started.
int directory_post_to_all(int purpose, const char *payload, size_t payload_len);
// Opens a directory connection to `router` (null: a warning, nothing is
// done) and queues the request. A router that cannot be reached at once is
// marked down. Whether a connection was opened.
bool directory_initiate(const routerinfo_t *router, int purpose, const char *payload,
                        size_t payload_len);

// ---- Fetching the directory (a node that is not an authority) ----
//
// One fetch is in flight at most. A round of fetches asks one trusted
// directory server after another: a fetch that fails (no connection, no
// answer, an error, a directory that cannot be read) goes on to a server
// the round has not asked, within a second (directory_fetch_tick). When
// every server has failed the round has failed, and the node keeps the
// directory it has: the next round starts DirFetchPostPeriod later,
// doubled after each failed round up to 2^DIRECTORY_RETRY_MAX_DOUBLINGS
// periods, instead of every period; neither the period nor an early wish
// starts one sooner. An outage is said once, at notice; a directory that
// arrives ends it.
constexpr int DIRECTORY_RETRY_MAX_DOUBLINGS = 3;
// An early fetch (a router the directory lacks linked to this node) comes
// at least this long after the previous fetch; each early fetch doubles the
// wait, up to DirFetchPostPeriod, and each periodic fetch resets it.
constexpr time_t DIRECTORY_EARLY_FETCH_INTERVAL = 10;
// A directory server whose address has not answered a connect this long is
// given up (and marked down).
constexpr time_t DIR_CONNECT_SECONDS = 20;

// Starts a round of fetching the directory at now: the period's (early
// false) or an early one. Returns whether it started; it does not while a
// fetch is under way, while failed rounds back off, or (early) before the
// early interval has passed.
bool directory_fetch_round(time_t now, bool early);
// Once a second: the next server after a failed fetch, and the round a
// back-off waited for.
void directory_fetch_tick(time_t now);
[[nodiscard]] bool directory_fetch_in_flight();
// Rounds in a row in which no directory server answered.
[[nodiscard]] int directory_fetch_failed_rounds();
// Forgets the schedule (tests).
void directory_fetch_schedule_reset();
// A directory client connection is about to close.
void directory_client_closing(connection_t *conn);

// The connection layer's hand-offs. Each returns 0, or -1 when the
// connection failed (it is then marked for close).
[[nodiscard]] int directory_process_inbuf(connection_t *conn);
[[nodiscard]] int directory_on_flushed(connection_t *conn);
[[nodiscard]] int directory_on_connected(connection_t *conn);

// Reads the status line at the start of a response's header block:
// "HTTP/1.<minor> <code>", minor 0 or 1, 100 <= code < 600. Returns 0 with
// the code in *code_out, or -1 (logged).
[[nodiscard]] int parse_http_status(std::string_view headers, int *code_out);
// Reads the URL of a request's first line ("<method> <url> <anything>").
// Returns 0 with the URL in *url_out, or -1 for a request line without a URL
// or with nothing after it.
[[nodiscard]] int parse_http_url(std::string_view headers, std::string *url_out);

// A directory connection that has written nothing for longer is wedged.
constexpr time_t DIR_CONN_WEDGED_SECONDS = 300;

// A directory connection accepted on the directory port, already in its
// first state. Returns 0.
int directory_accepted(connection_t *conn);
// Once a second: a connection wedged for DIR_CONN_WEDGED_SECONDS is closed
// (after one last try to flush what it has).
void directory_check_wedged(connection_t *conn, time_t now);

// Called when a directory has been fetched and accepted, and at start-up on
// a directory server: client circuits may be built from now on, and a router
// links to every router it knows.
void directory_arrived();

// Posts this node's signed descriptor to every directory server of the
// router list; without a descriptor, a warning and nothing else.
void descriptor_upload();

}  // namespace kiv
