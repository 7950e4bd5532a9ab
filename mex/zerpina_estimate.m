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
%             where no start exists: a region holding NaN or Inf, a NaN or
%             infinite centre, or a region without pixels.
%
%   The grid: 24 distances spaced evenly in log(z) over ZRANGE and 12 radii
%   spaced evenly over RRANGE, both ends included (288 nodes). At each node
%   the image g(x,y,z,r) is computed and a and c of c + a*g are solved in
%   closed form (least squares); the node of least sum of squares gives the
%   start. The cost is one model image per node: about 7 ms for a 64 x 64
%   region on one thread (measured through this module on an x86-64 server,
%   as much as some 250 ZERPINA calls of the region from Octave, or a dozen
%   fits), spread over the threads like the fits. A start within the grid's
%   spacing is what ZERPINA_FIT needs to converge.
%
%   A faulty call ends with an error that names the input: DATA as for
%   ZERPINA_FIT; XY not K x 2; PIX, LAMBDA, N or NUMTHREADS not real double
%   scalars; ZRANGE or RRANGE not 1 x 2 or not 0 < min <= max; more than one
%   output. K = 0 gives a 0 x 6 P0.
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
    error('zerpina_estimate:noModule', ['zerpina_estimate: %s holds the MATLAB modules, which Octave ' ...
          'cannot load: in Octave add %s to the path instead'], here, ...
          fullfile(fileparts(fileparts(here)), 'octave', 'zerpina'));
  end
  error('zerpina_estimate:noModule', 'The compiled zerpina_estimate module for this platform is not beside %s.', ...
        [mfilename('fullpath') '.m']);
end
