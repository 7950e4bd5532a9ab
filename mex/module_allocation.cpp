// The few pieces of the C++ runtime that the detector's FFT plans (std::map, std::vector) need,
// defined in the Linux module itself so that no exception machinery is linked in from the
// static runtime (its emergency pool would be allocated at each load and never freed).
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// A plan's few kilobytes after the detection's own storage was had: with no exceptions in the
// module there is no way back to the host, so the process ends as an uncaught throw would.
[[noreturn]] void allocation_failed() { std::abort(); }

} // namespace

void *operator new(std::size_t size) {
  void *p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) {
    allocation_failed();
  }
  return p;
}

void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

// The containers' checks of absurd sizes, which the detector's sizes never reach.
namespace std {
void __throw_bad_alloc() { allocation_failed(); }
void __throw_bad_array_new_length() { allocation_failed(); }
void __throw_length_error(const char *) { allocation_failed(); }
} // namespace std
