// zerpina-render: computes the model hologram of one particle and writes it as a greyscale PNG.
#include "model.h"

#include <png.h>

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
#include <string>
#include <sys/stat.h>
#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

const char *const kProg = "zerpina-render";

// Sanity bounds: each side fits a PNG comfortably, and the image of doubles stays within 1 GiB.
const long long kMaxSide = 65535;
const long long kMaxPixels = 1LL << 27;
const long long kMaxThreads = 1024;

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
  long long threads = 6;
  int bits = 8;
  GreyMap map = GreyMap::Symmetric;
  std::string output = "hologram.png";
  std::string raw;
  bool quiet = false;
};

void print_help(FILE *f) {
  std::fprintf(
      f,
      "Usage: %s [options]\n"
      "\n"
      "Computes the model hologram of one spherical particle with zerpina's compute_model and\n"
      "writes it as a greyscale PNG. Every length option has the unit shown; internally all\n"
      "lengths are converted to micrometres (the model does not depend on the unit).\n"
      "A value follows its option as the next argument or after '=' (--r 30, --r=30).\n"
      "\n"
      "Particle and optics:\n"
      "  --x UM          particle centre along the rows direction, micrometres (default 0)\n"
      "  --y UM          particle centre along the columns direction, micrometres (default 0)\n"
      "  --z MM          axial distance particle to sensor, millimetres, > 0 (default 50)\n"
      "  --r UM          particle radius, micrometres, > 0 (default 25)\n"
      "  --lambda NM     wavelength, nanometres, > 0 (default 532)\n"
      "  --pix UM        pixel pitch, micrometres, > 0 (default 5.5)\n"
      "  --N FACTOR      pixel integration, dimensionless, >= 0 (default 0): 0 samples the\n"
      "                  pattern at the pixel centres; otherwise it is averaged over a window\n"
      "                  of FACTOR * pix, and a FACTOR above 1 also widens the pitch to it\n"
      "\n"
      "Image:\n"
      "  --rows N        image rows (PNG height), 1..%lld (default 512)\n"
      "  --cols N        image columns (PNG width), 1..%lld (default 512)\n"
      "  --size N|RxC    N: sets --rows and --cols to N; RxC: R rows, C columns\n"
      "                  rows x cols may not exceed %lld pixels\n"
      "  --threads T     OpenMP threads for compute_model, 1..%lld (default 6)\n"
      "\n"
      "Output:\n"
      "  -o, --output FILE  PNG file to write (default hologram.png)\n"
      "  --bits 8|16     PNG bit depth (default 8)\n"
      "  --map MAP       value-to-grey mapping (default symmetric):\n"
      "                    symmetric: 0 is mid-grey (128 of 255, 32768 of 65535); -M is black\n"
      "                      and +M white, with M the largest |value|\n"
      "                    minmax: the smallest value is black, the largest white\n"
      "                  both linear, rounded to the nearest grey level; an image of one\n"
      "                  value is mid-grey (symmetric) or black (minmax); NaN or infinite\n"
      "                  values are black and reported\n"
      "  --raw FILE      also write the image as raw doubles: rows x cols IEEE 754 binary64,\n"
      "                  little-endian, column-major (element of row j, column i at index\n"
      "                  i * rows + j), no header; rows * cols * 8 bytes\n"
      "  -q, --quiet     print nothing on success\n"
      "  -h, --help      show this help and exit\n"
      "\n"
      "Orientation: PNG row j is model row j (the x direction, first index), PNG column i is\n"
      "model column i (the y direction, second index); PNG row 0 is at the top.\n"
      "\n"
      "Prints the wall-clock time of the compute_model call. Exit status: 0 on success, 2 for\n"
      "a bad option or value, 1 when a file cannot be written or memory is short.\n",
      kProg, kMaxSide, kMaxSide, kMaxPixels, kMaxThreads);
}

bool parse_double(const char *opt, const char *text, double *out) {
  errno = 0;
  char *end = nullptr;
  const double v = std::strtod(text, &end);
  if (*text == '\0' || end == text || *end != '\0' ||
      std::isspace(static_cast<unsigned char>(*text))) {
    std::fprintf(stderr, "%s: option '%s': '%s' is not a number\n", kProg, opt, text);
    return false;
  }
  if (!std::isfinite(v)) {
    std::fprintf(stderr, "%s: option '%s': '%s' is not a finite number\n", kProg, opt, text);
    return false;
  }
  *out = v;
  return true;
}

