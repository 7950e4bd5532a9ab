// The fixed error messages of zerpina_fit, zerpina_estimate and zerpina_detect, in the style of
// zerpina's, and the prefixes of their error identifiers (the input's name or the failure follows).
#ifndef ZERPINA_MEX_FIT_MESSAGES_H
#define ZERPINA_MEX_FIT_MESSAGES_H

// Builds the error texts of three modules from string literals that the compiler joins. A message
// is usually a rule, which says what is wrong with the argument, followed by a usage line; the
// rule's closing newline separates the two. The checks in fit_arguments.cpp pair each argument
// message with an identifier made from one of these prefixes, as ID_FIT "pix" gives
// zerpina:fit:pix. Because joining happens at compile time, each piece has to be a literal.
#define ID_FIT "zerpina:fit:"
#define ID_ESTIMATE "zerpina:estimate:"
#define ID_DETECT "zerpina:detect:"

// The short form shows the required inputs, and the long form adds numthreads. A message about an
// optional input uses the long one, so that the argument it names appears in the usage.
#define ZERPINA_FIT_USAGE "Usage: [P,S,info]=zerpina_fit(data,P0,pix,lambda,N)"
#define ZERPINA_FIT_USAGE_LONG "Usage: [P,S,info]=zerpina_fit(data,P0,pix,lambda,N[,numthreads=6])"
#define ZERPINA_ESTIMATE_USAGE "Usage: P0=zerpina_estimate(data,xy,pix,lambda,N,zrange,rrange)"
#define ZERPINA_ESTIMATE_USAGE_LONG                                                                \
  "Usage: P0=zerpina_estimate(data,xy,pix,lambda,N,zrange,rrange[,numthreads=6])"

#define ZERPINA_DATA_RULE                                                                          \
  "Error: argument data is not correct, it should be a real numeric rows x cols x K array\n"
// The name must be a string literal, since it is joined to its neighbours: passing "pix" gives
// "Error: argument pix is not correct".
#define ZERPINA_SCALAR_RULE(name) "Error: argument " name " is not correct\n"
// A thread count (a margin) is read as a whole number: a fraction, NaN or Inf is refused.
#define ZERPINA_COUNT_RULE(name)                                                                   \
  "Error: argument " name " is not correct, it should be a real double scalar, a whole number "    \
  ">= 0\n"

// Sent for fewer than five inputs. Surplus inputs are taken as pairs instead: seven count as five
// and one pair, eight as six and one pair.
#define MSG_FIT_INPUT_COUNT ZERPINA_FIT_USAGE
#define MSG_FIT_OUTPUT_COUNT "Too many output arguments!\n" ZERPINA_FIT_USAGE
#define MSG_FIT_DATA ZERPINA_DATA_RULE ZERPINA_FIT_USAGE
// K is the number of regions, so data of 64 x 64 x 10 needs ten rows of starts, and a plain matrix
// needs one. Any column count but 4 or 6 gets the same message.
#define MSG_FIT_P0                                                                                 \
  "Error: argument P0 is not correct, it should be a Kx4 or Kx6 matrix, K = "                      \
  "size(data,3)\n" ZERPINA_FIT_USAGE
// Covers the shape alone: check_fit_arguments tests that pix, lambda and N are real double scalars
// and does not look at their values.
#define MSG_FIT_PIX ZERPINA_SCALAR_RULE("pix") ZERPINA_FIT_USAGE
#define MSG_FIT_LAMBDA ZERPINA_SCALAR_RULE("lambda") ZERPINA_FIT_USAGE
#define MSG_FIT_N ZERPINA_SCALAR_RULE("N") ZERPINA_FIT_USAGE
#define MSG_FIT_NUMTHREADS ZERPINA_COUNT_RULE("numthreads") ZERPINA_FIT_USAGE_LONG
// Name-value pairs after the positional inputs: the model, by name.
#define ZERPINA_MODEL_RULE                                                                         \
  "Error: argument Model is not correct, options come in pairs 'Model', 'interference' or "        \
  "'Model', 'opaque'\n"
// Reported both for a pair whose name is not Model and for a model value other than the two
// listed. It spells out its own usage line, as the shared ones do not show the pairs.
#define MSG_FIT_MODEL                                                                              \
  ZERPINA_MODEL_RULE                                                                               \
  "Usage: [P,S,info]=zerpina_fit(data,P0,pix,lambda,N[,numthreads=6][,'Model','opaque'])"

// Sent for fewer than seven inputs; nine count as seven and one pair.
#define MSG_ESTIMATE_INPUT_COUNT ZERPINA_ESTIMATE_USAGE
#define MSG_ESTIMATE_OUTPUT_COUNT "Too many output arguments!\n" ZERPINA_ESTIMATE_USAGE
#define MSG_ESTIMATE_DATA ZERPINA_DATA_RULE ZERPINA_ESTIMATE_USAGE
// One row per region, as with P0 of a fit, but exactly two columns.
#define MSG_ESTIMATE_XY                                                                            \
  "Error: argument xy is not correct, it should be a Kx2 matrix, K = "                             \
  "size(data,3)\n" ZERPINA_ESTIMATE_USAGE
