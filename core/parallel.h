// Whether this flavour evaluates in parallel: the Linux one with OpenMP, the Windows one never.
#ifndef ZERPINA_CORE_PARALLEL_H
#define ZERPINA_CORE_PARALLEL_H

#if !ZERPINA_FLAVOUR_WINDOWS && defined(_OPENMP)
#include <omp.h>
#define ZERPINA_PARALLEL 1
#else
#define ZERPINA_PARALLEL 0
#endif

#endif
