function varargout = zerpina_detect(varargin)
%ZERPINA_DETECT Every particle of a recorded frame, found with no start given.
%   [D,S,INFO] = ZERPINA_DETECT(FRAME,PIX,LAMBDA,N,ZRANGE,RRANGE) searches the
%   whole FRAME for the holograms of spherical particles at distances within
%   ZRANGE and of radii within RRANGE, fits each one found with the model of
%   ZERPINA, and returns one row per particle: its fitted values D, their
%   standard uncertainties S and a summary INFO, sorted by the signal-to-noise
%   ratio at which it was found, the strongest first.
%
%   [D,S,INFO] = ZERPINA_DETECT(...,THRESHOLD) sets the least signal-to-noise
%   ratio of a particle that is reported (default 5).
%   [D,S,INFO] = ZERPINA_DETECT(...,THRESHOLD,NUMTHREADS) also sets the number
%   of threads (default 6), as for ZERPINA_FIT: the result is bit for bit the
%   same for any count, and the Windows module zerpina_detect.mexw64 computes
%   on the calling thread whatever the count.
%
%   Name-value pairs follow the inputs above (names and values in any case):
%   [D,S,INFO] = ZERPINA_DETECT(...,'Model',MODEL) fits the particles found
%   with MODEL: 'interference' (the default) or 'opaque', as for ZERPINA_FIT
%   (then D's a is -4*c): 'opaque' for opaque particles on a frame divided by
%   its background.
%   [D,S,INFO] = ZERPINA_DETECT(...,'Margin',M) also searches centres up to M
%   pixels beyond each edge (default 0): particles whose centre lies outside
%   the frame but whose rings reach into it. M is a whole number from 0 to the
%   frame's shorter side (and at most 1048576).
%
%     FRAME   real, full numeric matrix of ROWS x COLS (double, single, uint16,
%             ...: converted to double inside): one recorded hologram,
%             background-corrected or not (each particle's offset is fitted).
%             NaN or Inf pixels are missing data (dead or saturated pixels):
%             they are left out of the search and of the fits.
%     PIX     pixel pitch, LAMBDA wavelength: real double scalars > 0, finite.
%     N       pixel integration, as for ZERPINA: a real double scalar >= 0,
%             finite.
%     ZRANGE  [zmin zmax], RRANGE [rmin rmax]: real double 1 x 2 rows with
%             0 < min <= max, both finite, as for ZERPINA_ESTIMATE. Lengths
%             are all in the unit of PIX.
%
%     D       K x 6: [x y z r a c] per particle, the model c + a*g(x,y,z,r) of
%             ZERPINA_FIT. x and y are in the frame's own geometry, the pixel
%             grid of ZERPINA(...,[ROWS COLS],...,N): row j (from 0) at
%             x0 + j*p with x0 = floor(-ROWS/2)*p, p the pitch; the columns
%             alike. So ZERPINA(D(k,1),D(k,2),D(k,3),D(k,4),PIX,LAMBDA,
%             size(FRAME),0,N) is particle k's image on the frame.
%     S       K x 6: the standard uncertainties of D, from each particle's
%             last fit with all the other particles subtracted.
%     INFO    K x 4: [snr s^2 iterations status] per particle:
%               snr          the signal-to-noise ratio of the search where it
%                            was found (at least THRESHOLD)
%               s^2          residual variance of its last fit
%               iterations   iterations of its last fit
%               status       what ended its last fit, as in ZERPINA_FIT
%                            (> 0 converged, 0 iteration limit, < 0 failed)
%
%   An empty frame, or one with no particle above THRESHOLD, gives K = 0:
%   D and S of 0 x 6, INFO of 0 x 4.
%
%   The method: the frame is correlated with the model hologram over a grid of
%   distances spaced evenly in log(z) over ZRANGE (a matched filter per
%   distance); the strongest peaks are fitted on a region around each (a start
%   searched over the distances near the peak's, as ZERPINA_ESTIMATE does, then
%   a fit as ZERPINA_FIT's of six parameters); the fitted particles are
%   subtracted and the search is repeated on what remains; at the end every
%   particle is fitted again with all the others subtracted. The noise of a
%   pixel is estimated from the frame (a robust spread of what the particles
%   found leave). A 1024 x 1024 frame of 20 particles takes about 3 s on one
%   thread and 0.9 s on six (measured through this module from Octave on a
%   shared x86-64 server).
%
%   A faulty call ends with an error that names the input: FRAME not a real,
%   full numeric matrix; PIX, LAMBDA, N or THRESHOLD not real double scalars
%   of the values above; ZRANGE or RRANGE not 1 x 2 or not 0 < min <= max;
%   NUMTHREADS not a whole number >= 0; a name other than 'Model' or 'Margin',
%   a value other than 'interference' or 'opaque' for 'Model', or a Margin
%   not a whole number as above; more than three outputs. A frame too large
%   for the memory of the detection ends with an out-of-memory error and
%   changes nothing. Each error has an identifier, 'zerpina:detect:' and the
%   input's name (zerpina:detect:frame, zerpina:detect:Model,
%   zerpina:detect:Margin, ...), or zerpina:detect:inputCount, :outputCount,
%   :outOfMemory.
%
%   Example: a frame of three particles made with ZERPINA, plus noise, found.
%
%     pix = 5.5e-6; lambda = 532e-9; sizeg = [256 256];
%     truth = [-200e-6 150e-6 20e-3 15e-6; 180e-6 -90e-6 35e-3 20e-6; ...
%              30e-6 260e-6 12e-3 10e-6];
%     frame = ones(sizeg);
%     for k = 1:3
%       frame = frame + zerpina(truth(k,1), truth(k,2), truth(k,3), truth(k,4), ...
%                               pix, lambda, sizeg, 0, 1);
%     end
%     frame = frame + 0.02 * randn(sizeg);
%     [D, S, info] = zerpina_detect(frame, pix, lambda, 1, [5e-3 50e-3], [5e-6 30e-6]);
%
%   See also ZERPINA_FIT, ZERPINA_ESTIMATE, ZERPINA.

%   This file holds the help text; the computation is in the compiled module
%   beside it (zerpina_detect.mexa64 on Linux, zerpina_detect.mexw64 on Windows,
%   zerpina_detect.mex in Octave), which is called in its place.

  % Reached only where no module of this name was found beside this file.
  here = fileparts(mfilename('fullpath'));
  if exist('OCTAVE_VERSION', 'builtin') && exist(fullfile(here, 'zerpina_detect.mexa64'), 'file')
    error('zerpina:detect:noModule', ['zerpina_detect: %s holds the MATLAB modules, which Octave ' ...
          'cannot load: in Octave add %s to the path instead'], here, ...
          fullfile(fileparts(fileparts(here)), 'octave', 'zerpina'));
  end
  error('zerpina:detect:noModule', 'The compiled zerpina_detect module for this platform is not beside %s.', ...
        [mfilename('fullpath') '.m']);
end
