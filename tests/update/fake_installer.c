// A stand-in installer for the update tests. Each run appends one line,
// "<nanoseconds since the epoch> <argument count> <its own path>", to the
// file named by $KELTO_FAKE_INSTALLER_RECORD, in a single write so that a
// reader sees whole lines only.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argv;
  const char* record = getenv("KELTO_FAKE_INSTALLER_RECORD");
  if (record == NULL) return 2;
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  self[length < 0 ? 0 : length] = '\0';
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  char line[4200];
  const int size = snprintf(line, sizeof line, "%lld %d %s\n",
                            (long long)now.tv_sec * 1000000000LL + now.tv_nsec, argc - 1, self);
  const int fd = open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || size <= 0 || write(fd, line, (size_t)size) != size) return 1;
  close(fd);
  return 0;
}
