// The fixed error messages of the gateway; the usage line names the function chosen at build time.
#ifndef ZERPINA_MEX_MESSAGES_H
#define ZERPINA_MEX_MESSAGES_H

#ifndef ZERPINA_USAGE_NAME
#error "ZERPINA_USAGE_NAME must be defined: the function name of the usage line"
#endif

// The module with derivatives (ZERPINA_JACOBIAN) returns the image and J: two outputs.
#if defined(ZERPINA_JACOBIAN) && ZERPINA_JACOBIAN
#define ZERPINA_USAGE_OUTPUTS "[g,J]"
#define ZERPINA_MAX_OUTPUTS 2
#else
#define ZERPINA_USAGE_OUTPUTS "greal"
#define ZERPINA_MAX_OUTPUTS 1
#endif

#define ZERPINA_USAGE                                                                              \
  "Usage: " ZERPINA_USAGE_OUTPUTS "=" ZERPINA_USAGE_NAME "(x,y,z,r,pix,lambda,sizeg,flag,N)"
#define ZERPINA_USAGE_LONG                                                                         \
  "Usage: " ZERPINA_USAGE_OUTPUTS "=" ZERPINA_USAGE_NAME                                           \
  "(x,y,z,r,pix,lambda,sizeg,flag,N[,numthreads=6])"
#define ZERPINA_BAD_ARGUMENT(name) "Error: argument " name " is not correct\n" ZERPINA_USAGE

#define MSG_INPUT_COUNT ZERPINA_USAGE
#define MSG_OUTPUT_COUNT "Too many output arguments!\n" ZERPINA_USAGE
#define MSG_X ZERPINA_BAD_ARGUMENT("x")
#define MSG_Y ZERPINA_BAD_ARGUMENT("y")
#define MSG_Z ZERPINA_BAD_ARGUMENT("z")
#define MSG_R ZERPINA_BAD_ARGUMENT("r")
#define MSG_PIX ZERPINA_BAD_ARGUMENT("pixelsize")
#define MSG_LAMBDA ZERPINA_BAD_ARGUMENT("lambda")
#define MSG_SIZEG "Error: argument sizeg is not correct, it should be a 1x2 matrix\n" ZERPINA_USAGE
#define MSG_FLAG ZERPINA_BAD_ARGUMENT("flag")
#define MSG_N ZERPINA_BAD_ARGUMENT("N")
#if defined(ZERPINA_JACOBIAN) && ZERPINA_JACOBIAN
// The module with derivatives reads numthreads as a whole number (zerpina tests its shape alone)
// and names each error: ZERPINA_ERROR_ID("x") is "zerpina:jacobian:x".
#define MSG_NUMTHREADS                                                                             \
  "Error: argument numthreads is not correct, it should be a real double scalar, a whole number "  \
  ">= 0\n" ZERPINA_USAGE_LONG
#define ZERPINA_ERROR_ID(what) "zerpina:jacobian:" what
#else
#define MSG_NUMTHREADS "Error: argument numthreads is not correct\n" ZERPINA_USAGE_LONG
#define ZERPINA_ERROR_ID(what) nullptr // zerpina's errors are the message alone
#endif

// Not a shape failure: the call could not get the memory for its lookup tables.
#define MSG_TABLES_NOT_ALLOCATED "Error: out of memory, the lookup tables could not be allocated"

// Not a shape failure: J would have more rows than a matrix with 32-bit sizes can hold.
#define MSG_JACOBIAN_TOO_LARGE                                                                     \
  "Error: the image has more than 2147483647 pixels, too many for the rows of J"

#endif
