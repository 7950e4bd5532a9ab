function varargout = zerpina_estimate(varargin)
%ZERPINA_ESTIMATE Starts for ZERPINA_FIT from a coarse search over distance and radius.
%   P0 = ZERPINA_ESTIMATE(DATA,XY,PIX,LAMBDA,N,ZRANGE,RRANGE) returns, for each of
%   the K regions of DATA, a start [x y z r a c] for ZERPINA_FIT: the particle
%   kept at the centre XY(k,:), the distance z and the radius r of the best of
%   a grid of nodes, and the amplitude a and offset c that fit best there.
%
%   P0 = ZERPINA_ESTIMATE(...,NUMTHREADS) also sets the number of threads
%   (default 6), as for ZERPINA_FIT; the result is the same for any count, and
%   the Windows module computes on the calling thread.
%
%   P0 = ZERPINA_ESTIMATE(...,'Model',MODEL) searches with the model MODEL,
%   'interference' (the default) or 'opaque', as for ZERPINA_FIT: for 'opaque'
%   c is solved at each node and a given as -4*c.
%
%     DATA    real, full numeric array of ROWS x COLS x K regions (uint16,
%             single, ... as well as double), as for ZERPINA_FIT; a matrix is
%             one region.
%     XY      real double matrix of K x 2: each region's particle centre [x y]
%             on the region's pixel grid (see HELP ZERPINA_FIT), a length.
%     PIX, LAMBDA, N   real double scalars, as for ZERPINA.
%     ZRANGE  [zmin zmax], RRANGE [rmin rmax]: real double 1 x 2 rows with
%             0 < min <= max, both finite, lengths in the unit of PIX.
%
%     P0      K x 6: [x y z r a c] per region, x and y those of XY. A row of NaN
%             where no start exists: a region with no more than 6 finite
%             pixels, a NaN or infinite centre, or no finite start.
%
%   The grid: 256 distances spaced evenly in 1/z over ZRANGE (the pattern's
%   phase is pi*rho^2/(lambda*z): each step changes the fringes alike
%   wherever the range lies) and 8 radii spaced evenly in log(r) over
%   RRANGE, both ends included. At each node a and c of c + a*g are solved
%   in closed form (least squares); the best node, interpolated in 1/z
%   between its neighbours and refined on a small local pattern in 1/z and
%   log(r), gives the start, with a and c of the exact model there. The
%   cost is 7 to 9 ms for a 64 x 64 region on one thread, nearly the same
%   for any ZRANGE, spread over the threads like the fits. NaN and Inf
%   pixels are missing and left out, as in ZERPINA_FIT.
%
%   A faulty call ends with an error that names the input: DATA as for
%   ZERPINA_FIT; XY not K x 2; PIX, LAMBDA, N or NUMTHREADS not real double
%   scalars, NUMTHREADS not a whole number >= 0; ZRANGE or RRANGE not 1 x 2
%   or not 0 < min <= max; 'Model' pairs as for ZERPINA_FIT; more than one
%   output. Each error has an identifier, 'zerpina:estimate:' and the input's
%   name (zerpina:estimate:xy, zerpina:estimate:Model, ...), or
%   zerpina:estimate:inputCount, :outputCount, :outOfMemory. K = 0 gives a
%   0 x 6 P0.
%
%   Example: starts for two regions, then the fits.
%
%     P0 = zerpina_estimate(data, [0 0; 5e-6 -3e-6], 5.5e-6, 532e-9, 1, ...
%                           [5e-3 50e-3], [5e-6 40e-6]);
%     [P, S, info] = zerpina_fit(data, P0, 5.5e-6, 532e-9, 1);
%
%   See also ZERPINA_FIT, ZERPINA.

%   This file holds the help text; the computation is in the compiled module
%   beside it (zerpina_estimate.mexa64 on Linux, zerpina_estimate.mexw64 on Windows,
%   zerpina_estimate.mex in Octave), which is called in its place.

  % Reached only where no module of this name was found beside this file.
  here = fileparts(mfilename('fullpath'));
  if exist('OCTAVE_VERSION', 'builtin') && exist(fullfile(here, 'zerpina_estimate.mexa64'), 'file')
    error('zerpina:estimate:noModule', ['zerpina_estimate: %s holds the MATLAB modules, which Octave ' ...
          'cannot load: in Octave add %s to the path instead'], here, ...
          fullfile(fileparts(fileparts(here)), 'octave', 'zerpina'));
  end
  error('zerpina:estimate:noModule', 'The compiled zerpina_estimate module for this platform is not beside %s.', ...
        [mfilename('fullpath') '.m']);
end
