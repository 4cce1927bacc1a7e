// A preloaded shim that shifts the wall clock of one process by a number of seconds read from
// the file named in KESTAL_TEST_CLOCK_SHIFT (re-read at most every 20 ms, so that a test can
// step the clock while the process runs). Monotonic and boot-time clocks are left alone, which
// is what a stepped system clock does to a real process.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static _Atomic long long shift_seconds;
static _Atomic long long last_read_ns = -1;

static int real_clock_gettime(clockid_t id, struct timespec* ts) {
  static int (*next)(clockid_t, struct timespec*);
  if (next == NULL) {
    next = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  }
  if (next == NULL) {
    return (int)syscall(SYS_clock_gettime, id, ts);
  }
  return next(id, ts);
}

static long long current_shift(void) {
  struct timespec mono;
  real_clock_gettime(CLOCK_MONOTONIC, &mono);
  const long long now = (long long)mono.tv_sec * 1000000000LL + mono.tv_nsec;
  const long long last = atomic_load(&last_read_ns);
  if (last < 0 || now - last > 20000000LL) {
    atomic_store(&last_read_ns, now);
    const char* path = getenv("KESTAL_TEST_CLOCK_SHIFT");
    if (path != NULL) {
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        char buf[32] = {0};
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n > 0) {
          atomic_store(&shift_seconds, strtoll(buf, NULL, 10));
        }
      }
    }
  }
  return atomic_load(&shift_seconds);
}

static int is_wall(clockid_t id) {
  return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  int rc = real_clock_gettime(id, ts);
  if (rc == 0 && is_wall(id)) {
    ts->tv_sec += current_shift();
  }
  return rc;
}

int gettimeofday(struct timeval* tv, void* tz) {
  (void)tz;
  struct timespec ts;
  int rc = clock_gettime(CLOCK_REALTIME, &ts);
  if (rc == 0 && tv != NULL) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return rc;
}

time_t time(time_t* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out != NULL) {
    *out = ts.tv_sec;
  }
  return ts.tv_sec;
}

int timespec_get(struct timespec* ts, int base) {
  if (base != TIME_UTC || clock_gettime(CLOCK_REALTIME, ts) != 0) {
    return 0;
  }
  return base;
}
