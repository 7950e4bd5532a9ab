// zerpina-render: computes the model hologram of one particle and writes it as a greyscale PNG.
#include "model.h"

#include <CLI/CLI.hpp>
#include <png.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#ifdef _OPENMP
#include <omp.h>
#endif

using namespace zerpina;

namespace {

const char *const kProg = "zerpina-render";

// Sanity bounds: each side fits a PNG comfortably, and the image of doubles stays within 1 GiB.
const long long kMaxSide = 65535;
const long long kMaxPixels = 1LL << 27;
const long long kMaxThreads = 1024;
const long long kDefaultThreads = 6;
const long long kMaxRepeat = 1000000;

enum class GreyMap { Symmetric, MinMax };

struct Options {
  double x_um = 0.0;
  double y_um = 0.0;
  double z_mm = 50.0;
  double r_um = 25.0;
  double lambda_nm = 532.0;
  double pix_um = 5.5;
  double n_factor = 0.0;
  long long rows = 512;
  long long cols = 512;
  long long threads = kDefaultThreads;
  long long repeat = 0;
  int bits = 8;
  GreyMap map = GreyMap::Symmetric;
  std::string output = "hologram.png";
  std::string raw;
  bool quiet = false;
};

// The value checks of the options. Each names the text it rejects (CLI11 puts the option's name
// before it) and rewrites an accepted text to the exact value, so that CLI11's own conversion
// neither rounds a number again nor reads an integer as octal.
enum class Bound { None, Positive, NonNegative };

// Plain decimal notation only: [+-] digits [. digits] [e [+-] digits], at least one digit before
// the exponent. strtod alone would also take hexadecimal ("0x10" as 16), "inf" and "nan".
bool is_decimal(const std::string &text) {
  const auto digit = [&text](std::size_t k) {
    return k < text.size() && text[k] >= '0' && text[k] <= '9';
  };
  std::size_t k = 0;
  if (k < text.size() && (text[k] == '+' || text[k] == '-')) {
    ++k;
  }
  std::size_t digits = 0;
  for (; digit(k); ++k) {
    ++digits;
  }
  if (k < text.size() && text[k] == '.') {
    for (++k; digit(k); ++k) {
      ++digits;
    }
  }
  if (digits == 0) {
    return false;
  }
  if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
    ++k;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) {
      ++k;
    }
    if (!digit(k)) {
      return false;
    }
    while (digit(k)) {
      ++k;
    }
  }
  return k == text.size();
}

std::string check_number(std::string &text, Bound bound) {
  if (!is_decimal(text)) {
    return "'" + text + "' is not a decimal number";
  }
  char *end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (*end != '\0') {
    return "'" + text + "' is not a decimal number";
  }
  if (!std::isfinite(v)) {
    return "'" + text + "' is not a finite number";
  }
  if (bound == Bound::Positive && !(v > 0.0)) {
    return text + " must be greater than 0";
  }
  if (bound == Bound::NonNegative && v < 0.0) {
    return text + " must not be negative";
  }
  char exact[48];
  std::snprintf(exact, sizeof exact, "%a", v);
  text = exact;
  return "";
}

std::string check_integer(std::string &text, long long lo, long long hi) {
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) || *end != '\0') {
    return "'" + text + "' is not an integer";
  }
  if (errno == ERANGE || v < lo || v > hi) {
    return text + " is out of range " + std::to_string(lo) + ".." + std::to_string(hi);
  }
  text = std::to_string(v);
  return "";
}

