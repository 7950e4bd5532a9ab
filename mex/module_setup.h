// What every module does on its calls before the work: the Windows about notice once per load and,
// on Linux, the hold on the OpenMP runtime. Included by one file of each module.
#ifndef ZERPINA_MEX_MODULE_SETUP_H
#define ZERPINA_MEX_MODULE_SETUP_H

#include <cstdint>
#include <cstring>

#include "mex_host.h"

#if defined(__linux__)
#include <dlfcn.h>
#endif

#ifndef ZERPINA_ABOUT_NOTICE
#define ZERPINA_ABOUT_NOTICE 0
#endif

#if ZERPINA_ABOUT_NOTICE
#include "about_text.h"

// Set by the first call after each load.
static int32_t about_printed = 0;

static void print_about_notice() {
  if (about_printed != 0) {
    return;
  }
  about_printed = 1;
  char text[sizeof(ABOUT_TEXT)];
  std::memcpy(text, ABOUT_TEXT, sizeof(ABOUT_TEXT));
  mexPrintf("%s", text);
}
#endif

#if defined(__linux__)
// The OpenMP runtime's idle worker threads outlive the call: if unloading this module unmapped the
// runtime under them, the host process would crash. One extra reference per load, never dropped,
// keeps the runtime mapped for the life of the process; the module itself still unloads.
static bool openmp_runtime_held = false;

static void hold_openmp_runtime() {
  if (!openmp_runtime_held) {
    openmp_runtime_held = true;
    dlopen("libgomp.so.1", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
}
#endif

#endif
