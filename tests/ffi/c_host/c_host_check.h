/* What the plain-C host tests share: counted checks that report and go on,
 * and a zeroed call status. Each test is its own program, so the counters
 * are file-local. */
#ifndef KESTRANE_TESTS_C_HOST_CHECK_H
#define KESTRANE_TESTS_C_HOST_CHECK_H

#include <kestrane/kestrane.h>

#include <stdio.h>
#include <string.h>

static int passed;
static int failed;

#define CHECK(cond, ...)                                           \
  do {                                                             \
    if (cond) {                                                    \
      ++passed;                                                    \
    } else {                                                       \
      ++failed;                                                    \
      fprintf(stderr, "%s:%d: check failed: ", __FILE__, __LINE__); \
      fprintf(stderr, __VA_ARGS__);                                \
      fputc('\n', stderr);                                         \
    }                                                              \
  } while (0)

static KestraneCallStatus fresh_status(void) {
  KestraneCallStatus s;
  memset(&s, 0, sizeof s);
  return s;
}

#endif
