/* A neighbour floods a relay with frames addressed to someone else, each
 * carrying "ack_for" a fresh message id, through the public header alone.
 * What the relay holds for them is bounded as it is for any other frame:
 * the heap it keeps after 2,000 frames of 128 KB may exceed what the same
 * frames without the field leave by a little only (before, the relay kept
 * every one of them whole for half an hour, 256 MB here).
 *
 * Each flood runs in a child of its own, so that one leaves the other's
 * heap alone. The heap in use is glibc's count of its blocks, or the
 * sanitizer's count of what it handed out under AddressSanitizer (whose
 * quarantine of freed blocks makes the process's size say little).
 * `ffi_c_host_ack_flood FRAMES KB` floods with other figures by hand. */
#define _POSIX_C_SOURCE 200809L
#include <kestrane/kestrane.h>

#include "c_host_check.h"
#include "c_host_encoding.h"
#include "c_host_pipe.h"
#include "c_host_plain_handles.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#if defined(__SANITIZE_ADDRESS__)
#define FLOOD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FLOOD_ASAN 1
#endif
#endif
#ifdef FLOOD_ASAN
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

enum { FLOOD_SLACK_MB = 8 };
static uint32_t flood_frames = 2000;
static size_t flood_content = 128 * 1024;

static uint64_t heap_in_use(void) {
#ifdef FLOOD_ASAN
  return (uint64_t)__sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return (uint64_t)m.uordblks + (uint64_t)m.hblkhd;
#endif
}

/* A frame from bob to alice with `content_len` bytes of content, its id
 * and, when `acknowledging`, its "ack_for" made from `n`. */
static size_t flood_frame(char *out, size_t cap, const char *content, uint32_t n, int acknowledging) {
  char ack_for[96] = "";
  if (acknowledging) snprintf(ack_for, sizeof ack_for, "\"ack_for\":\"%08x-0000-4000-8000-00000000a11c\"", n);
  const int len = snprintf(out, cap,
                           "{\"id\":\"%08x-0000-4000-8000-00000000f100\",\"sender\":\"bob\",\"recipient\":\"alice\","
                           "\"app_id\":\"com.example.chat\",\"priority\":\"low\",\"ttl\":8,\"hop_count\":0,"
                           "\"timestamp\":1700000000000,\"content\":\"%s\",\"metadata\":{%s},\"requires_ack\":false}",
                           n, content, ack_for);
  return len > 0 && (size_t)len < cap ? (size_t)len : 0;
}

/* In the child: the relay takes the flood from mallory; the heap it keeps
 * (MB) and the peak size of the process (MB) go to the parent. */
static void flood_child(int fd, int acknowledging) {
  uint64_t relay = make_handle("relay", 0);
  start(relay);
  KestraneCallStatus s = fresh_status();
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_status_changed(clone_of(relay), 1, &s);
  hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_peer_connected(clone_of(relay), text("mallory"), &s);
  char events[65536];
  drain_events(relay, events, sizeof events);

  char *content = (char *)malloc(flood_content + 1);
  memset(content, 'a', flood_content);
  content[flood_content] = '\0';
  const size_t cap = flood_content + 1024;
  char *frame = (char *)malloc(cap);
  const uint64_t before = heap_in_use();
  int fed = 0;
  for (uint32_t n = 1; n <= flood_frames; ++n) {
    const size_t len = flood_frame(frame, cap, content, n, acknowledging);
    s = fresh_status();
    hostbind_kestrane_hostbind_fn_method_kestrane_wifi_direct_message_received(clone_of(relay), text("mallory"),
                                                                               bytes_value(frame, len), &s);
    if (s.code != 0) release(s.error_buf);
    fed += len > 0 && s.code == 0;
    if (n % 100 == 0) {
      s = fresh_status();
      hostbind_kestrane_hostbind_fn_method_kestrane_process(clone_of(relay), &s);
      drain_events(relay, events, sizeof events);
    }
  }
  const uint64_t after = heap_in_use();
  free(frame);
  free(content);
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  char line[128];
  snprintf(line, sizeof line, "%d %llu %ld\n", fed,
           (unsigned long long)(after > before ? (after - before) >> 20 : 0), usage.ru_maxrss >> 10);
  pipe_line(fd, line);
  s = fresh_status();
  hostbind_kestrane_hostbind_fn_free_kestrane(relay, &s);
}

/* The frames fed, the heap kept and the peak size, from a child's report. */
typedef struct {
  int fed;
  unsigned long long held_mb;
  long peak_mb;
} FloodFigures;

static FloodFigures run_flood(int acknowledging) {
  FloodFigures f = {0, 0, 0};
  int fd = -1;
  const pid_t child = fork_reporting(&fd);
  CHECK(child >= 0, "fork");
  if (child < 0) return f;
  if (child == 0) {
    flood_child(fd, acknowledging);
    close(fd);
    _exit(0);
  }
  char report[256];
  pipe_read_all(fd, report, sizeof report);
  const int status = reported_end(child, fd);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the flood's child ended well (status %d)", status);
  CHECK(sscanf(report, "%d %llu %ld", &f.fed, &f.held_mb, &f.peak_mb) == 3, "the child reported: %s", report);
  return f;
}

int main(int argc, char **argv) {
  if (argc > 1) flood_frames = (uint32_t)strtoul(argv[1], NULL, 10);
  if (argc > 2) flood_content = (size_t)strtoul(argv[2], NULL, 10) * 1024;
  const FloodFigures plain = run_flood(0);
  const FloodFigures acks = run_flood(1);
  printf("%d frames of %d KB from one neighbour: heap kept %llu MB without \"ack_for\", %llu MB with it "
         "(peak size %ld MB, %ld MB)\n",
         (int)flood_frames, (int)(flood_content / 1024), plain.held_mb, acks.held_mb, plain.peak_mb, acks.peak_mb);
  CHECK(plain.fed == (int)flood_frames && acks.fed == (int)flood_frames, "every frame was taken (%d, %d)", plain.fed, acks.fed);
  CHECK(acks.held_mb <= plain.held_mb + FLOOD_SLACK_MB,
        "frames carrying \"ack_for\" make the relay hold no more than others do: %llu MB against %llu MB",
        acks.held_mb, plain.held_mb);
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
