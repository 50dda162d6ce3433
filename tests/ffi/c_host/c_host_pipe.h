/* What the C host tests that fork share: a child with a pipe to its parent,
 * its report written whole to it (the child ends, status 3, when it
 * cannot), and the parent's reading of it and wait for the child. */
#ifndef KESTRANE_TESTS_C_HOST_PIPE_H
#define KESTRANE_TESTS_C_HOST_PIPE_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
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

/* Forks with a pipe from the child to the parent: 0 in the child, `*fd` the
 * write end; the child's pid in the parent, `*fd` the read end; -1 when the
 * pipe or the child cannot be made. What the parent's stdout and stderr
 * held goes out first, so that the child does not print it again. */
static inline pid_t fork_reporting(int *fd) {
  fflush(stdout);
  fflush(stderr);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  close(fds[child == 0 ? 0 : 1]);
  *fd = fds[child == 0 ? 1 : 0];
  return child;
}

/* Closes the read end, read, and waits for the child: its wait status. */
static inline int reported_end(pid_t child, int fd) {
  close(fd);
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

#endif
