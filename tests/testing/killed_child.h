#pragma once

// A child process that reports to the test through a pipe and is killed at
// a random moment: how the store tests check that a write cut short by a
// kill never loses what was already confirmed.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <utility>

namespace kestrane::testing {

struct ReportingChild {
  pid_t pid = -1;       // -1: the pipe or the fork failed
  int from_child = -1;  // the read end; the child writes to the other
};

// Runs `body(write_fd)` in a forked child; the body never returns (it is
// killed or ends with _exit).
template <class Body>
ReportingChild fork_reporting_child(Body&& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (child == 0) {
    ::close(fds[0]);
    std::forward<Body>(body)(fds[1]);
  }
  ::close(fds[1]);
  return {child, fds[0]};
}

// Waits up to `max_wait_us` (drawn from `gen`), kills the child and reaps it;
// returns its wait status.
inline int kill_at_random(pid_t child, std::mt19937& gen, useconds_t max_wait_us) {
  ::usleep(std::uniform_int_distribution<useconds_t>(0, max_wait_us)(gen));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

}  // namespace kestrane::testing
