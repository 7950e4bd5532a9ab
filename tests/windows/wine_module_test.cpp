// Runs zerpina.mexw64 in the stand-in host under Wine: the notice, the messages and the images.
// Usage: zerpina_wine_test notice|messages|images <module> [<reference directory>]
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "about_text.h"
#include "image_cases.h"
#include "image_compare.h"
#include "wine_harness.h"

namespace {

const std::string kUsage = "Usage: greal=zerpina(x,y,z,r,pix,lambda,sizeg,flag,N)";
// Expected only in the message about numthreads; the others tested here end with the short form.
const std::string kUsageLong =
    "Usage: greal=zerpina(x,y,z,r,pix,lambda,sizeg,flag,N[,numthreads=6])";

// Besides the outputs this keeps the host's log of the operations the module asked for, which lets
// the tests check the order of its steps and what it never touched.
struct CallResult {
  int32_t status = 0;
  std::string error, printed;
  std::vector<HostLogEntry> log;
  std::vector<double> image;
  size_t rows = 0, cols = 0;
};

// The log and the image are copied out, so a result stays usable after later calls; run_notice
// compares images across a reload that way.
CallResult call(HostEntry entry, int32_t nlhs, Inputs &in) {
  mxArray *plhs[2] = {nullptr, nullptr};
  CallResult r;
  r.status = host_call(entry, nlhs, plhs, in.count(), in.data());
  r.error = host_error_message();
  r.printed = host_printed();
  for (size_t k = 0; k < host_log_size(); ++k)
    r.log.push_back(host_log_entry(k));
  if (r.status == 0 && plhs[0] != nullptr) {
    r.rows = host_dims(plhs[0])[0];
    r.cols = host_dims(plhs[0])[1];
    const double *data = static_cast<const double *>(host_real_data(plhs[0]));
    if (data != nullptr)
      r.image.assign(data, data + host_element_count(plhs[0]));
    host_destroy_array(plhs[0]);
  }
  return r;
}

// The nine inputs of one image case.
void case_inputs(const ImageCase &c, Inputs &in) {
  in.scalar(c.x).scalar(c.y).scalar(c.z).scalar(c.r).scalar(c.pix).scalar(c.lambda);
  in.add({1, 2}, {c.sizeg[0], c.sizeg[1]}).scalar(1.0).scalar(c.N);
}

size_t count_ops(const CallResult &r, int32_t op) {
  size_t n = 0;
  for (const HostLogEntry &e : r.log)
    n += e.op == op;
  return n;
}

// The notice: exactly once, as the very first operation of the first call after a load.
void expect_notice(const CallResult &r, const char *when) {
  CHECK(r.printed == ABOUT_TEXT, std::string(when) + ": printed " +
                                     std::to_string(r.printed.size()) + " bytes, not the notice");
  CHECK(count_ops(r, HOST_OP_PRINTF) == 1, std::string(when) + ": mexPrintf calls");
  CHECK(!r.log.empty() && r.log.front().op == HOST_OP_PRINTF,
        std::string(when) + ": the notice comes before any test of the arguments");
}

// The log is checked as well because a print of an empty string would leave no text behind.
void expect_silent(const CallResult &r, const char *when) {
  CHECK(r.printed.empty() && count_ops(r, HOST_OP_PRINTF) == 0,
        std::string(when) + ": printed \"" + r.printed + "\"");
}

// Follows one module through load, three calls, unload and reload, to show that the notice belongs
// to a load of the module and not to the process.
void run_notice(const std::string &path) {
  HostEntry entry = nullptr;
  LoadedModule *m = load(path, &entry);
  if (m == nullptr)
    return;
  HMODULE h = GetModuleHandleA(path.c_str());
  CHECK(h != nullptr, "module handle");
  const FARPROC by_name = GetProcAddress(h, "mexFunction");
  // The ordinal is looked up separately: equal addresses show that name and ordinal lead to the
  // same function.
  const FARPROC by_ordinal = GetProcAddress(h, MAKEINTRESOURCEA(1));
  CHECK(by_name != nullptr && by_name == by_ordinal, "mexFunction is ordinal 1");
  CHECK(GetProcAddress(h, MAKEINTRESOURCEA(2)) == nullptr, "no second export");

  Inputs none;
  CallResult first = call(entry, 0, none);
  expect_notice(first, "first call, no inputs");
  CHECK(first.status == 1 && first.error == kUsage, "first call ends with: " + first.error);
  // The error must be the last operation logged, and no class test may come before it: the
  // argument count alone ends the call.
  CHECK(first.log.back().op == HOST_OP_ERR_MSG_TXT && count_ops(first, HOST_OP_IS_DOUBLE) == 0,
        "no input is examined");

  CallResult second = call(entry, 1, none);
  expect_silent(second, "second call");
  CHECK(second.status == 1 && second.error == kUsage, "second call ends with: " + second.error);

  Inputs good;
  // These inputs are used again after the reload, and the image from this call is the reference
  // for it.
  case_inputs(image_cases().front(), good);
  CallResult third = call(entry, 1, good);
  expect_silent(third, "third call");
  CHECK(third.status == 0, "a good call succeeds: " + third.error);
  // The compiler's runtimes are inside the module: none of their DLLs was ever pulled in.
  for (const char *dll :
       {"libgomp-1.dll", "libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll"})
    CHECK(!library_is_loaded(dll), std::string(dll) + " is loaded");

  unload(m);
  // This has to hold before the reload means anything: loading a DLL that is still mapped only
  // raises its reference count and keeps its static data, so the notice would not return.
  CHECK(!library_is_loaded(path), "the module is unloaded");
  m = load(path, &entry);
  if (m == nullptr)
    return;
  // Unlike the first call, this one has valid inputs, so the notice and a good image must come
  // from the same call.
  CallResult reloaded = call(entry, 1, good);
  expect_notice(reloaded, "first call after the reload");
  CHECK(reloaded.status == 0 && reloaded.image == third.image,
        "the reloaded module gives the same image");
  expect_silent(call(entry, 1, good), "second call after the reload");
  unload(m);
}

// Every faulty call is built from one valid image case with a single departure, so the message can
// be traced to that departure.
void run_messages(const std::string &path) {
  HostEntry entry = nullptr;
  LoadedModule *m = load(path, &entry);
  if (m == nullptr)
    return;
  Inputs warm_up;
  call(entry, 0, warm_up); // takes the notice

  const ImageCase &c = image_cases().front();
  // Positions 6 and 9 are blank because their messages are written out in full below. Position 4
  // is called pixelsize in its message although the usage line says pix.
  const char *names[10] = {"x", "y", "z", "r", "pixelsize", "lambda", "", "flag", "N", ""};
  struct Case {
    std::string what;
    int32_t inputs; // 9 or 10 well-formed inputs, or another count of scalars
    int32_t nlhs;
    int32_t faulty; // position from 0 made 1 x 2 (sizeg: 2 x 1), -1 for none
    std::string message;
  };
  // The row with 11 inputs and 2 outputs expects the bare usage text, which fixes the order of the
  // tests: the number of inputs comes before the number of outputs.
  std::vector<Case> cases = {
      {"no inputs", 0, 1, -1, kUsage},
      {"8 inputs", 8, 1, -1, kUsage},
      {"11 inputs, 2 outputs", 11, 2, -1, kUsage},
      {"9 inputs, 2 outputs", 9, 2, -1, "Too many output arguments!\n" + kUsage},
      {"10 inputs, 2 outputs", 10, 2, -1, "Too many output arguments!\n" + kUsage},
      {"sizeg 2 x 1", 9, 1, 6,
       "Error: argument sizeg is not correct, it should be a 1x2 matrix\n" + kUsage},
      {"numthreads 1 x 2", 10, 1, 9, "Error: argument numthreads is not correct\n" + kUsageLong},
  };
  // Adds eight cases, one for each of the first nine positions except sizeg, whose message has its
  // own wording.
  for (int32_t k = 0; k < 9; ++k) {
    if (k != 6)
      cases.push_back({std::string(names[k]) + " 1 x 2", 9, 1, k,
                       "Error: argument " + std::string(names[k]) + " is not correct\n" + kUsage});
  }
  for (const Case &t : cases) {
    Inputs in;
    if (t.inputs == 9 || t.inputs == 10) {
      case_inputs(c, in);
      if (t.inputs == 10)
        in.scalar(2.0);
    } else {
      for (int32_t k = 0; k < t.inputs; ++k)
        in.scalar(1.0);
    }
    if (t.faulty >= 0) {
      // The faulty sizeg has the right number of elements but stands upright, so a test of the
      // element count alone would let it through.
      const size_t dims[2] = {size_t(t.faulty == 6 ? 2 : 1), size_t(t.faulty == 6 ? 1 : 2)};
      in.replace(size_t(t.faulty), host_create_array(HOST_DOUBLE, false, 2, dims));
    }
    const CallResult r = call(entry, t.nlhs, in);
    expect_silent(r, t.what.c_str());
    // The wording of the flag and N messages is the module's own; their frame is fixed.
    const bool own_wording = t.faulty == 7 || t.faulty == 8;
    const std::string tail = "\n" + kUsage;
    // For flag and N only the frame is checked: the opening words, the argument's name somewhere,
    // and the usage line at the end. The size test comes before the subtraction, which would
    // otherwise wrap around for a short message.
    const bool ok = own_wording
                        ? r.error.rfind("Error: argument ", 0) == 0 &&
                              r.error.find(names[t.faulty]) != std::string::npos &&
                              r.error.size() > tail.size() &&
                              r.error.compare(r.error.size() - tail.size(), tail.size(), tail) == 0
                        : r.error == t.message;
    CHECK(r.status == 1 && ok, t.what + ": got \"" + r.error + "\"");
    CHECK(r.error.find("quastor") == std::string::npos, t.what);
  }
  // Class and complexity fail like the shape: a single x, a complex y.
  {
    Inputs in;
    case_inputs(c, in);
    const size_t dims[2] = {1, 1};
    // Two inputs are wrong at once: the message must name x, the first of them, and the log must
    // show that y's complexity was never asked about.
    in.replace(0, host_create_array(HOST_SINGLE, false, 2, dims));
    in.replace(1, host_create_array(HOST_DOUBLE, true, 2, dims));
    const CallResult r = call(entry, 1, in);
    CHECK(r.error == "Error: argument x is not correct\n" + kUsage, "single x: " + r.error);
    CHECK(count_ops(r, HOST_OP_IS_COMPLEX) == 0, "a non-double x is not asked about complexity");
  }
  // A sparse double in any position gets that input's message, its values unread: the module
  // imports the sparseness test from the host's libmx.dll.
  for (int32_t k = 0; k < 10; ++k) {
    Inputs in;
    case_inputs(c, in);
    // The tenth input is present in each round so that numthreads can be the sparse one too.
    in.scalar(2.0);
    // The shape is right for each position, 1 x 2 for sizeg and 1 x 1 elsewhere, which leaves
    // sparseness as the only fault.
    in.replace(size_t(k), host_create_sparse(HOST_DOUBLE, false, 1, k == 6 ? 2 : 1, 1));
    const CallResult r = call(entry, 1, in);
    const std::string message =
        k == 6   ? "Error: argument sizeg is not correct, it should be a 1x2 matrix\n" + kUsage
        : k == 9 ? "Error: argument numthreads is not correct\n" + kUsageLong
                 : "Error: argument " + std::string(names[k]) + " is not correct\n" + kUsage;
    const bool own_wording = k == 7 || k == 8;
    const bool ok = own_wording ? r.error.find(names[k]) != std::string::npos : r.error == message;
    CHECK(r.status == 1 && ok, "sparse input " + std::to_string(k) + ": got \"" + r.error + "\"");
    // Inputs are tested in order and the first bad one ends the call: with input 3 sparse there
    // are four sparseness tests. No values may be read before all tests are done.
    CHECK(count_ops(r, HOST_OP_IS_SPARSE) == size_t(k) + 1 && count_ops(r, HOST_OP_GET_PR) == 0,
          "sparse input " + std::to_string(k) + ": tests made and values read");
  }
  unload(m);
}

// Two standards apply: against the stored references small differences within the bounds are
// accepted, while calls of this module among themselves must agree exactly.
void run_images(const std::string &path, const std::string &references) {
  HostEntry entry = nullptr;
  LoadedModule *m = load(path, &entry);
  if (m == nullptr)
    return;
  double worst_share = 0.0, worst_relative = 0.0;
  for (const ImageCase &c : image_cases()) {
    Inputs in;
    case_inputs(c, in);
    const CallResult r = call(entry, 1, in);
    CHECK(r.status == 0, std::string(c.name) + ": " + r.error);
    CHECK(r.rows == size_t(c.rows) && r.cols == size_t(c.cols), std::string(c.name) + ": size");
    std::vector<double> reference;
    const std::string file = reference_path(references, c);
    // An unreadable reference counts as a failure and skips the rest of this case, but the
    // remaining cases still run.
    if (!read_image(file, case_elements(c), &reference)) {
      CHECK(false, "cannot read " + file);
      continue;
    }
    const ImageDifference d = compare_images(r.image, reference);
    std::printf("%-24s %6.2f %% of %zu elements differ, max %.2e of max\n", c.name, 100.0 * d.share,
                reference.size(), d.max_relative);
    CHECK(within_bounds(d), std::string(c.name) + ": beyond the last-bit bound");
    worst_share = std::fmax(worst_share, d.share);
    worst_relative = std::fmax(worst_relative, d.max_relative);

    // Serial evaluation: the thread count and flag change nothing.
    for (double threads : {2.9, 0.0}) {
      Inputs ten;
      case_inputs(c, ten);
      ten.scalar(threads);
      const CallResult t = call(entry, 1, ten);
      CHECK(t.status == 0 && t.image == r.image,
            std::string(c.name) + ": numthreads " + std::to_string(threads));
    }
    Inputs other_flag;
    case_inputs(c, other_flag);
    // The flag is changed in place from 1 to -7.5 before the call, with all other inputs
    // untouched.
    static_cast<double *>(host_real_data(other_flag.at(7)))[0] = -7.5;
    CHECK(call(entry, 1, other_flag).image == r.image, std::string(c.name) + ": flag");
  }
  std::printf("worst: %.2f %% of elements, %.2e of max (bounds %.0f %%, %.0e)\n",
              100.0 * worst_share, worst_relative, 100.0 * kMaxDifferingShare,
              kMaxRelativeDifference);

  // A NaN N selects pixel integration here and spoils every element.
  Inputs nan_n;
  case_inputs(image_cases().front(), nan_n);
  static_cast<double *>(host_real_data(nan_n.at(8)))[0] = std::nan("");
  const CallResult r = call(entry, 1, nan_n);
  size_t nans = 0;
  for (double v : r.image)
    nans += std::isnan(v);
  // The image must not be empty, since otherwise 0 NaN of 0 elements would pass.
  CHECK(r.status == 0 && !r.image.empty() && nans == r.image.size(),
        std::to_string(nans) + " of " + std::to_string(r.image.size()) + " elements NaN");

  unload(m);
}

} // namespace

int main(int argc, char **argv) {
  // With too few arguments the group stays empty, matches no branch and leads to the usage line.
  const std::string group = argc > 2 ? argv[1] : "";
  // argc includes the program's name, so notice and messages need 3 and images, with its reference
  // directory, 4.
  if (group == "notice" && argc == 3) {
    run_notice(argv[2]);
  } else if (group == "messages" && argc == 3) {
    run_messages(argv[2]);
  } else if (group == "images" && argc == 4) {
    run_images(argv[2], argv[3]);
  } else {
    std::fprintf(stderr, "usage: %s notice|messages <module> | images <module> <references>\n",
                 argv[0]);
    return 2;
  }
  return finish(group);
}
