// Puts every omp_set_num_threads made outside any parallel region (the module's included) into the
// host's log; the fit engine's threads set their own counts inside its team, which is no call of
// the gateway's and would reach the log from several threads at once.
#include <dlfcn.h>
#include <omp.h>

#include <cstring>

#include "host_api.h"

// The executable's definition comes first in the lookup of every later loaded object.
extern "C" void omp_set_num_threads(int count) {
  using Setter = void (*)(int);
  static Setter runtime = [] {
    void *symbol = dlsym(RTLD_NEXT, "omp_set_num_threads");
    Setter setter = nullptr;
    std::memcpy(&setter, &symbol, sizeof(symbol));
    return setter;
  }();
  if (omp_get_level() == 0) {
    host_log(HOST_OP_SET_NUM_THREADS, nullptr, count, 0);
  }
  runtime(count);
}
