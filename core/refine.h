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

// The n (at most kMaxGroup) particles found at members, which overlap strongly, refitted in
// turn, each against the data less the others' current models (the frame's model of the
// particles outside the group subtracted), round after round until none moves by a tenth of its
// uncertainty or kGroupRounds have run: out[i] the last fit kept of member i (ok false where none
// was). Each turn lowers the group's joint residual, so the rounds cannot swing as simultaneous
// refits of coupled particles do. A member not yet searched (Detector::searched) also has its
// start searched again in its first round, in kGroupSpans spans of depth (search_span). The first
// member's searches see the others as they were found, so they may run beforehand in jobs of their
// own: first_spans (if not null) holds those kGroupSpans fits. False on a bad group.
bool refit_group(const Detector &d, const int32_t *members, int32_t n, FitScratch &s, Fitted *out,
                 const Fitted *first_spans = nullptr);

// The group refit's search of member's start (at q's centre, the n others at indices others
// subtracted at their values now) over span (of kGroupSpans, even in log depth) of the range,
// fitted.
constexpr int32_t kGroupSpans = 3;
Fitted search_span(const Detector &d, const double *q, int32_t member, int32_t span, FitScratch &s,
                   const int32_t *others, const double *now, int32_t n);

// Of two particles found that are the same particle (Detector::same_particle), the weaker is
// marked not to keep; true when one was.
bool mark_duplicates(const Detector &d, bool *keep);

// Of two particles found within kDuplicatePixels in x, y at depths apart (with the opaque model;
// same_particle keeps them apart), one is dropped (as drop_marked does, with its entry of also)
// and the other given the better of their fits alone over the pair's region, unless the pair
// explains that region better than that fit by more than noise gives and, on a residual of
// structure, by its share of that one's pattern (see kTwinNoise, kTwinShare). Pairs of particles
// alive only (all where also is null). False when memory could not be had.
bool drop_twins(Detector &d, Threads threads, bool *also);

// The particles not to keep dropped (their models taken off at the next update, their
// neighbours to be refitted), the others kept in order, with their entries of also (if not
// null).
bool drop_marked(Detector &d, const bool *keep, bool *also);

} // namespace zerpina

#endif
