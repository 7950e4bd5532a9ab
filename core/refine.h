// The refinement of the detector's candidates and particles: start searches, fits, edge tries,
// and merging the particles that came together (not installed).
#ifndef ZERPINA_CORE_REFINE_H
#define ZERPINA_CORE_REFINE_H

#include <cstdint>

#include "detector.h"

namespace zerpina {

// Each candidate's start searched (over the depths near its node; an edge peak's from several
// centres over the whole range, the best taken), then fitted, into fits (ncand of them); starts
// holds each candidate's centre (6 values each) and receives its start. False when memory could
// not be had.
bool fit_candidates(Detector &d, Threads threads, const Block<Peak> &cand, int32_t ncand,
                    Block<double> &starts, Block<Fitted> &fits);

// Of two particles found closer than kDuplicatePixels, the weaker is marked not to keep; true
// when one was.
bool mark_duplicates(const Detector &d, bool *keep);

// The particles not to keep dropped (their models taken off at the next update, their
// neighbours to be refitted), the others kept in order, with their entries of also (if not
// null).
bool drop_marked(Detector &d, const bool *keep, bool *also);

} // namespace zerpina

#endif