bool parse_integer(const char *opt, const char *text, long long lo, long long hi, long long *out) {
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (*text == '\0' || end == text || *end != '\0' ||
      std::isspace(static_cast<unsigned char>(*text))) {
    std::fprintf(stderr, "%s: option '%s': '%s' is not an integer\n", kProg, opt, text);
    return false;
  }
  if (errno == ERANGE || v < lo || v > hi) {
    std::fprintf(stderr, "%s: option '%s': %s is out of range %lld..%lld\n", kProg, opt, text, lo,
                 hi);
    return false;
  }
  *out = v;
  return true;
}

// Returns 0 to go on, 2 on a usage error, -1 after --help.
int parse_args(int argc, char **argv, Options *o) {
  for (int k = 1; k < argc; ++k) {
    std::string arg = argv[k];
    if (arg == "-h" || arg == "--help") {
      print_help(stdout);
      return -1;
    }
    if (arg == "-q" || arg == "--quiet") {
      o->quiet = true;
      continue;
    }
    std::string name = arg;
    std::string value;
    bool has_value = false;
    const std::size_t eq = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    static const char *const kValued[] = {
        "--x",    "--y",    "--z",    "--r",   "--lambda", "--pix",    "--N", "--rows",
        "--cols", "--size", "--bits", "--map", "--raw",    "--output", "-o",  "--threads"};
    bool known = false;
    for (const char *v : kValued) {
      known = known || name == v;
    }
    if (!known && arg.compare(0, 1, "-") != 0) {
      std::fprintf(stderr, "%s: unexpected argument '%s' (see --help)\n", kProg, arg.c_str());
      return 2;
    }
    if (!known) {
      std::fprintf(stderr, "%s: unknown option '%s' (see --help)\n", kProg, arg.c_str());
      return 2;
    }
    if (!has_value) {
      if (k + 1 >= argc) {
        std::fprintf(stderr, "%s: option '%s' needs a value (see --help)\n", kProg, name.c_str());
        return 2;
      }
      value = argv[++k];
    }
    const char *opt = name.c_str();
    const char *val = value.c_str();
    bool ok = true;
    long long n = 0;
    if (name == "--x") {
      ok = parse_double(opt, val, &o->x_um);
    } else if (name == "--y") {
      ok = parse_double(opt, val, &o->y_um);
    } else if (name == "--z" || name == "--r" || name == "--lambda" || name == "--pix") {
      double *dst = name == "--z"        ? &o->z_mm
                    : name == "--r"      ? &o->r_um
                    : name == "--lambda" ? &o->lambda_nm
                                         : &o->pix_um;
      ok = parse_double(opt, val, dst);
      if (ok && !(*dst > 0.0)) {
        std::fprintf(stderr, "%s: option '%s': %s must be greater than 0\n", kProg, opt, val);
        ok = false;
      }
    } else if (name == "--N") {
      ok = parse_double(opt, val, &o->n_factor);
      if (ok && o->n_factor < 0.0) {
        std::fprintf(stderr, "%s: option '%s': %s must not be negative\n", kProg, opt, val);
        ok = false;
      }
      // -0 is the point-sampled mode like 0; store the plain zero.
      if (ok && o->n_factor == 0.0) {
        o->n_factor = 0.0;
      }
    } else if (name == "--rows") {
      ok = parse_integer(opt, val, 1, kMaxSide, &o->rows);
    } else if (name == "--cols") {
      ok = parse_integer(opt, val, 1, kMaxSide, &o->cols);
    } else if (name == "--size") {
      // N for a square image, RxC for R rows and C columns.
      const std::size_t x = value.find('x');
      if (x == std::string::npos) {
        ok = parse_integer(opt, val, 1, kMaxSide, &n);
        o->rows = o->cols = n;
      } else {
        ok = parse_integer(opt, value.substr(0, x).c_str(), 1, kMaxSide, &o->rows) &&
             parse_integer(opt, value.substr(x + 1).c_str(), 1, kMaxSide, &o->cols);
      }
    } else if (name == "--threads") {
      ok = parse_integer(opt, val, 1, kMaxThreads, &o->threads);
    } else if (name == "--bits") {
      if (value == "8" || value == "16") {
        o->bits = value == "8" ? 8 : 16;
      } else {
        std::fprintf(stderr, "%s: option '--bits': '%s' must be 8 or 16\n", kProg, val);
        ok = false;
      }
    } else if (name == "--map") {
      if (value == "symmetric" || value == "minmax") {
        o->map = value == "symmetric" ? GreyMap::Symmetric : GreyMap::MinMax;
      } else {
        std::fprintf(stderr, "%s: option '--map': '%s' must be symmetric or minmax\n", kProg, val);
        ok = false;
      }
    } else if (name == "--raw" || name == "--output" || name == "-o") {
      if (value.empty()) {
        std::fprintf(stderr, "%s: option '%s' needs a file name\n", kProg, opt);
        ok = false;
      }
      (name == "--raw" ? o->raw : o->output) = value;
    }
    if (!ok) {
      return 2;
    }
  }
  if (o->rows * o->cols > kMaxPixels) {
    std::fprintf(stderr, "%s: %lld x %lld pixels is more than the limit of %lld\n", kProg, o->rows,
                 o->cols, kMaxPixels);
    return 2;
  }
  if (!o->raw.empty() && o->raw == o->output) {
    std::fprintf(stderr, "%s: --raw and --output name the same file '%s'\n", kProg, o->raw.c_str());
    return 2;
  }
  return 0;
}

