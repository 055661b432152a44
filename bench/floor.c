/* The floor: the same job with the fewest system calls, and nothing else.
 * Usage: floor LIST DIR. Once: /proc/self/fd, opened for reopening. Per file: a
 * look at the path without opening it (O_PATH; beneath DIR without links, as
 * root), fstat, the reopen for reading, one read of the first 4 KiB; where the
 * size is wrong, the reopen for writing, the stop signals blocked, the RIFF size
 * at 4 and the data size, and its close; the closes and one report line, and
 * the signal mask set back after it where the file was written. No checks beyond what keeps it
 * from writing a wrong size; it is a yardstick, not a tool. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <linux/openat2.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static char list[1 << 20];

static void Put32(unsigned char *b, uint32_t n) {
  b[0] = n, b[1] = n >> 8, b[2] = n >> 16, b[3] = n >> 24;
}

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  int lf = open(argv[1], O_RDONLY);
  if (lf < 0) return 1;
  ssize_t n = read(lf, list, sizeof list - 1);
  close(lf);
  if (n < 0) return 1;
  list[n] = 0;
  const int root = geteuid() == 0;
  const int folder = open(argv[2], O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int fds = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || fds < 0) return 1;
  char path[4096], num[16];
  unsigned char head[4096];
  sigset_t stop, before;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM), sigaddset(&stop, SIGINT), sigaddset(&stop, SIGHUP), sigaddset(&stop, SIGQUIT);
  for (char *name = strtok(list, "\n"); name; name = strtok(NULL, "\n")) {
    int held = 0;
    snprintf(path, sizeof path, "%s%s", argv[2], name);
    struct open_how how = {.flags = O_PATH | O_CLOEXEC, .resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS};
    int look = root ? (int)syscall(SYS_openat2, folder, name, &how, sizeof how) : open(path, O_PATH | O_CLOEXEC);
    struct stat st;
    int fd = -1;
    if (look >= 0 && fstat(look, &st) == 0 && S_ISREG(st.st_mode)) {
      snprintf(num, sizeof num, "%d", look);
      fd = openat(fds, num, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) {
      printf("File called %s cannot be found.\n", path);
    } else {
      ssize_t got = pread(fd, head, sizeof head, 0);
      long h = 2;
      while (h + 8 <= got && memcmp(head + h, "data", 4) != 0) h += 2;
      if (h + 8 > got) {
        printf("Cannot find data block in wave file!\n");
      } else {
        uint32_t stored = head[h + 4] | head[h + 5] << 8 | head[h + 6] << 16 | (uint32_t)head[h + 7] << 24;
        uint32_t size = (uint32_t)(st.st_size - h - 8);
        if (stored == size) {
          printf("The header in %s appears to be correct.\n", path);
        } else {
          unsigned char riff[4], data[4];
          Put32(riff, (uint32_t)(st.st_size - 8));
          Put32(data, size);
          int wr = openat(fds, num, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          held = wr >= 0 && sigprocmask(SIG_BLOCK, &stop, &before) == 0;
          int ok = wr >= 0 && pwrite(wr, riff, 4, 4) == 4 && pwrite(wr, data, 4, h + 4) == 4;
          if (wr >= 0) ok = close(wr) == 0 && ok;
          printf(ok ? "Header was fixed successfully in %s.\n" : "Unable to write data to header in %s.\n", path);
        }
      }
    }
    if (fd >= 0) close(fd);
    if (look >= 0) close(look);
    fflush(stdout);
    if (held) sigprocmask(SIG_SETMASK, &before, NULL);
  }
  return 0;
}