// Returns 0 to go on, 2 on a usage error, -1 after --help.
int parse_args(int argc, char **argv, Options *o) {
  CLI::App app("Computes the model hologram of one spherical particle with zerpina's\n"
               "compute_model and writes it as a greyscale PNG. Every length option has the unit\n"
               "shown; internally all lengths are converted to micrometres (the model does not\n"
               "depend on the unit). A value follows its option as the next argument or after\n"
               "'=' (--r 30, --r=30).\n",
               kProg);
  app.get_formatter()->column_width(22);
  app.set_help_flag(); // added again last, under Output
  // Given twice, an option takes its last value; --size and --rows/--cols apply in their order.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  const auto real = [&app](const char *name, double *value, const char *unit, Bound bound,
                           const char *help) {
    app.add_option(name, *value, help)
        ->type_name(unit)
        ->transform(
            CLI::Validator([bound](std::string &text) { return check_number(text, bound); }, ""));
  };
  const auto whole = [&app](const char *name, long long *value, long long lo, long long hi,
                            const char *unit, const char *help, const char *more = "") {
    app.add_option(name, *value,
                   std::string(help) + ", " + std::to_string(lo) + ".." + std::to_string(hi) +
                       " (default " + std::to_string(*value) + ")" + more)
        ->type_name(unit)
        ->transform(
            CLI::Validator([lo, hi](std::string &text) { return check_integer(text, lo, hi); }, ""))
        ->trigger_on_parse();
  };

  app.option_defaults()->group("Particle and optics");
  real("--x", &o->x_um, "UM", Bound::None,
       "particle centre along the rows direction, micrometres (default 0)");
  real("--y", &o->y_um, "UM", Bound::None,
       "particle centre along the columns direction, micrometres (default 0)");
  real("--z", &o->z_mm, "MM", Bound::Positive,
       "axial distance particle to sensor, millimetres, > 0 (default 50)");
  real("--r", &o->r_um, "UM", Bound::Positive, "particle radius, micrometres, > 0 (default 25)");
  real("--lambda", &o->lambda_nm, "NM", Bound::Positive,
       "wavelength, nanometres, > 0 (default 532)");
  real("--pix", &o->pix_um, "UM", Bound::Positive, "pixel pitch, micrometres, > 0 (default 5.5)");
  real("--N", &o->n_factor, "FACTOR", Bound::NonNegative,
       "pixel integration, dimensionless, >= 0 (default 0): 0 samples the\n"
       "pattern at the pixel centres; otherwise it is averaged over a window\n"
       "of FACTOR * pix, and a FACTOR above 1 also widens the pitch to it");

  app.option_defaults()->group("Image");
  whole("--rows", &o->rows, 1, kMaxSide, "N", "image rows (PNG height)");
  whole("--cols", &o->cols, 1, kMaxSide, "N", "image columns (PNG width)");
  app.add_option_function<std::string>(
         "--size",
         [o](const std::string &value) {
           // N for a square image, RxC for R rows and C columns.
           const std::size_t x = value.find('x');
           std::string rows = value.substr(0, x);
           std::string cols = x == std::string::npos ? value : value.substr(x + 1);
           std::string error = check_integer(rows, 1, kMaxSide);
           if (error.empty()) {
             error = check_integer(cols, 1, kMaxSide);
           }
           if (!error.empty()) {
             throw CLI::ValidationError(
                 "--size", x == std::string::npos ? error : "'" + value + "': " + error);
           }
           o->rows = std::stoll(rows);
           o->cols = std::stoll(cols);
         },
         "N: sets --rows and --cols to N; RxC: R rows, C columns\n"
         "rows x cols may not exceed " +
             std::to_string(kMaxPixels) + " pixels")
      ->type_name("N|RxC")
      ->trigger_on_parse();
  whole("--threads", &o->threads, 1, kMaxThreads, "T", "OpenMP threads for compute_model",
        ";\nmore than the larger of the processor count and 6 are lowered to that");

  app.option_defaults()->group("Output");
  const CLI::Validator file_name(
      [](std::string &text) { return text.empty() ? "needs a file name" : ""; }, "");
  app.add_option("-o,--output", o->output, "PNG file to write (default hologram.png)")
      ->type_name("FILE")
      ->check(file_name);
  app.add_option("--bits", o->bits, "PNG bit depth (default 8)")
      ->type_name("8|16")
      ->check(CLI::IsMember({"8", "16"}).description(""));
  std::string map = "symmetric";
  app.add_option("--map", map,
                 "value-to-grey mapping (default symmetric):\n"
                 "  symmetric: 0 is mid-grey (128 of 255, 32768 of 65535); -M is\n"
                 "    black and +M white, with M the largest |value|\n"
                 "  minmax: the smallest value is black, the largest white\n"
                 "both linear, rounded to the nearest grey level; an image of one\n"
                 "value is mid-grey (symmetric) or black (minmax); NaN or infinite\n"
                 "values are black and reported")
      ->type_name("MAP")
      ->check(CLI::IsMember({"symmetric", "minmax"}).description(""));
  app.add_option("--raw", o->raw,
                 "also write the image as raw doubles: rows x cols IEEE 754 binary64,\n"
                 "little-endian, column-major (element of row j, column i at index\n"
                 "i * rows + j), no header; rows * cols * 8 bytes")
      ->type_name("FILE")
      ->check(file_name);
  whole("--repeat", &o->repeat, 0, kMaxRepeat, "N", "further calls to time",
        ":\neach with the particle moved slightly, as a fit's calls are; prints\n"
        "their median beside the first call's time; the image is the first call's");
  app.add_flag("-q,--quiet", o->quiet, "print nothing on success");
  app.set_help_flag("-h,--help", "show this help and exit");
  app.footer(
      "Orientation: PNG row j is model row j (the x direction, first index), PNG column i\n"
      "is model column i (the y direction, second index); PNG row 0 is at the top.\n"
      "\n"
      "Prints the wall-clock time of the first compute_model call, which includes the\n"
      "process's one-time table set-up and the start of its threads, and with --repeat N\n"
      "the median of N further calls, as a fit's calls take.\n"
      "\n"
      "The outputs are written to temporary files beside them and renamed into place once\n"
      "all are complete, so a failure leaves existing files untouched; a target that is no\n"
      "regular file (/dev/stdout, a pipe) is written directly, after the others are staged.\n"
      "\n"
      "Exit status: 0 on success, 2 for a bad option or value (also --output and --raw\n"
      "naming one file), 1 when a file cannot be written or memory is short.");

  // CLI11 reads "--opt=" as "--opt" and takes the next argument as its value: pass an empty one.
  std::vector<std::string> args; // in reverse, as CLI11 takes them
  for (int k = argc - 1; k > 0; --k) {
    const std::string arg = argv[k];
    const bool empty_value = arg.compare(0, 2, "--") == 0 && arg.find('=') == arg.size() - 1;
    if (empty_value) {
      args.emplace_back();
    }
    args.push_back(empty_value ? arg.substr(0, arg.size() - 1) : arg);
  }
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp &) {
    std::fputs(app.help().c_str(), stdout);
    return -1;
  } catch (const CLI::ParseError &e) {
    std::fprintf(stderr, "%s: %s (see --help)\n", kProg, e.what());
    return 2;
  }
  o->map = map == "minmax" ? GreyMap::MinMax : GreyMap::Symmetric;
  // -0 is the point-sampled mode like 0; store the plain zero.
  if (o->n_factor == 0.0) {
    o->n_factor = 0.0;
  }
  if (o->rows * o->cols > kMaxPixels) {
    std::fprintf(stderr, "%s: %lld x %lld pixels is more than the limit of %lld\n", kProg, o->rows,
                 o->cols, kMaxPixels);
    return 2;
  }
  return 0;
}

