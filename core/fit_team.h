// The team that fits of large regions share: the calling thread runs the fits and hands each pass
// over a region's pixels out in blocks, which the team's other threads wait for (not installed).
#ifndef ZERPINA_CORE_FIT_TEAM_H
#define ZERPINA_CORE_FIT_TEAM_H

#include <atomic>
#include <cstdint>

#include "parallel.h"
#if ZERPINA_PARALLEL
#include <sched.h>
#include <time.h>
#endif

namespace zerpina {

// A pass is job(context, b) for every block b in [0, blocks): the first thread (the fit's) posts
// it and takes blocks itself, the others take blocks as they come, one at a time, so a thread
// that woke late takes fewer; run returns when every block is done. Which thread ran a block
// never shows: each writes its own block's output. Between passes (a solver's step, a few
// microseconds; the caller's work between two fits, some tens) the other threads spin, then
// yield their core after kSpinSeconds without a pass (spinning longer took cores from the fit's
// own thread on a busy machine).
// A thread that holds a block more than kLate after the first thread has done its own share was
// kept from its core (another program's work on it): it is left out of the passes, as the
// detector's teams leave out their late threads, until the whole team is tried again after
// kFirstRetry, then twice as long each time a thread falls behind again, up to kLongestRetry.
// Without a team (size 1, or the serial flavour) run is a plain loop.
struct FitTeam {
  using Job = void (*)(void *context, int32_t block);
  static constexpr double kSpinSeconds = 2e-4;
  static constexpr double kLate = 200e-6;
  static constexpr double kFirstRetry = 0.05;
  static constexpr double kLongestRetry = 2.0;
  static constexpr int32_t kTracked = 64; // threads and blocks whose lateness is noted

  int32_t size = 1; // threads, this one among them

  void run(int32_t blocks, Job job, void *context) {
#if ZERPINA_PARALLEL
    if (size > 1 && blocks > 1) {
      const double begin = seconds();
      if (benched_.load(std::memory_order_relaxed) != 0 && begin >= retry_at_) {
        benched_.store(0); // the whole team again
      }
      // The gate shut, and no thread left inside (that came in before it shut): the pass's fields
      // are this thread's alone until the gate opens again with the new pass posted.
      shut_.store(true);
      while (inside_.load() != 0) {
        pause();
      }
      job_ = job;
      context_ = context;
      blocks_ = blocks;
      for (int32_t b = 0; b < kTracked; ++b) {
        holder_[b].store(-1, std::memory_order_relaxed);
      }
      next_.store(0);
      finished_.store(0);
      posted_.fetch_add(1);
      shut_.store(false);
      take(0);
      const double own = seconds();
      bool late = false;
      for (int32_t rounds = 1; finished_.load() < blocks; ++rounds) {
        pause();
        if (!late && rounds % 64 == 0 &&
            seconds() - own > (own - begin > kLate ? own - begin : kLate)) {
          late = true;
          bench_holders(blocks, own);
        }
      }
      if (!late && benched_.load(std::memory_order_relaxed) == 0) {
        retry_wait_ = 0.0; // a whole team that kept up: the machine is free again
      }
      return;
    }
#endif
    for (int32_t b = 0; b < blocks; ++b) {
      job(context, b);
    }
  }

#if ZERPINA_PARALLEL
  // In thread id (1 to size - 1) of the team: passes until close.
  void serve(int32_t id) {
    const uint64_t bit = id < kTracked ? uint64_t{1} << id : 0;
    uint32_t seen = 0;
    for (;;) {
      int32_t rounds = 0;
      double until = 0.0;
      while ((posted_.load() == seen || (benched_.load() & bit) != 0) && !closing_.load()) {
        if ((benched_.load(std::memory_order_relaxed) & bit) != 0) {
          const timespec nap{0, 100000}; // its core is wanted elsewhere
          nanosleep(&nap, nullptr);
        } else if (++rounds % 256 != 0) {
          pause();
        } else if (until == 0.0) {
          until = seconds() + kSpinSeconds;
        } else if (seconds() > until) {
          sched_yield();
        }
      }
      if (closing_.load()) {
        return;
      }
      // Counted inside before the gate is read (seq_cst on both sides: the first thread sees the
      // count, or this one sees the gate shut): through an open gate, the pass posted last is
      // whole, and stays so while this thread is inside.
      inside_.fetch_add(1);
      if (!shut_.load()) {
        const uint32_t now = posted_.load();
        if (now != seen) {
          seen = now;
          take(id);
        }
      }
      inside_.fetch_sub(1);
      while (shut_.load()) {
        pause();
      }
    }
  }

  // In the first thread, after its last pass: the others return from serve.
  void close() { closing_.store(true); }
#endif

private:
#if ZERPINA_PARALLEL
  static double seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  }

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  void take(int32_t id) {
    for (;;) {
      const int32_t b = next_.fetch_add(1);
      if (b >= blocks_) {
        return;
      }
      if (b < kTracked) {
        holder_[b].store(static_cast<int8_t>(id < kTracked ? id : 0), std::memory_order_relaxed);
      }
      job_(context_, b);
      if (b < kTracked) {
        holder_[b].store(-1, std::memory_order_relaxed);
      }
      finished_.fetch_add(1);
    }
  }

  // The threads that still hold a block are left out of the next passes.
  void bench_holders(int32_t blocks, double now) {
    uint64_t late = 0;
    for (int32_t b = 0; b < blocks && b < kTracked; ++b) {
      const int8_t h = holder_[b].load(std::memory_order_relaxed);
      late |= h > 0 ? uint64_t{1} << h : 0;
    }
    if (late != 0) {
      benched_.fetch_or(late);
      retry_wait_ = retry_wait_ * 2.0 > kFirstRetry ? retry_wait_ * 2.0 : kFirstRetry;
      retry_wait_ = retry_wait_ < kLongestRetry ? retry_wait_ : kLongestRetry;
      retry_at_ = now + retry_wait_;
    }
  }

  // What the waiting threads read, apart from the counters that a pass's blocks change.
  Job job_ = nullptr;
  void *context_ = nullptr;
  int32_t blocks_ = 0;
  std::atomic<uint32_t> posted_{0}; // passes posted
  std::atomic<int32_t> inside_{0};  // threads that may be reading the pass
  std::atomic<bool> shut_{false};   // the first thread is posting a pass
  std::atomic<bool> closing_{false};
  std::atomic<uint64_t> benched_{0};         // threads left out of the passes for now
  double retry_at_ = 0.0, retry_wait_ = 0.0; // the first thread's
  alignas(64) std::atomic<int32_t> next_{0}; // the pass's next block
  alignas(64) std::atomic<int32_t> finished_{0};
  alignas(64) std::atomic<int8_t> holder_[kTracked]; // the thread running each block, or -1
#endif
};

} // namespace zerpina

#endif
