// Runs zerpina_jacobian.mexw64 in the stand-in host under Wine: its export, notice and messages,
// g bit for bit zerpina.mexw64's image, J of numel(g) x 4 against differences of g.
// Usage: zerpina_wine_jacobian_test <zerpina_jacobian.mexw64> <zerpina.mexw64>
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "about_text.h"
#include "wine_harness.h"

namespace {

const std::string kUsage = "Usage: [g,J]=zerpina_jacobian(x,y,z,r,pix,lambda,sizeg,flag,N)";
// Messages about the optional numthreads quote this longer form; the others checked here quote the
// short one.
const std::string kUsageLong =
    "Usage: [g,J]=zerpina_jacobian(x,y,z,r,pix,lambda,sizeg,flag,N[,numthreads=6])";

// rows and cols are doubles because they are passed to the module as the values of sizeg.
struct Params {
  double x, y, z, r, pix, lambda, rows, cols, N;
};

// The nine inputs of a call at p (flag 0).
struct ParticleInputs : Inputs {
  explicit ParticleInputs(const Params &p) {
    for (double v : {p.x, p.y, p.z, p.r, p.pix, p.lambda})
      scalar(v);
    add({1, 2}, {p.rows, p.cols});
    scalar(0.0);
    scalar(p.N);
  }
};

struct Result {
  int32_t status = 0;
  std::string error, printed;
  std::vector<double> g, J;
  size_t J_rows = 0, J_cols = 0;
};

// Copies the elements and leaves the array to the caller, which still has to destroy it; a null
// array gives an empty vector.
std::vector<double> take(mxArray *a) {
  std::vector<double> v;
  if (a == nullptr)
    return v;
  const double *d = static_cast<const double *>(host_real_data(a));
  if (d != nullptr)
    v.assign(d, d + host_element_count(a));
  return v;
}

// A non-negative nrhs overrides the real input count, so a full set of inputs can be passed as
// none. Outputs are read only after status 0, but whatever the module left in plhs is destroyed
// either way.
Result call(HostEntry entry, int32_t nlhs, Inputs &in, int32_t nrhs = -1) {
  mxArray *plhs[8] = {nullptr};
  Result r;
  r.status = host_call(entry, nlhs, plhs, nrhs < 0 ? in.count() : nrhs, in.data());
  r.error = host_error_message();
  r.printed = host_printed();
  if (r.status == 0) {
    r.g = take(plhs[0]);
    if (nlhs >= 2 && plhs[1] != nullptr) {
      r.J = take(plhs[1]);
      r.J_rows = host_dims(plhs[1])[0];
      r.J_cols = host_dims(plhs[1])[1];
    }
  }
  for (mxArray *a : plhs)
    if (a != nullptr)
      host_destroy_array(a);
  return r;
}

// The shapes are 24 x 20, a single column of 17 and a wide 9 x 31, with N at 0, 1 and 2.
const Params kCases[] = {
    {3.0, -2.0, 20000.0, 12.0, 5.5, 0.532, 24, 20, 0.0},
    {12.0, -7.0, 30000.0, 20.0, 5.5, 0.532, 17, 1, 1.0},
    {40.0, -2.0, 20000.0, 12.0, 5.5, 0.532, 9, 31, 2.0},
};

void run(const std::string &jacobian_path, const std::string &zerpina_path) {
  HostEntry jac = nullptr, zer = nullptr;
  LoadedModule *mj = load(jacobian_path, &jac);
  LoadedModule *mz = load(zerpina_path, &zer);
  if (mj == nullptr || mz == nullptr)
    return;
  HMODULE h = GetModuleHandleA(jacobian_path.c_str());
  CHECK(h != nullptr, "module handle");
  CHECK(GetProcAddress(h, "mexFunction") != nullptr &&
            GetProcAddress(h, "mexFunction") == GetProcAddress(h, MAKEINTRESOURCEA(1)),
        "mexFunction is ordinal 1");
  CHECK(GetProcAddress(h, MAKEINTRESOURCEA(2)) == nullptr, "no second export");

  // The Windows module's notice on the first call, then the messages with this function's name.
  ParticleInputs good(kCases[0]);
  // Has to be the first call of this module, as the notice is expected here and must be absent
  // from the next call.
  const Result first = call(jac, 1, good, 0);
  CHECK(first.printed == ABOUT_TEXT, "the first call prints the notice");
  CHECK(first.status == 1 && first.error == kUsage, "no inputs: " + first.error);
  const Result three = call(jac, 3, good);
  CHECK(three.printed.empty(), "the notice is printed once");
  CHECK(three.status == 1 && three.error == "Too many output arguments!\n" + kUsage,
        "three outputs: " + three.error);
  {
    ParticleInputs bad(kCases[0]);
    const size_t one[2] = {1, 1};
    bad.replace(0, host_create_array(HOST_DOUBLE, true, 2, one));
    const Result r = call(jac, 2, bad);
    CHECK(r.status == 1 && r.error == "Error: argument x is not correct\n" + kUsage,
          "complex x: " + r.error);
  }
  {
    ParticleInputs ten(kCases[0]);
    ten.add({1, 2}, {1.0, 2.0});
    const Result r = call(jac, 2, ten);
    CHECK(r.status == 1 && r.error == "Error: argument numthreads is not correct, it should be a "
                                      "real double scalar, a whole number >= 0\n" +
                                          kUsageLong,
          "numthreads 1 x 2: " + r.error);
    // Result keeps no identifier, so it is read from the host before another call is made.
    CHECK(std::string(host_error_identifier()) == "zerpina:jacobian:numthreads",
          "numthreads 1 x 2: identifier " + std::string(host_error_identifier()));
  }
  call(zer, 0, good, 0); // takes zerpina.mexw64's notice

  for (const Params &c : kCases) {
    const std::string name = std::to_string(int(c.rows)) + "x" + std::to_string(int(c.cols)) +
                             " N=" + std::to_string(c.N);
    ParticleInputs in(c);
    const Result r = call(jac, 2, in);
    CHECK(r.status == 0, name + ": " + r.error);
    const size_t n = size_t(c.rows) * size_t(c.cols);
    CHECK(r.J_rows == n && r.J_cols == 4 && r.J.size() == 4 * n, name + ": J's size");
    // Both modules get the very same arrays. NaN never compares equal to itself, which is why the
    // NaN case is tried apart, after this loop.
    const Result z = call(zer, 1, in);
    CHECK(z.status == 0 && z.g == r.g, name + ": g is not zerpina.mexw64's image");
    // CHECK only counts a failure and goes on, so this keeps the loops below from indexing past a
    // short J.
    if (r.J.size() != 4 * n)
      continue;
    for (int k = 0; k < 4; ++k) {
      Params plus = c, minus = c;
      // The order x, y, z, r is that of J's columns; the pointers let one loop shift each
      // parameter in its own copy.
      double *pp[4] = {&plus.x, &plus.y, &plus.z, &plus.r};
      double *pm[4] = {&minus.x, &minus.y, &minus.z, &minus.r};
      // x and y may be near zero, so their step follows the pixel: 1e-3 * 5.5 = 0.0055. z and r
      // scale with themselves: 3e-4 * 20000 = 6. It is taken before plus is shifted, so both sides
      // move equally.
      const double step = k < 2 ? 1e-3 * c.pix : 3e-4 * *pp[k];
      *pp[k] += step;
      *pm[k] -= step;
      ParticleInputs ip(plus), im(minus);
      const Result gp = call(jac, 1, ip);
      const Result gm = call(jac, 1, im);
      double largest = 0.0, err = 0.0;
      // If either call failed, its g is empty and the loop does not run; largest and err then stay
      // 0, and the strict comparison below fails as it should.
      for (size_t i = 0; i < n && gp.g.size() == n && gm.g.size() == n; ++i) {
        largest = std::fmax(largest, std::fabs(r.J[k * n + i]));
        // A central difference, whose own error shrinks with the square of the step; column k of J
        // starts at element k * n.
        err = std::fmax(err, std::fabs((gp.g[i] - gm.g[i]) / (2 * step) - r.J[k * n + i]));
      }
      std::printf("%-16s column %d: %.1e of the largest derivative\n", name.c_str(), k,
                  err / largest);
      CHECK(err < 1e-4 * largest, name + ": column " + std::to_string(k));
    }
  }

  // The Windows flavour makes every element NaN for a NaN N; so are the derivatives.
  Params nan_case = kCases[0];
  nan_case.N = std::nan("");
  ParticleInputs in(nan_case);
  const Result r = call(jac, 2, in);
  // An empty J must not pass, as the loop over its elements would find nothing to object to.
  bool all_nan = r.status == 0 && !r.J.empty();
  for (double v : r.J)
    all_nan = all_nan && std::isnan(v);
  CHECK(all_nan, "NaN N gives NaN derivatives");

  unload(mj);
  unload(mz);
}

} // namespace

// run is called only when exactly two paths are given, the Jacobian module first; otherwise the
// usage is printed and the exit code is 2.
int main(int argc, char **argv) {
  return two_module_main(argc, argv, "<zerpina_jacobian.mexw64> <zerpina.mexw64>", "jacobian", run);
}
