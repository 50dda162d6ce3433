/* What the C host tests that fork share: a child's report to its parent,
 * written whole to a pipe (the child ends, status 3, when it cannot). */
#ifndef KESTRANE_TESTS_C_HOST_PIPE_H
#define KESTRANE_TESTS_C_HOST_PIPE_H

#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static inline void pipe_line(int fd, const char *line) {
  size_t n = strlen(line);
  while (n > 0) {
    ssize_t w = write(fd, line, n);
    if (w <= 0) _exit(3);
    line += w;
    n -= (size_t)w;
  }
}

#endif
