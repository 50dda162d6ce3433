/* Directory trees for the plain-C host tests: a fresh root for a run's
 * stores, removal, and, for the tests that save a device's stores and start
 * again from them, a copy made in this process (no forks: a sanitized
 * process forks slowly). */
#ifndef KESTRANE_TESTS_C_HOST_DIRS_H
#define KESTRANE_TESTS_C_HOST_DIRS_H

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Removes a directory and all below it (nothing when it is not there). */
static inline void remove_tree(const char *path) {
  DIR *dir = opendir(path);
  if (!dir) {
    unlink(path);
    return;
  }
  for (struct dirent *e; (e = readdir(dir)) != NULL;) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char child[1024];
    if (snprintf(child, sizeof child, "%s/%s", path, e->d_name) >= (int)sizeof child) continue;
    remove_tree(child);
  }
  closedir(dir);
  rmdir(path);
}

/* Copies a directory tree, files and all, to `to`, which must not exist; 0 on a failure. */
static inline int copy_tree(const char *from, const char *to) {
  DIR *dir = opendir(from);
  if (!dir) return 0;
  int ok = mkdir(to, 0700) == 0;
  for (struct dirent *e; ok && (e = readdir(dir)) != NULL;) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char a[1024], b[1024];
    const int la = snprintf(a, sizeof a, "%s/%s", from, e->d_name);
    const int lb = snprintf(b, sizeof b, "%s/%s", to, e->d_name);
    struct stat st;
    if (la >= (int)sizeof a || lb >= (int)sizeof b || stat(a, &st) != 0) {
      ok = 0;
    } else if (S_ISDIR(st.st_mode)) {
      ok = copy_tree(a, b);
    } else {
      int in = open(a, O_RDONLY), out = open(b, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      char buf[65536];
      ssize_t n;
      while (in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0) ok = ok && write(out, buf, (size_t)n) == n;
      ok = ok && in >= 0 && out >= 0;
      if (in >= 0) close(in);
      if (out >= 0) close(out);
    }
  }
  closedir(dir);
  return ok;
}

/* A fresh directory "kestrane-`name`-XXXXXX" into `root`, in /dev/shm where
 * it can be written, else in /tmp; 0 on a failure. The including file
 * defines _POSIX_C_SOURCE 200809L first. */
static inline int make_store_root(char *root, size_t cap, const char *name) {
  const int n = snprintf(root, cap, "%s/kestrane-%s-XXXXXX", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp", name);
  return n > 0 && (size_t)n < cap && mkdtemp(root) != NULL;
}

/* `to` made again as a copy of `from`. */
static inline int replace_tree(const char *from, const char *to) {
  remove_tree(to);
  return copy_tree(from, to);
}

#endif
