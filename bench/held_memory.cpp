// What the module's table sets hold after one huge pixel-integrated call and after ordinary ones.
#include "jacobian.h"
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <vector>

using namespace zerpina;
// Measures memory still held after model calls as the growth of malloc's in-use and mmapped bytes,
// in units of 1e6 bytes, over a reading taken beforehand. Any command-line argument selects the
// jacobian instead of the model.
static double held_mb() {
  struct mallinfo2 m = mallinfo2();
  return (m.uordblks + m.hblkhd) / 1e6;
}
int main(int argc, char **) {
  const bool jac = argc > 1;
  ModelParams big{0, 0, 50000, 24.7, 5.5, 0.532, 1.0, 20000000, 1};
  ModelParams small{0, 0, 50000, 24.7, 5.5, 0.532, 1.0, 64, 64};
  const double before = held_mb();
  {
    // The enclosing braces free these buffers, 160 MB and up to 640 MB, before the next reading.
    std::vector<double> g(20000000), J(jac ? 80000000 : 0);
    jac ? compute_model_jacobian(big, g.data(), J.data()) : compute_model(big, g.data());
  }
  const double after_big = held_mb();
  std::vector<double> g(4096), J(4 * 4096);
  for (int k = 0; k < 10; ++k)
    jac ? compute_model_jacobian(small, g.data(), J.data()) : compute_model(small, g.data());
  std::printf("%s: held after the [2e7 1] call %.1f MB, after 10 ordinary 64x64 calls %.1f MB\n",
              jac ? "compute_model_jacobian" : "compute_model", after_big - before,
              held_mb() - before);
}
