% fit_batch: a batch of noisy regions of several particles, starts for each from zerpina_estimate,
% the fits of all of them in one zerpina_fit call, and a table of the fitted values with their
% uncertainties beside the truth. Runs unchanged in MATLAB and Octave (no toolbox) with zerpina,
% zerpina_estimate and zerpina_fit on the path.

% The optics and the regions, lengths in metres.
pix = 5.5e-6;      % pixel pitch
lambda = 532e-9;   % wavelength
N = 1;             % pixel-integrated over one pixel
rows = 64;         % every region is rows x cols pixels
cols = 64;

% Eight particles, one region each: x, y (from the region's centre pixel), z, r, and the
% amplitude a and offset c of a recorded hologram, c + a*g.
truth = [  4.1e-6  -9.3e-6  12e-3  18e-6  1.00  0.00
         -13.7e-6   6.2e-6  21e-3  24e-6  0.85  0.05
           0.8e-6   2.5e-6  33e-3  15e-6  1.20 -0.03
          21.0e-6 -17.4e-6  16e-3  11e-6  0.95  0.02
          -6.6e-6 -24.9e-6  45e-3  27e-6  1.10  0.00
           9.9e-6  14.1e-6   9e-3   8e-6  0.70  0.10
         -19.2e-6  -2.8e-6  27e-3  20e-6  1.05 -0.05
           2.2e-6  19.6e-6  38e-3  13e-6  0.90  0.01];
K = size(truth, 1);

% The data: zerpina's image of each particle, scaled and offset, plus Gaussian noise of 2 % of the
% peak from a generator of our own (Park-Miller with Box-Muller), so that MATLAB and Octave fit
% the very same numbers.
data = zeros(rows, cols, K);
seed = 20261224;
for k = 1:K
  t = truth(k, :);
  g = zerpina(t(1), t(2), t(3), t(4), pix, lambda, [rows cols], 0, N);
  uniform = zeros(rows * cols, 2);
  for i = 1:numel(uniform)
    seed = mod(16807 * seed, 2147483647);
    uniform(i) = seed / 2147483647;
  end
  gauss = sqrt(-2 * log(uniform(:, 1))) .* cos(2 * pi * uniform(:, 2));
  data(:, :, k) = t(6) + t(5) * g + 0.02 * t(5) * max(abs(g(:))) * reshape(gauss, rows, cols);
end

% The centres to the nearest pixel, as a detection step would give them, and the ranges that the
% recording can hold; the search gives a start [x y z r a c] for every region.
xy = pix * round(truth(:, 1:2) / pix);
P0 = zerpina_estimate(data, xy, pix, lambda, N, [5e-3 60e-3], [5e-6 35e-6]);

% All fits in one call (on up to 6 threads); P and S are K x 6, info K x 5.
[P, S, info] = zerpina_fit(data, P0, pix, lambda, N);

% The table: value +- uncertainty beside the truth (in micrometres and millimetres), and how far
% the fit lies from the truth in uncertainties. Each uncertainty is given to two significant
% digits and its value to the same decimal place.
unit = [1e6 1e6 1e3 1e6 1 1];
names = {'x (um)', 'y (um)', 'z (mm)', 'r (um)', 'a', 'c'};
fprintf('%d regions of %d x %d pixels, noise 2 %% of each peak\n', K, rows, cols);
fprintf('%-3s %-7s %12s %27s %10s\n', 'k', 'value', 'true', 'fitted +- uncertainty', ...
        'off by (u)');
for k = 1:K
  for j = 1:6
    miss = (P(k, j) - truth(k, j)) / S(k, j);
    u = unit(j) * S(k, j);
    places = 5;
    if u > 0 && isfinite(u)
      places = max(0, 1 - floor(log10(u)));
    end
    fprintf('%-3d %-7s %12.5f %14.*f +- %-10.*f %10.2f\n', k, names{j}, unit(j) * truth(k, j), ...
            places, unit(j) * P(k, j), places, u, miss);
  end
  fprintf('    status %d after %d iterations, %d evaluations, s^2 = %.3g\n', info(k, 4), ...
          info(k, 2), info(k, 3), info(k, 1));
end
