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
// microseconds; the model's uncertainties and the caller's work between two fits, some hundred)
// the other threads spin, then yield their core after kSpinSeconds without a pass.
// Without a team (size 1, or the serial flavour) run is a plain loop.
struct FitTeam {
  using Job = void (*)(void *context, int32_t block);
  static constexpr double kSpinSeconds = 2e-3;

  int32_t size = 1; // threads, this one among them

  void run(int32_t blocks, Job job, void *context) {
#if ZERPINA_PARALLEL
    if (size > 1 && blocks > 1) {
      // The gate shut, and no thread left inside (that came in before it shut): the pass's fields
      // are this thread's alone until the gate opens again with the new pass posted.
      shut_.store(true);
      while (inside_.load() != 0) {
        pause();
      }
      job_ = job;
      context_ = context;
      blocks_ = blocks;
      next_.store(0);
      finished_.store(0);
      posted_.fetch_add(1);
      shut_.store(false);
      take();
      while (finished_.load() < blocks) {
        pause();
      }
      return;
    }
#endif
    for (int32_t b = 0; b < blocks; ++b) {
      job(context, b);
    }
  }

#if ZERPINA_PARALLEL
  // In each of the team's threads but the first: passes until close.
  void serve() {
    uint32_t seen = 0;
    for (;;) {
      int32_t rounds = 0;
      double until = 0.0;
      while (posted_.load() == seen && !closing_.load()) {
        if (++rounds % 256 != 0) {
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
          take();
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

  void take() {
    for (;;) {
      const int32_t b = next_.fetch_add(1);
      if (b >= blocks_) {
        return;
      }
      job_(context_, b);
      finished_.fetch_add(1);
    }
  }

  Job job_ = nullptr;
  void *context_ = nullptr;
  int32_t blocks_ = 0;
  std::atomic<uint32_t> posted_{0}; // passes posted
  std::atomic<int32_t> next_{0};    // the pass's next block
  std::atomic<int32_t> finished_{0};
  std::atomic<int32_t> inside_{0}; // threads that may be reading the pass
  std::atomic<bool> shut_{false};   // the first thread is posting a pass
  std::atomic<bool> closing_{false};
#endif
};

} // namespace zerpina

#endif
