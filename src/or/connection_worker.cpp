#include "connection_worker.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "log.h"
#include "platform.h"
#include "util.h"

namespace kiv {

namespace {

// What a new worker thread is handed: its end of the socket pair, its body
// and the body's argument. The thread owns it.
struct worker_start_t {
  int fd;
  worker_fn_t body;
  void *arg;
};

void worker_thread_main(void *arg) {
  std::unique_ptr<worker_start_t> start(static_cast<worker_start_t *>(arg));
  start->body(start->fd, start->arg);
}

}  // namespace

connection_t *connection_spawn_worker(int type, uint8_t state, const char *address,
                                      worker_fn_t body, void *arg, bool *started_out) {
  *started_out = false;
  int fds[2];
  if (make_socket_pair(AF_UNIX, SOCK_STREAM, 0, fds) < 0) {
    // Out of descriptors, most likely, which a peer can bring about: the
    // pool is short a worker until the next spawn manages.
    log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN, "Couldn't construct socketpair: %s",
                        socket_strerror(errno));
    return nullptr;
  }
  // Our end closes with the record, whatever happens below; a worker that
  // was started then reads end of file and returns.
  connection_ptr owner = connection_create(type);
  owner->s = fds[0];
  (void)set_socket_nonblocking(fds[0]);
  owner->address = address;
  auto start = std::make_unique<worker_start_t>(worker_start_t{fds[1], body, arg});
  if (spawn_thread(worker_thread_main, start.get()) < 0) {
    log_message(SEVERITY_WARN, "Couldn't start a %s thread.", connection_type_name(type));
    close(fds[1]);
    return nullptr;
  }
  (void)start.release();  // the thread's now, with fds[1] and arg
  *started_out = true;
  log_message(SEVERITY_DEBUG, "just spawned a worker.");
  connection_t *conn = connection_add(&owner);
  if (!conn) {
    log_message(SEVERITY_WARN, "connection_add failed. Giving up.");
    return nullptr;
  }
  conn->state = state;
  connection_start_reading(conn);
  return conn;
}

}  // namespace kiv
