// Test seams: the few calls that unit tests redirect, so that they can see
// or shape what would otherwise need a peer, a worker thread, a resolver, a
// directory server or hours on the clock.
//
// A seam is a named object that its module always calls through; it holds
// the real function, and only tests replace it (replace_for_tests, undone
// by restore). No call site asks whether a test is running: the node calls
// the real function through the seam like any other. The seams are listed
// in docs/ARCHITECTURE.md; each is declared in its module's header, named
// for its module ("<module>_<call>_seam").
//
// A seam may be called from any thread (the resolver's is called by its
// workers); tests replace a seam before the threads that call it start, or
// while they are idle.
#pragma once

#include <atomic>
#include <utility>

namespace kiv {

template <typename Signature>
class seam_t;

template <typename R, typename... Args>
class seam_t<R(Args...)> {
 public:
  using fn_t = R (*)(Args...);

  constexpr explicit seam_t(fn_t real) : real_(real), current_(real) {}
  seam_t(const seam_t &) = delete;
  seam_t &operator=(const seam_t &) = delete;

  R operator()(Args... args) const {
    return current_.load(std::memory_order_relaxed)(std::forward<Args>(args)...);
  }

  // Tests only: calls go to fn (the real function again for null) until
  // restore.
  void replace_for_tests(fn_t fn) { current_.store(fn ? fn : real_, std::memory_order_relaxed); }
  void restore() { current_.store(real_, std::memory_order_relaxed); }

 private:
  const fn_t real_;
  std::atomic<fn_t> current_;
};

}  // namespace kiv
