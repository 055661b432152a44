/* The floor: the same job with the fewest system calls, and nothing else.
 * Usage: floor LIST DIR. Per file: a look at the path (stat), open, fstat, one
 * read of the first 4 KiB, at most one 4-byte write, close, one report line. No checks beyond what keeps it
 * from writing a wrong size; it is a yardstick, not a tool. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char list[1 << 20];

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  int lf = open(argv[1], O_RDONLY);
  if (lf < 0) return 1;
  ssize_t n = read(lf, list, sizeof list - 1);
  close(lf);
  if (n < 0) return 1;
  list[n] = 0;
  char path[4096];
  unsigned char head[4096];
  for (char *name = strtok(list, "\n"); name; name = strtok(NULL, "\n")) {
    snprintf(path, sizeof path, "%s%s", argv[2], name);
    struct stat look, st;
    int fd = stat(path, &look) == 0 && S_ISREG(look.st_mode) ? open(path, O_RDWR) : -1;
    if (fd < 0 || fstat(fd, &st) != 0) {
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
          unsigned char b[4] = {size, size >> 8, size >> 16, size >> 24};
          printf(pwrite(fd, b, 4, h + 4) == 4 ? "Header was fixed successfully in %s.\n"
                                              : "Unable to write data to header in %s.\n", path);
        }
      }
    }
    if (fd >= 0) close(fd);
    fflush(stdout);
  }
  return 0;
}