// One output file. A regular file, or one not there yet, is staged in a temporary file beside it
// and renamed over it only when every output is complete; anything else (a device such as
// /dev/full or /dev/stdout, a pipe) cannot be replaced by a rename and is written in place.
struct Target {
  std::string name; // as given, for messages
  std::string path; // staged targets: the resolved path that the staged file is renamed to
  bool direct = false;
  bool exists = false;
  struct stat st {};
  std::string temp; // the staged file, while it exists
  FILE *f = nullptr;
};

bool fail_open(const std::string &name, int err) {
  std::fprintf(stderr, "%s: cannot open '%s' for writing: %s\n", kProg, name.c_str(),
               std::strerror(err));
  return false;
}

// Finds the file that a name writes to, following symbolic links (also one whose target does not
// exist yet), so that the rename replaces that file rather than the link, and two names of one
// file are recognised.
bool resolve_target(const std::string &name, Target *t) {
  t->name = name;
  if (::stat(name.c_str(), &t->st) == 0) {
    t->exists = true;
    if (S_ISDIR(t->st.st_mode)) {
      return fail_open(name, EISDIR);
    }
    if (!S_ISREG(t->st.st_mode)) {
      t->direct = true;
      return true;
    }
    // A rename would replace a read-only file that opening it refuses.
    char *real = ::realpath(name.c_str(), nullptr);
    if (real == nullptr || ::access(real, W_OK) != 0) {
      const int err = errno;
      std::free(real);
      return fail_open(name, err);
    }
    t->path = real;
    std::free(real);
    return true;
  }
  if (errno != ENOENT) {
    return fail_open(name, errno);
  }
  std::string path = name;
  for (int hops = 0;; ++hops) {
    struct stat lst;
    if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) {
      break;
    }
    if (hops == 40) {
      return fail_open(name, ELOOP);
    }
    char link[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
    if (n < 0 || n == static_cast<ssize_t>(sizeof link)) {
      return fail_open(name, n < 0 ? errno : ENAMETOOLONG);
    }
    std::string next(link, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    if (next[0] != '/' && slash != std::string::npos) {
      next = path.substr(0, slash + 1) + next;
    }
    path = next;
  }
  const std::size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    return fail_open(name, EISDIR);
  }
  char *real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) {
    return fail_open(name, errno);
  }
  t->path = real;
  std::free(real);
  if (t->path != "/") {
    t->path += '/';
  }
  t->path += base;
  return true;
}

