/* Stands in for `which` and `spd-say` in the speech benchmark, chosen by the
 * name it is started under. A speaking spd-say (any start but "-C") first
 * appends the time it started, in nanoseconds of the realtime clock, to the
 * file named by BENCH_SPEECH_STAMPS; then, when BENCH_REAL_SPD_SAY names the
 * real program, it becomes that program with the same arguments. Being a
 * compiled program keeps a shell's start-up out of the figures. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

static void stamp_start(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const char *file = getenv("BENCH_SPEECH_STAMPS");
  if (!file) return;
  int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[64];
  int n = snprintf(line, sizeof line, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  if (n > 0) (void)!write(fd, line, (size_t)n);
  close(fd);
}

int main(int argc, char **argv) {
  if (argc < 1 || strcmp(base_name(argv[0]), "spd-say") != 0) return 0; /* which: found */
  if (!(argc == 2 && strcmp(argv[1], "-C") == 0)) stamp_start();
  const char *real = getenv("BENCH_REAL_SPD_SAY");
  if (real && *real) {
    execv(real, argv);
    return 127;
  }
  return 0;
}
