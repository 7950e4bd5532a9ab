// compute_model with the default team beside one thread, on an idle machine or beside processes
// of our own that keep some of the allowed cores busy (--spinners=K takes the first K of them).
#include "model.h"

#include <benchmark/benchmark.h>
#include <omp.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace zerpina;

namespace {

// A particle moved on every call, as a fit moves it (lengths in micrometres).
ModelParams particle(int n, int64_t k) {
  const double s = static_cast<double>((k * 7919) % 64) / 64.0;
  ModelParams p{0.0, 0.0, 50000.0, 25.0, 5.5, 0.532, 0.0, n, n};
  p.x += (s - 0.5) * 0.8 * p.pix;
  p.y += (0.5 - s) * 0.6 * p.pix;
  p.z *= 1.0 + (s - 0.5) * 2e-3;
  p.r *= 1.0 + (0.5 - s) * 2e-3;
  return p;
}

// Args: image side, threads (6 is the MEX modules' default).
void BM_call(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  omp_set_num_threads(static_cast<int>(state.range(1)));
  std::vector<double> out(static_cast<size_t>(n) * n);
  int64_t k = 0;
  for (auto _ : state) {
    if (!compute_model(particle(n, k++), out.data())) {
      state.SkipWithError("a table could not be allocated");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

// Each size's two counts side by side, three times over, so that a change of load falls on both.
void sizes(benchmark::internal::Benchmark *b) {
  for (int n : {64, 256, 512}) {
    for (int round = 0; round < 3; ++round) {
      b->Args({n, 6});
      b->Args({n, 1});
    }
  }
}

BENCHMARK(BM_call)->Apply(sizes)->ArgNames({"n", "threads"})->UseRealTime()->Unit(
    benchmark::kMicrosecond);

// Child processes that spin, one on each of the first `count` allowed processors.
std::vector<pid_t> start_spinners(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<pid_t> pids;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    return pids;
  }
  for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<int>(pids.size()) < count; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) {
      continue;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      sched_setaffinity(0, sizeof one, &one);
      volatile uint64_t spin = 0;
      for (;;) {
        spin = spin + 1;
      }
    }
    if (pid > 0) {
      pids.push_back(pid);
    }
  }
  return pids;
}

} // namespace

int main(int argc, char **argv) {
  int spinners = 0;
  std::vector<char *> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--spinners=", 11) == 0) {
      spinners = std::atoi(argv[i] + 11);
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
    return 1;
  }
  const std::vector<pid_t> pids = start_spinners(spinners);
  benchmark::AddCustomContext("spinners", std::to_string(pids.size()) +
                                              " processes spinning on the first allowed cores");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (pid_t pid : pids) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return 0;
}
