/* What the C host tests that fork share: a child's report to its parent,
 * written whole to a pipe (the child ends, status 3, when it cannot), and
 * the parent's reading of it. */
#ifndef KESTRANE_TESTS_C_HOST_PIPE_H
#define KESTRANE_TESTS_C_HOST_PIPE_H

#include <errno.h>
#include <stdlib.h>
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

/* Each whole line of the report on `fd` (its newline cut off) to `take`,
 * until the child closes its end. */
static inline void pipe_read_lines(int fd, void (*take)(char *line)) {
  char buf[8192];
  size_t at = 0, cap = 4096;
  char *line = (char *)malloc(cap);
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (at + 1 >= cap) line = (char *)realloc(line, cap *= 2);
      if (buf[i] == '\n') {
        line[at] = '\0';
        take(line);
        at = 0;
      } else {
        line[at++] = buf[i];
      }
    }
  }
  free(line);
}

/* The report on `fd` until the child closes its end, as one text cut to `cap`. */
static inline void pipe_read_all(int fd, char *out, size_t cap) {
  size_t n = 0;
  for (ssize_t r; n < cap - 1 && (r = read(fd, out + n, cap - 1 - n)) > 0;) n += (size_t)r;
  out[n] = '\0';
}

#endif
