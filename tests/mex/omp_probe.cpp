// Puts every omp_set_num_threads of the process, the module's included, into the host's log.
#include <dlfcn.h>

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
  host_log(HOST_OP_SET_NUM_THREADS, nullptr, count, 0);
  runtime(count);
}
