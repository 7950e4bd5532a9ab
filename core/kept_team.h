// The team that a caller's parallel steps keep: threads that fell behind are left out (not
// installed; the detector's steps, model_many and the Python extension share it).
#ifndef ZERPINA_CORE_KEPT_TEAM_H
#define ZERPINA_CORE_KEPT_TEAM_H

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "detect.h"
#include "parallel.h"
#if ZERPINA_PARALLEL
#include <time.h>
#endif

namespace zerpina {

inline double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

#if ZERPINA_PARALLEL
// The calling thread's processor time.
inline double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
#endif

// Steps leave out the threads that fell behind, as compute_model leaves out its own. A thread
// that was kept from its core (its late start and its time in the step less its processor time,
// both from the calling thread's entry: TeamClock) for more than half the first thread's whole
// time to its end (and more than kLate) shared that core with other work, and the step's join
// waited for it; the calling thread counts too (the cores are then oversubscribed, and a smaller
// team leaves it one of its own). Time spent working is never counted against a thread, so jobs
// of uneven cost leave the team whole. The next steps run
// without the late ones until a whole team is tried again, after kFirstRetry, then twice as long
// each time it falls behind again, up to kLongestRetry. Beside three busy processes on seven
// cores a detection's dozens of steps, each waiting for a thread that the scheduler had set
// aside, took it to eight times its time on one thread.
struct KeptTeam {
  static constexpr int32_t kTimed = 64; // threads that are timed; the rest keep up
  static constexpr double kLate = 100e-6;
  static constexpr double kFirstRetry = 0.05;
  static constexpr double kLongestRetry = 2.0;
  DetectTeam &t;

  int32_t size(int32_t want) const {
    return t.limit > 0 && want > t.limit && steady_seconds() < t.retry_at ? t.limit : want;
  }
  // A step of granted threads ran: thread k (k < kTimed) took walls[k] from the step's start to
  // the end of its jobs, of which it spent away from its core stolen[k].
  void note(const double *walls, const double *stolen, int32_t granted) {
    const int32_t timed = std::min(granted, kTimed);
    const double first = *std::min_element(walls, walls + timed);
    const double allowed = std::max(0.5 * first, kLate);
    int32_t kept = granted - timed;
    for (int32_t k = 0; k < timed; ++k) {
      kept += stolen[k] <= allowed ? 1 : 0;
    }
    if (kept < granted) {
      t.limit = std::max(kept, 1);
      t.retry_wait = std::min(std::max(2.0 * t.retry_wait, kFirstRetry), kLongestRetry);
      t.retry_at = steady_seconds() + t.retry_wait;
    } else if (t.limit > 0 && granted > t.limit) {
      t.limit = 0; // a whole team that kept up: the machine is free again
      t.retry_wait = 0.0;
    }
  }
};

#if ZERPINA_PARALLEL
// One team's times for KeptTeam::note, taken from the calling thread's entry into the team: the
// runtime's own start (waking its pool, ending threads a smaller team left over) delays the
// caller before any thread works, on an idle machine too. A thread's entry after the caller's
// counts as time kept from its core, unless the thread is new (the runtime starts threads when a
// team grows back after late ones were left out, and the start is no sign of a busy core).
struct TeamClock {
  static constexpr double kNewThread = 200e-6; // processor time of a thread that has just started
  double begin;
  double entry[KeptTeam::kTimed], used[KeptTeam::kTimed], walls[KeptTeam::kTimed],
      stolen[KeptTeam::kTimed];
  int32_t granted = 1;
  explicit TeamClock(bool on) : begin(on ? steady_seconds() : 0.0) {}
  // In thread k, before its jobs: its processor time so far (0 for a thread not timed).
  double start(int32_t k) {
    if (k >= KeptTeam::kTimed) {
      return 0.0;
    }
    const double cpu = thread_seconds();
    entry[k] = steady_seconds() - begin;
    used[k] = cpu;
    return cpu;
  }
  // In thread k of a team of n, after its jobs; cpu what start gave it.
  void stop(int32_t k, int32_t n, double cpu) {
    if (k < KeptTeam::kTimed) {
      walls[k] = steady_seconds() - begin;
      stolen[k] = walls[k] - entry[k] - (thread_seconds() - cpu);
    }
    if (k == 0) {
      granted = n;
    }
  }
  // After the team: the times from the caller's entry, each late entry added to its thread's.
  void note(KeptTeam &kept) {
    const int32_t timed = std::min(granted, KeptTeam::kTimed);
    const double origin = entry[0];
    for (int32_t k = 0; k < timed; ++k) {
      const double late = used[k] < kNewThread ? 0.0 : std::max(entry[k] - origin, 0.0);
      walls[k] -= origin;
      stolen[k] = std::max(stolen[k], 0.0) + late;
    }
    kept.note(walls, stolen, granted);
  }
};

// In a kept team's thread: sleeps as delay_detect_thread_for_tests asked (seams.h).
void delay_kept_thread_for_tests();
#endif

// The interference model's model_many, its steps' late threads noted in team (null: none kept).
bool model_many_kept(const double *particles, int32_t count, double offset, double pix,
                     double lambda, double N, int32_t rows, int32_t cols, double *out,
                     int32_t nthreads, DetectTeam *team);

} // namespace zerpina

#endif