// An output file opened before the computation, so that a bad path fails fast; a file that
// this program created is removed again if it cannot be completed.
struct OutFile {
  FILE *f = nullptr;
  std::string path;
  bool created = false;
};

bool open_out(const std::string &path, OutFile *out) {
  struct stat st;
  const bool existed = ::stat(path.c_str(), &st) == 0;
  out->path = path;
  out->f = std::fopen(path.c_str(), "wb");
  if (out->f == nullptr) {
    std::fprintf(stderr, "%s: cannot open '%s' for writing: %s\n", kProg, path.c_str(),
                 std::strerror(errno));
    return false;
  }
  out->created = !existed;
  return true;
}

// Closes the file; on failure removes it when it was ours and is a regular file.
bool close_out(OutFile *out, bool ok) {
  if (out->f == nullptr) {
    return ok;
  }
  if (std::fclose(out->f) != 0 && ok) {
    std::fprintf(stderr, "%s: error writing '%s': %s\n", kProg, out->path.c_str(),
                 std::strerror(errno));
    ok = false;
  }
  out->f = nullptr;
  struct stat st;
  if (!ok && out->created && ::stat(out->path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::remove(out->path.c_str());
  }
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

  double *img = static_cast<double *>(std::malloc(static_cast<size_t>(npix) * sizeof(double)));
  png_bytep rowbuf = static_cast<png_bytep>(std::malloc(static_cast<size_t>(o.cols) * 2));
  if (img == nullptr || rowbuf == nullptr) {
    std::fprintf(stderr, "%s: not enough memory for a %lld x %lld image\n", kProg, o.rows, o.cols);
    std::free(img);
    std::free(rowbuf);
    return 1;
  }

  OutFile png_out, raw_out;
  bool ok = open_out(o.output, &png_out);
  if (ok && !o.raw.empty()) {
    ok = open_out(o.raw, &raw_out);
  }

  if (ok) {
#ifdef _OPENMP
    omp_set_num_threads(static_cast<int>(o.threads));
    // Start the thread team first, so the time shown is the call's, as a host's later calls see it.
#pragma omp parallel
    {
    }
#endif
    const auto t0 = std::chrono::steady_clock::now();
    const bool built = compute_model(p, img);
    const auto t1 = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    if (!built) {
      std::fprintf(stderr, "%s: compute_model could not allocate its lookup tables\n", kProg);
      ok = false;
    } else if (!o.quiet) {
      std::printf("compute_model: %.3f ms for %lld x %lld pixels, %lld thread(s), %s\n", ms, o.rows,
                  o.cols, o.threads, p.N == 0.0 ? "point-sampled" : "pixel-integrated");
    }
  }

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
    ok = write_png_rows(png_out.f, img, p.rows, p.cols, o.bits, o.map, &scale, rowbuf, comment);
    if (!ok) {
      std::fprintf(stderr, "%s: could not write '%s'\n", kProg, o.output.c_str());
    }
  }
  ok = close_out(&png_out, ok) && ok;
  if (ok && raw_out.f != nullptr) {
    ok = write_raw(raw_out.f, img, npix, o.raw);
  }
  ok = close_out(&raw_out, ok) && ok;
  if (!ok) {
    // The PNG alone is not the whole result when the raw file failed.
    if (png_out.created) {
      struct stat st;
      if (::stat(png_out.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        std::remove(png_out.path.c_str());
      }
    }
  } else if (!o.quiet) {
    char range[96];
    if (scale.nonfinite == npix) {
      std::snprintf(range, sizeof range, "no finite values");
    } else {
      std::snprintf(range, sizeof range, "values %.6g .. %.6g", scale.lo, scale.hi);
    }
    std::printf("wrote %s (%d-bit, %s map, %s)%s%s\n", o.output.c_str(), o.bits,
                o.map == GreyMap::Symmetric ? "symmetric" : "minmax", range,
                o.raw.empty() ? "" : " and ", o.raw.c_str());
  }
  std::free(img);
  std::free(rowbuf);
  return ok ? 0 : 1;
}