// Files that exist are one file when device and inode agree (hard and symbolic links alike);
// files still to be created, when their resolved paths do.
bool same_file(const Target &a, const Target &b) {
  if (a.exists && b.exists) {
    return a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino;
  }
  return !a.exists && !b.exists && a.path == b.path;
}

// Opened before the computation, so that a bad path fails fast. The staged file gets the mode of
// the file it replaces, or that of a new file under the umask.
bool open_target(Target *t, mode_t new_mode) {
  if (t->direct) {
    t->f = std::fopen(t->name.c_str(), "wb");
    return t->f != nullptr || fail_open(t->name, errno);
  }
  std::string pattern = t->path.substr(0, t->path.rfind('/') + 1) + ".zerpina-render-XXXXXX";
  const int fd = ::mkstemp(&pattern[0]);
  if (fd < 0) {
    std::fprintf(stderr, "%s: cannot create a temporary file beside '%s': %s\n", kProg,
                 t->name.c_str(), std::strerror(errno));
    return false;
  }
  t->temp = pattern;
  const mode_t mode = t->exists ? (t->st.st_mode & 0777) : new_mode;
  if (::fchmod(fd, mode) == 0) {
    t->f = ::fdopen(fd, "wb");
  }
  if (t->f == nullptr) {
    const int err = errno;
    ::close(fd);
    ::unlink(t->temp.c_str());
    t->temp.clear();
    return fail_open(t->name, err);
  }
  return true;
}

