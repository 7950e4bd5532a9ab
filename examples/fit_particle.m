% fit_particle: locates a particle (x, y, z, r) in a noisy hologram with zerpina_fit, then prints
% the true, starting and fitted values with their uncertainties and writes fit_particle.png:
% data | fitted model | residual. Runs unchanged in MATLAB and Octave (no toolbox) with zerpina
% and zerpina_fit on the path; the PNG lands in the current folder.

% The recorded region and the optics, lengths in metres.
pix = 5.5e-6;      % pixel pitch
lambda = 532e-9;   % wavelength
sizeg = [64 64];   % rows, columns of the region
N = 1;             % pixel-integrated over one pixel
truth = [12.3e-6; -7.9e-6; 15e-3; 20e-6];  % x, y, z, r of the particle
start = [truth(1) + 3 * pix; truth(2) - 4 * pix; 1.04 * truth(3); 0.96 * truth(4)];

% The data: the model with exact functions (besselj, sin) on the same pixel grid ...
rows = sizeg(1);
cols = sizeg(2);
dx = repmat(truth(1) - (floor(-rows / 2) + (0:rows - 1)') * pix, 1, cols);
dy = repmat(truth(2) - (floor(-cols / 2) + (0:cols - 1)) * pix, rows, 1);
lz = lambda * truth(3);
u = 2 * pi * truth(4) / lz * sqrt(dx .^ 2 + dy .^ 2);
jinc = 0.5 * ones(size(u));
jinc(u ~= 0) = besselj(1, u(u ~= 0)) ./ u(u ~= 0);
kc = pi * N * pix / lz;
sinc_x = ones(size(dx));
sinc_x(dx ~= 0) = sin(kc * dx(dx ~= 0)) ./ (kc * dx(dx ~= 0));
sinc_y = ones(size(dy));
sinc_y(dy ~= 0) = sin(kc * dy(dy ~= 0)) ./ (kc * dy(dy ~= 0));
clean = pi * truth(4) ^ 2 / lz * jinc .* sin(pi / lz * (dx .^ 2 + dy .^ 2)) .* sinc_x .* sinc_y;

% ... plus Gaussian noise of 3 % of its peak, from a generator of our own (Park-Miller with
% Box-Muller), so that MATLAB and Octave fit the very same data.
seed = 20261223;
uniform = zeros(2 * numel(clean), 1);
for k = 1:numel(uniform)
  seed = mod(16807 * seed, 2147483647);
  uniform(k) = seed / 2147483647;
end
gauss = sqrt(-2 * log(uniform(1:2:end))) .* cos(2 * pi * uniform(2:2:end));
noise_level = 0.03 * max(abs(clean(:)));
data = clean + noise_level * reshape(gauss, rows, cols);

% The fit: zerpina_fit from the start, x, y, z and r (four columns of P0); it returns the fitted
% values, their standard uncertainties and [s^2 iterations evaluations status].
[fitted, sigma, info] = zerpina_fit(data, start', pix, lambda, N);
p = fitted';
uncertainty = sigma';
iteration = info(2);
calls = info(3);
if info(4) < 0
  error('fit_particle:fit', 'the fit failed with status %d', info(4));
end
model = zerpina(p(1), p(2), p(3), p(4), pix, lambda, sizeg, 0, N);   % the fitted model image
g = model;   % the figure below reads g

names = {'x (um)', 'y (um)', 'z (mm)', 'r (um)'};
unit = [1e6; 1e6; 1e3; 1e6];
fprintf('fit of %d x %d pixels, noise %.1f %% of the peak: %d iterations, %d evaluations\n', ...
        rows, cols, 100 * noise_level / max(abs(clean(:))), iteration, calls);
fprintf('%-8s %12s %12s %12s %12s\n', 'value', 'true', 'start', 'fitted', 'uncertainty');
for k = 1:4
  fprintf('%-8s %12.5f %12.5f %12.5f %12.5f\n', names{k}, unit(k) * truth(k), ...
          unit(k) * start(k), unit(k) * p(k), unit(k) * uncertainty(k));
end

% Data, fitted model and residual on one grey scale (zero mid-grey), a white gap between them.
peak = max(abs(data(:)));
gap = ones(rows, 2);
panel = [0.5 + data / (2 * peak), gap, 0.5 + g / (2 * peak), gap, 0.5 + (data - g) / (2 * peak)];
pngfile = 'fit_particle.png';
% 8-bit grey levels: from a double matrix Octave would write 16 bits, MATLAB 8.
imwrite(uint8(255 * min(max(panel, 0), 1)), pngfile);
fprintf('%s: data | fitted model | residual\n', pngfile);