#define MSG_ESTIMATE_PIX ZERPINA_SCALAR_RULE("pix") ZERPINA_ESTIMATE_USAGE
#define MSG_ESTIMATE_LAMBDA ZERPINA_SCALAR_RULE("lambda") ZERPINA_ESTIMATE_USAGE
#define MSG_ESTIMATE_N ZERPINA_SCALAR_RULE("N") ZERPINA_ESTIMATE_USAGE
// A range is read as well as its shape checked: with no valid node the search has no answer.
#define ZERPINA_RANGE_RULE(name)                                                                   \
  "Error: argument " name " is not correct, it should be a 1x2 matrix [min max] with "             \
  "0 < min <= max, both finite\n"
// Equal ends are accepted, so [0.5 0.5] passes, while [0 1] is refused for its zero and [2 1] for
// its order.
#define MSG_ESTIMATE_ZRANGE ZERPINA_RANGE_RULE("zrange") ZERPINA_ESTIMATE_USAGE
#define MSG_ESTIMATE_RRANGE ZERPINA_RANGE_RULE("rrange") ZERPINA_ESTIMATE_USAGE
#define MSG_ESTIMATE_NUMTHREADS ZERPINA_COUNT_RULE("numthreads") ZERPINA_ESTIMATE_USAGE_LONG
#define MSG_ESTIMATE_MODEL                                                                         \
  ZERPINA_MODEL_RULE                                                                               \
  "Usage: P0=zerpina_estimate(data,xy,pix,lambda,N,zrange,rrange[,numthreads=6]"                   \
  "[,'Model','opaque'])"

// Not a shape failure: the call could not get the memory for its work.
#define MSG_FIT_OUT_OF_MEMORY                                                                      \
  "Error: out of memory, the work storage of the fits could not be allocated"
#define MSG_ESTIMATE_OUT_OF_MEMORY                                                                 \
  "Error: out of memory, the work storage of the estimates could not be allocated"

#define ZERPINA_DETECT_USAGE "Usage: [D,S,info]=zerpina_detect(frame,pix,lambda,N,zrange,rrange)"
// The nested brackets mean that numthreads can be given only after a threshold.
#define ZERPINA_DETECT_USAGE_LONG                                                                  \
  "Usage: [D,S,info]=zerpina_detect(frame,pix,lambda,N,zrange,rrange"                             \
  "[,threshold=5[,numthreads=6]])"
// The detector searches a whole frame: optics it cannot image with are refused before it starts.
#define ZERPINA_VALUE_RULE(name, rule)                                                             \
  "Error: argument " name " is not correct, it should be a real double scalar " rule ", finite\n"

// Sent for fewer than six inputs; more are sorted into threshold, numthreads and pairs.
#define MSG_DETECT_INPUT_COUNT ZERPINA_DETECT_USAGE
#define MSG_DETECT_OUTPUT_COUNT "Too many output arguments!\n" ZERPINA_DETECT_USAGE
// Serves two tests: the array's class and sizes, and the rule of a single frame. A 512 x 512 x 3
// stack passes the first and is refused by the second.
#define MSG_DETECT_FRAME                                                                           \
  "Error: argument frame is not correct, it should be a real numeric rows x cols matrix\n"          \
  ZERPINA_DETECT_USAGE
// Unlike the pix of a fit or an estimate, the value is tested too, so 0, a negative number, NaN or
// Inf is refused.
#define MSG_DETECT_PIX ZERPINA_VALUE_RULE("pix", "> 0") ZERPINA_DETECT_USAGE
#define MSG_DETECT_LAMBDA ZERPINA_VALUE_RULE("lambda", "> 0") ZERPINA_DETECT_USAGE
// Zero is allowed here, unlike for pix and lambda: 0 passes and -1 is refused.
#define MSG_DETECT_N ZERPINA_VALUE_RULE("N", ">= 0") ZERPINA_DETECT_USAGE
#define MSG_DETECT_ZRANGE ZERPINA_RANGE_RULE("zrange") ZERPINA_DETECT_USAGE
#define MSG_DETECT_RRANGE ZERPINA_RANGE_RULE("rrange") ZERPINA_DETECT_USAGE
// With eight or more inputs the seventh may be a pair's name instead, so a text there is not
// refused under this message; anything else that is not a double is.
#define MSG_DETECT_THRESHOLD ZERPINA_VALUE_RULE("threshold", "> 0") ZERPINA_DETECT_USAGE_LONG
#define MSG_DETECT_NUMTHREADS ZERPINA_COUNT_RULE("numthreads") ZERPINA_DETECT_USAGE_LONG
// A detection's pairs: the model's, and the margin's.
#define ZERPINA_DETECT_USAGE_OPTIONS                                                               \
  "Usage: [D,S,info]=zerpina_detect(frame,pix,lambda,N,zrange,rrange[,threshold=5[,numthreads=6]]" \
  "[,'Model','opaque'][,'Margin',M=0])"
// Covers an unknown name or model. A bad margin value has its own message, but both share the
// usage line that shows the pairs.
#define MSG_DETECT_MODEL                                                                           \
  "Error: argument Model is not correct, options come in pairs 'Model', 'interference', "          \
  "'Model', 'opaque' or 'Margin', M\n" ZERPINA_DETECT_USAGE_OPTIONS
// Centres searched beyond the edges: a margin wider than the frame would only multiply the work.
#define MSG_DETECT_MARGIN                                                                          \
  "Error: argument Margin is not correct, it should be a real double scalar, a whole number "      \
  ">= 0, at most the frame's shorter side and 1048576\n" ZERPINA_DETECT_USAGE_OPTIONS
#define MSG_DETECT_OUT_OF_MEMORY                                                                   \
  "Error: out of memory, the frame is too large for the work storage of the detection"

#endif
