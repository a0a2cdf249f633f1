// Worker threads: a thread that runs a body on its end of a socket pair,
// with a connection of the worker's type listed on the other end, through
// which the main thread hands it work and reads its answers (the DNS and
// CPU workers).
#pragma once

#include <cstdint>

#include "connection.h"

namespace kiv {

// The body of a worker thread: it runs on the thread's end of a socket pair
// (a descriptor it then owns and closes) with the argument it was given.
using worker_fn_t = void (*)(int fd, void *arg);
// Starts a worker thread running body(fd, arg) on one end of a new socket
// pair, and lists a connection of `type` in `state`, reading, on the other
// end. Returns the listed connection, or null (logged) when no socket pair,
// no thread or no table slot could be had. *started_out says whether the
// thread runs (it then owns arg; one whose connection could not be listed
// reads end of file and returns); otherwise arg is still the caller's.
connection_t *connection_spawn_worker(int type, uint8_t state, const char *address,
                                      worker_fn_t body, void *arg, bool *started_out);

}  // namespace kiv