// Flushes and closes the file; a staged file also reaches the disk before it replaces the old one.
bool finish_target(Target *t) {
  bool ok = std::fflush(t->f) == 0;
  int err = errno;
  if (ok && !t->direct && ::fsync(fileno(t->f)) != 0 && errno != EINVAL) {
    ok = false;
    err = errno;
  }
  if (std::fclose(t->f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  t->f = nullptr;
  if (!ok) {
    std::fprintf(stderr, "%s: error writing '%s': %s\n", kProg, t->name.c_str(),
                 std::strerror(err));
  }
  return ok;
}

// After a failure: the staged file goes, the file it was to replace stays as it was.
void discard_target(Target *t) {
  if (t->f != nullptr) {
    std::fclose(t->f);
    t->f = nullptr;
  }
  if (!t->temp.empty()) {
    ::unlink(t->temp.c_str());
    t->temp.clear();
  }
}

bool commit_target(Target *t) {
  if (t->temp.empty()) {
    return true;
  }
  const bool ok = ::rename(t->temp.c_str(), t->path.c_str()) == 0;
  if (!ok) {
    std::fprintf(stderr, "%s: cannot replace '%s': %s\n", kProg, t->name.c_str(),
                 std::strerror(errno));
    ::unlink(t->temp.c_str());
  }
  t->temp.clear();
  return ok;
}

struct GreyScale {
  double offset; // value that maps to grey 0
  double gain;   // grey levels per unit of value
  long long nonfinite;
  double lo, hi; // finite value range
};

GreyScale make_scale(const double *img, long long n, GreyMap map, int bits) {
  GreyScale s{0.0, 0.0, 0, 0.0, 0.0};
  bool any = false;
  for (long long k = 0; k < n; ++k) {
    const double v = img[k];
    if (!std::isfinite(v)) {
      ++s.nonfinite;
      continue;
    }
    if (!any) {
      s.lo = s.hi = v;
      any = true;
    }
    s.lo = v < s.lo ? v : s.lo;
    s.hi = v > s.hi ? v : s.hi;
  }
  const double maxgrey = bits == 8 ? 255.0 : 65535.0;
  if (map == GreyMap::Symmetric) {
    const double m = std::fmax(std::fabs(s.lo), std::fabs(s.hi));
    s.offset = -m;
    s.gain = m > 0.0 ? maxgrey / (2.0 * m) : 0.0;
    if (!(m > 0.0)) {
      s.offset = 0.0;
    }
  } else {
    s.offset = s.lo;
    s.gain = s.hi > s.lo ? maxgrey / (s.hi - s.lo) : 0.0;
  }
  return s;
}

unsigned grey_of(double v, const GreyScale &s, GreyMap map, int bits) {
  const double maxgrey = bits == 8 ? 255.0 : 65535.0;
  if (!std::isfinite(v)) {
    return 0;
  }
  double g;
  if (s.gain == 0.0) {
    g = map == GreyMap::Symmetric ? std::floor(maxgrey * 0.5 + 0.5) : 0.0;
  } else {
    g = std::floor((v - s.offset) * s.gain + 0.5);
  }
  g = g < 0.0 ? 0.0 : (g > maxgrey ? maxgrey : g);
  return static_cast<unsigned>(g);
}

void png_fail(png_structp png, png_const_charp msg) {
  std::fprintf(stderr, "%s: PNG error: %s\n", kProg, msg);
  png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp msg) {
  std::fprintf(stderr, "%s: PNG warning: %s\n", kProg, msg);
}

// Kept free of objects with destructors: libpng reports errors by longjmp back into it.
bool write_png_rows(FILE *f, const double *img, int rows, int cols, int bits, GreyMap map,
                    const GreyScale *scale, png_bytep rowbuf, const char *comment) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_warn);
  if (png == nullptr) {
    std::fprintf(stderr, "%s: out of memory for the PNG writer\n", kProg);
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::fprintf(stderr, "%s: out of memory for the PNG writer\n", kProg);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(cols), static_cast<png_uint_32>(rows), bits,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_text text;
  std::memset(&text, 0, sizeof text);
  text.compression = PNG_TEXT_COMPRESSION_NONE;
  text.key = const_cast<png_charp>("Comment");
  text.text = const_cast<png_charp>(comment);
  png_set_text(png, info, &text, 1);
  png_write_info(png, info);
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < cols; ++i) {
      const unsigned g = grey_of(img[static_cast<int64_t>(i) * rows + j], *scale, map, bits);
      if (bits == 8) {
        rowbuf[i] = static_cast<png_byte>(g);
      } else {
        rowbuf[2 * i] = static_cast<png_byte>(g >> 8);
        rowbuf[2 * i + 1] = static_cast<png_byte>(g & 0xFFu);
      }
    }
    png_write_row(png, rowbuf);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool write_raw(FILE *f, const double *img, long long n, const std::string &path) {
  const uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  const bool little = first == 1;
  bool ok = true;
  if (little) {
    ok = std::fwrite(img, sizeof(double), static_cast<size_t>(n), f) == static_cast<size_t>(n);
  } else {
    for (long long k = 0; k < n && ok; ++k) {
      unsigned char b[8], le[8];
      std::memcpy(b, &img[k], 8);
      for (int q = 0; q < 8; ++q) {
        le[q] = b[7 - q];
      }
      ok = std::fwrite(le, 1, 8, f) == 8;
    }
  }
  if (ok) {
    ok = std::fflush(f) == 0;
  }
  if (!ok) {
    std::fprintf(stderr, "%s: error writing '%s': %s\n", kProg, path.c_str(), std::strerror(errno));
  }
  return ok;
}

// The thread cap of the MEX gateway (thread_cap in mex/count_conversion.h, stated in the README):
// more threads than processors gain nothing, and a runtime that cannot create the threads asked
// for ends the process. Repeated here, as apps depend on the core alone.
long long thread_cap(int processors) {
  return processors > kDefaultThreads ? processors : kDefaultThreads;
}

// Call k of --repeat: the particle moved by a tiny amount, different from one call to the next
// (a fit's steps), so that every call fits its tables anew.
ModelParams moved(const ModelParams &p, long long k) {
  const double s = (k % 2 == 0 ? 1e-6 : -1e-6) * static_cast<double>(1 + k % 10);
  ModelParams q = p;
  q.x = p.x + s * p.pix;
  q.y = p.y - s * p.pix;
  q.z = p.z * (1.0 + s);
  q.r = p.r * (1.0 - s);
  return q;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char **argv) {
  Options o;
  const int status = parse_args(argc, argv, &o);
  if (status != 0) {
    return status < 0 ? 0 : status;
  }

  // Lengths in micrometres.
  ModelParams p;
  p.x = o.x_um;
  p.y = o.y_um;
  p.z = o.z_mm * 1000.0;
  p.r = o.r_um;
  p.pix = o.pix_um;
  p.lambda = o.lambda_nm / 1000.0;
  p.N = o.n_factor;
  p.rows = static_cast<int32_t>(o.rows);
  p.cols = static_cast<int32_t>(o.cols);
  const long long npix = o.rows * o.cols;

  Target png_out, raw_out;
  const bool want_raw = !o.raw.empty();
  if (!resolve_target(o.output, &png_out) || (want_raw && !resolve_target(o.raw, &raw_out))) {
    return 1;
  }
  if (want_raw && same_file(png_out, raw_out)) {
    std::fprintf(stderr, "%s: --output '%s' and --raw '%s' name the same file\n", kProg,
                 o.output.c_str(), o.raw.c_str());
    return 2;
  }
  // Staged files first, so that a device or pipe is written only once they are complete.
  std::vector<Target *> targets{&png_out};
  if (want_raw) {
    targets.insert(raw_out.direct ? targets.end() : targets.begin(), &raw_out);
  }

  double *img = static_cast<double *>(std::malloc(static_cast<size_t>(npix) * sizeof(double)));
  png_bytep rowbuf = static_cast<png_bytep>(std::malloc(static_cast<size_t>(o.cols) * 2));
  std::vector<double> times;
  if (img == nullptr || rowbuf == nullptr) {
    std::fprintf(stderr, "%s: not enough memory for a %lld x %lld image\n", kProg, o.rows, o.cols);
    std::free(img);
    std::free(rowbuf);
    return 1;
  }
  times.reserve(static_cast<std::size_t>(o.repeat));

  const mode_t umask_bits = ::umask(0);
  ::umask(umask_bits);
  bool ok = true;
  for (Target *t : targets) {
    ok = ok && open_target(t, 0666 & ~umask_bits);
  }

  long long threads = o.threads;
#ifdef _OPENMP
  threads = std::min(threads, thread_cap(omp_get_num_procs()));
  omp_set_num_threads(static_cast<int>(threads));
#endif
  double first_ms = 0.0;
  if (ok) {
    const auto t0 = std::chrono::steady_clock::now();
    ok = compute_model(p, img);
    first_ms = ms_since(t0);
    if (!ok) {
      std::fprintf(stderr, "%s: compute_model could not allocate its lookup tables\n", kProg);
    }
  }
  const bool computed = ok;

  GreyScale scale{};
  if (ok) {
    scale = make_scale(img, npix, o.map, o.bits);
    if (scale.nonfinite > 0) {
      std::fprintf(stderr, "%s: warning: %lld of %lld values are NaN or infinite (shown black)\n",
                   kProg, scale.nonfinite, npix);
    }
    char comment[512];
    std::snprintf(comment, sizeof comment,
                  "zerpina-render x=%.17g um y=%.17g um z=%.17g mm r=%.17g um lambda=%.17g nm "
                  "pix=%.17g um N=%.17g rows=%lld cols=%lld map=%s grey=(value-%.17g)*%.17g",
                  o.x_um, o.y_um, o.z_mm, o.r_um, o.lambda_nm, o.pix_um, o.n_factor, o.rows, o.cols,
                  o.map == GreyMap::Symmetric ? "symmetric" : "minmax", scale.offset, scale.gain);
    for (Target *t : targets) {
      if (t == &png_out) {
        ok = write_png_rows(t->f, img, p.rows, p.cols, o.bits, o.map, &scale, rowbuf, comment);
        if (!ok) {
          std::fprintf(stderr, "%s: could not write '%s'\n", kProg, t->name.c_str());
        }
      } else {
        ok = write_raw(t->f, img, npix, t->name);
      }
      ok = finish_target(t) && ok;
      if (!ok) {
        break;
      }
    }
  }

  // The image is written: the further calls reuse its storage.
  for (long long k = 1; ok && k <= o.repeat; ++k) {
    const ModelParams q = moved(p, k);
    const auto t0 = std::chrono::steady_clock::now();
    ok = compute_model(q, img);
    times.push_back(ms_since(t0));
    if (!ok) {
      std::fprintf(stderr, "%s: compute_model could not allocate its lookup tables\n", kProg);
    }
  }

  for (Target *t : targets) {
    ok = ok && commit_target(t);
  }
  for (Target *t : targets) {
    discard_target(t);
  }

  if (computed && !o.quiet) {
    char capped[96] = "";
    if (threads != o.threads) {
      std::snprintf(capped, sizeof capped,
                    " (%lld asked: at most the larger of the processor count and %lld)", o.threads,
                    kDefaultThreads);
    }
    std::printf("compute_model: %lld x %lld pixels, %s, %lld thread(s)%s\n", o.rows, o.cols,
                p.N == 0.0 ? "point-sampled" : "pixel-integrated", threads, capped);
    std::printf("  first call (with table set-up and thread start): %.3f ms\n", first_ms);
    if (!times.empty()) {
      std::printf("  median of %zu further calls (particle moved slightly on each): %.3f ms\n",
                  times.size(), median(times));
    }
  }
  if (ok && !o.quiet) {
    char range[96];
    if (scale.nonfinite == npix) {
      std::snprintf(range, sizeof range, "no finite values");
    } else {
      std::snprintf(range, sizeof range, "values %.6g .. %.6g", scale.lo, scale.hi);
    }
    std::printf("wrote %s (%d-bit, %s map, %s)%s%s\n", o.output.c_str(), o.bits,
                o.map == GreyMap::Symmetric ? "symmetric" : "minmax", range,
                want_raw ? " and " : "", o.raw.c_str());
  }
  std::free(img);
  std::free(rowbuf);
  return ok ? 0 : 1;
}
