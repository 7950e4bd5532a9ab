// Teams of threads for the core's parallel steps: a job per index with a thread's own storage,
// the team no larger than the jobs, idle threads borrowed from a share (not installed).
#ifndef ZERPINA_CORE_TEAMS_H
#define ZERPINA_CORE_TEAMS_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "detect.h"
#include "kept_team.h"
#include "parallel.h"

namespace zerpina {

// A malloc'd block that frees itself; the detector throws nothing.
template <class T> struct Block {
  T *data = nullptr;
  Block() = default;
  ~Block() { std::free(data); }
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  bool allocate(int64_t n) {
    std::free(data);
    data = nullptr;
    if (n < 0 || static_cast<uint64_t>(n) > SIZE_MAX / sizeof(T) / 2) {
      return false;
    }
    data = static_cast<T *>(std::malloc(static_cast<std::size_t>(n > 0 ? n : 1) * sizeof(T)));
    return data != nullptr;
  }
  // n elements, the first ones kept; on failure the block stays as it was.
  bool resize(int64_t n) {
    if (n < 0 || static_cast<uint64_t>(n) > SIZE_MAX / sizeof(T) / 2) {
      return false;
    }
    const std::size_t bytes = static_cast<std::size_t>(n > 0 ? n : 1) * sizeof(T);
    T *p = static_cast<T *>(std::realloc(data, bytes));
    if (p == nullptr) {
      return false;
    }
    data = p;
    return true;
  }
  T &operator[](int64_t i) { return data[i]; }
  const T &operator[](int64_t i) const { return data[i]; }
};

inline int32_t team_size(int32_t threads, int64_t jobs) {
#if ZERPINA_PARALLEL
  int64_t t = threads < 1 ? 1 : threads;
  if (jobs < t) {
    t = jobs < 1 ? 1 : jobs;
  }
  return static_cast<int32_t>(t);
#else
  (void)threads;
  (void)jobs;
  return 1;
#endif
}

// A step's thread count and, for detections of one run side by side, the share whose idle
// threads its steps borrow; for a detection's own steps, the team it keeps. Passed along, not
// kept per thread: thread-local storage in a module would need the dynamic loader's own library.
struct Threads {
  int32_t count;
  ThreadShare *share;
  KeptTeam *kept = nullptr;
  Threads(int32_t c, ThreadShare *s = nullptr) : count(c), share(s) {} // a plain count converts
  operator int32_t() const { return count; }
};

// Up to want of the share's idle threads, taken at once; idle never goes below 0.
[[maybe_unused]] inline int32_t borrow_idle(ThreadShare &share, int32_t want) {
  int32_t idle = share.idle.load(std::memory_order_relaxed);
  while (idle > 0 && want > 0) {
    const int32_t take = std::min(idle, want);
    if (share.idle.compare_exchange_weak(idle, idle - take, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      return take;
    }
  }
  return 0;
}

// job(i, local) for i in [0, n), each on one thread of a team of at most threads, with a Local of
// its own that init prepares and finish hands back (one thread at a time). False when an init or
// a job failed. With a share, the team is this thread and the idle ones borrowed for the step.
template <class Local, class Init, class Job, class Finish>
bool run_jobs(int64_t n, Threads threads, const Init &init, const Job &job, const Finish &finish) {
  bool ok = true;
  [[maybe_unused]] int32_t team = team_size(threads, n);
#if ZERPINA_PARALLEL
  // Only the detection's own steps borrow, or keep a team: a step inside a job could not use a
  // nested team.
  const bool outermost = omp_get_level() == 0;
  ThreadShare *const share = outermost ? threads.share : nullptr;
  const int32_t borrowed = share != nullptr ? borrow_idle(*share, team - 1) : 0;
  if (share != nullptr) {
    team = 1 + borrowed;
  }
  KeptTeam *const kept = outermost && share == nullptr && team > 1 ? threads.kept : nullptr;
  if (kept != nullptr) {
    team = kept->size(team);
  }
  TeamClock clock(kept != nullptr);
#pragma omp parallel num_threads(team) reduction(&& : ok)
#endif
  {
#if ZERPINA_PARALLEL
    omp_set_num_threads(1); // a job's own model calls never start a team
    const double cpu = kept != nullptr ? clock.start(omp_get_thread_num()) : 0.0;
    if (kept != nullptr) {
      delay_kept_thread_for_tests();
    }
#endif
    Local local;
    ok = init(local);
#if ZERPINA_PARALLEL
#pragma omp for schedule(dynamic, 1) nowait
#endif
    for (int64_t i = 0; i < n; ++i) {
      if (ok) {
        ok = job(i, local);
      }
    }
#if ZERPINA_PARALLEL
    if (kept != nullptr) {
      clock.stop(omp_get_thread_num(), omp_get_num_threads(), cpu);
    }
#pragma omp barrier
#endif
    if (ok) {
#if ZERPINA_PARALLEL
#pragma omp critical(zerpina_detect_finish)
#endif
      finish(local);
    }
  }
#if ZERPINA_PARALLEL
  if (borrowed > 0) {
    share->idle.fetch_add(borrowed, std::memory_order_release);
  }
  if (kept != nullptr) {
    clock.note(*kept);
  }
#endif
  return ok;
}

template <class Local> bool no_init(Local &) { return true; }
template <class Local> void no_finish(Local &) {}

struct NoScratch {};

} // namespace zerpina

#endif
