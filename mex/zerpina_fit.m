function varargout = zerpina_fit(varargin)
%ZERPINA_FIT Fits of one particle's x, y, z, r (and amplitude, offset) to image regions.
%   [P,S,INFO] = ZERPINA_FIT(DATA,P0,PIX,LAMBDA,N) fits the model hologram of
%   ZERPINA to each of the K regions of DATA, region k from the start P0(k,:),
%   and returns the fitted values P, their standard uncertainties S and a
%   summary INFO of each fit, one row per region.
%
%   [P,S,INFO] = ZERPINA_FIT(...,NUMTHREADS) also sets the number of threads
%   (default 6). The regions are spread over the threads, each fit on one
%   thread, and every result is bit for bit the same for any thread count. A
%   count above the larger of the number of processors and 6 is lowered to
%   that; NUMTHREADS must be a whole number >= 0 (0 means one thread). The
%   Windows module zerpina_fit.mexw64 fits on the calling thread whatever the
%   count.
%
%   [P,S,INFO] = ZERPINA_FIT(...,'Model',MODEL) chooses the model, after the
%   inputs above (NUMTHREADS or not); names and values in any case:
%     'interference'  (the default) ZERPINA's image g: g, or c + a*g.
%     'opaque'        the image of an opaque disc, c*|1 - U|^2 with U its
%                     Fresnel integral (exact in its Fresnel number r^2/(lambda*z)),
%                     what an opaque particle gives on a frame divided by its
%                     background. Its amplitude follows from r and z: with
%                     4 columns x, y, z, r are fitted (c = 1), with 6 also c,
%                     P0's a is not used and P's a is -4*c (S's 4*S of c): the
%                     coefficient of g in its far-field form 1 - 4*g + ..., so that
%                     a and c read alike for both models.
%   Use 'opaque' for opaque particles on a frame divided by its background (or
%   raw: c is then the background's level); the default c + a*g for particles
%   that are not opaque, or whose sign is not known.
%
%     DATA    real, full numeric array of ROWS x COLS x K: K regions of one size,
%             each on the pixel grid of ZERPINA(...,[ROWS COLS],...,N) (row j,
%             from 0, at x0 + j*p with x0 = floor(-ROWS/2)*p, p the pitch;
%             the columns alike). A matrix is one region (K = 1). Any class
%             a camera gives (uint16, uint8, single, ...) is fitted as its
%             values in double; a double array is read in place.
%     P0      real, full double matrix of K x 4 starts [x y z r], or K x 6
%             starts [x y z r a c]. With 4 columns the model of a region is
%             ZERPINA's image g(x,y,z,r); with 6 it is c + a*g(x,y,z,r), the
%             amplitude a and the offset c that recorded holograms need, fitted
%             with the rest; they enter linearly, so the fit starts from the a
%             and c that fit best at the start's x, y, z, r (P0's a and c count
%             only where that has no unique finite answer). Lengths in the unit
%             of PIX and LAMBDA; ZERPINA_ESTIMATE gives K x 6 starts.
%     PIX     pixel pitch, LAMBDA wavelength, N pixel integration: real double
%             scalars, as for ZERPINA.
%
%     P       K x 4 or K x 6 (P0's columns): the fitted values, in P0's order.
%             z and r are returned as magnitudes (the image does not depend on
%             their signs). NaN for a failed fit (see INFO), except after a
%             singular J'*J (status -2), where P holds the last values reached.
%     S       the same size: standard uncertainties, the sandwich
%             inv(J'*J)*(J'*C*J)*inv(J'*J) with J the Jacobian of the model at
%             P and C the noise's covariance as the residual shows it (its
%             variance in each band of scale): they hold for camera noise
%             correlated between pixels (stripes, blur, smooth structure) as
%             well as for independent noise, where they are about
%             sqrt(diag(s^2*inv(J'*J))); NaN when J'*J is singular or the fit
%             failed.
%     INFO    K x 5: [s^2 iterations evaluations status pixels] per region:
%               s^2          residual variance, sum of squares / (pixels - parameters)
%               iterations   steps of the outer loop (each one or more evaluations)
%               evaluations  model evaluations, each with its Jacobian
%               status       what ended the fit:
%                  1  converged: relative reduction of the sum of squares below 1e-8
%                  2  converged: relative step below 1e-8
%                  3  converged: both of these
%                  4  converged: residual orthogonal to the Jacobian's columns
%                  5  converged: the last step lowered the sum of squares by
%                     less than 0.01*s^2 and moved every value by less than
%                     0.01 of its uncertainty (where r and a trade against
%                     each other, the tests above can take hundreds)
%                  0  iteration limit (300 iterations or 1000 evaluations)
%                     reached; P holds the last values
%                 -1  failed: NaN or Inf in the start, PIX, LAMBDA or N, or
%                     in the model at the start
%                 -2  failed: J'*J singular at the result (scaled to a unit
%                     diagonal, reciprocal condition below 1e-14), no uncertainties
%                 -3  failed: no more finite pixels than parameters
%                 -4  failed: the tolerances cannot be met in floating point
%                 -5  failed: the work storage could not be allocated
%               pixels       the region's finite pixels, over which the fit ran
%             status > 0 converged, 0 stopped at the iteration limit, < 0 failed.
%
%   Missing pixels: a NaN or Inf in DATA (a dead or hot pixel, a masked
%   border) is left out of the fit; the sums, s^2 and S are over the finite
%   pixels only, and S grows as pixels go. Set pixels to NaN to mask them.
%
%   The fit is Levenberg-Marquardt (MINPACK's lmder) with the analytic Jacobian
%   of ZERPINA_JACOBIAN. Each parameter is scaled by the norm of its Jacobian
%   column (MINPACK's own scaling), so that x and y in pitches, z, r, a and c
%   of very different sizes take comparable steps; the first step is bounded
%   by 100 times the scaled start. A fit stops when the relative reduction of
%   the sum of squares or the relative step falls below 1e-8, when the
%   residual is orthogonal to the Jacobian's columns to machine precision,
%   when a step is far below the noise (status 5), or after 300 iterations or
%   1000 evaluations. A trial point where the model is
%   not finite counts as a step that raised the sum of squares: it is rejected
%   and the step bound shrinks.
%
%   A faulty call ends with an error that names the input: DATA not a real,
%   full numeric array of two or three dimensions; P0 not a real double matrix
%   with one row per region and 4 or 6 columns; PIX, LAMBDA, N or NUMTHREADS
%   not real double scalars, NUMTHREADS not a whole number >= 0 (a fraction,
%   NaN or Inf); a name other than 'Model' or a value other than
%   'interference' or 'opaque' after them; more than three outputs. Each error
%   has an identifier, 'zerpina:fit:' and the input's name (zerpina:fit:P0,
%   zerpina:fit:Model, ...), or zerpina:fit:inputCount, :outputCount,
%   :outOfMemory. K = 0 (DATA of
%   ROWS x COLS x 0 with a 0 x 4 or 0 x 6 P0) gives empty outputs of the same
%   widths; regions of no pixels give status -3.
%
%   Pixel integration (N = 1) is the model's approximation of the average
%   over each pixel: against a true (8 x 8 Gauss-Legendre) average it is off
%   by up to 3e-3 of the amplitude, and z fitted to truly averaged data is
%   off by about 2e-4 of z for near particles (z 5-10 mm): more than its
%   uncertainty once the noise is below about 1 % of the amplitude.
%
%   Example: a particle's region made with ZERPINA plus noise, fitted back.
%
%     pix = 5.5e-6; lambda = 532e-9; truth = [3e-6 -4e-6 20e-3 15e-6];
%     g = zerpina(truth(1), truth(2), truth(3), truth(4), pix, lambda, [64 64], 0, 1);
%     data = 2 * g + 0.1 + 0.02 * max(abs(g(:))) * randn(64);
%     [P, S, info] = zerpina_fit(data, [0 0 22e-3 13e-6 1 0], pix, lambda, 1);
%
%   See also ZERPINA_ESTIMATE, ZERPINA, ZERPINA_JACOBIAN.

%   This file holds the help text; the computation is in the compiled module
%   beside it (zerpina_fit.mexa64 on Linux, zerpina_fit.mexw64 on Windows,
%   zerpina_fit.mex in Octave), which is called in its place.

  % Reached only where no module of this name was found beside this file.
  here = fileparts(mfilename('fullpath'));
  if exist('OCTAVE_VERSION', 'builtin') && exist(fullfile(here, 'zerpina_fit.mexa64'), 'file')
    error('zerpina:fit:noModule', ['zerpina_fit: %s holds the MATLAB modules, which Octave ' ...
          'cannot load: in Octave add %s to the path instead'], here, ...
          fullfile(fileparts(fileparts(here)), 'octave', 'zerpina'));
  end
  error('zerpina:fit:noModule', 'The compiled zerpina_fit module for this platform is not beside %s.', ...
        [mfilename('fullpath') '.m']);
end
