% fit_particle: locates a particle (x, y, z, r) in a noisy hologram with zerpina_fit, then prints
% the true, starting and fitted values with their uncertainties and writes fit_particle.png: data
% and fitted model side by side on one colour scale, the residual beside them on its own, and the
% radial profile of the data against the model. Runs unchanged in MATLAB and Octave (no toolbox) with zerpina and zerpina_fit
% on the path; the PNG lands in the current folder.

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

% The fitted model image, which the figure below draws.
model = zerpina(p(1), p(2), p(3), p(4), pix, lambda, sizeg, 0, N);

names = {'x (um)', 'y (um)', 'z (mm)', 'r (um)'};
unit = [1e6; 1e6; 1e3; 1e6];
fprintf('fit of %d x %d pixels, noise %.1f %% of the peak: %d iterations, %d evaluations\n', ...
        rows, cols, 100 * noise_level / max(abs(clean(:))), iteration, calls);
fprintf('%-8s %12s %12s %12s %12s\n', 'value', 'true', 'start', 'fitted', 'uncertainty');
for k = 1:4
  fprintf('%-8s %12.5f %12.5f %12.5f %12.5f\n', names{k}, unit(k) * truth(k), ...
          unit(k) * start(k), unit(k) * p(k), unit(k) * uncertainty(k));
end


% The figure. It reads only data, model (the fitted model image), pix and p (the fitted x, y, z
% and r, metres), so that the fit above can change without touching it.
if exist('OCTAVE_VERSION', 'builtin') && isempty(getenv('DISPLAY'))
  % Octave without a display: gnuplot draws the PNG offscreen (its notice is for windows only).
  warning('off', 'Octave:gnuplot-graphics');
  graphics_toolkit('gnuplot');
end
rows_um = 1e6 * pix * (floor(-size(data, 1) / 2) + (0:size(data, 1) - 1));   % row centres
cols_um = 1e6 * pix * (floor(-size(data, 2) / 2) + (0:size(data, 2) - 1));   % column centres
fitted_um = 1e6 * p;
% Ticks at a round step, at most five on an axis, so that the residual panel beside its colour bar
% stays legible.
span = max(rows_um(end) - rows_um(1), cols_um(end) - cols_um(1));
steps = 10 ^ floor(log10(max(span, eps) / 5)) * [1 2 5 10];
tick_step = steps(find(span ./ steps <= 5, 1));
% Data and model share one symmetric scale; the residual, a hundred times smaller on a good fit,
% has its own, so that its structure shows. Zero is mid-grey on each.
residual = data - model;
limits = [max(abs(data(:))), max(abs(data(:))), max(abs(residual(:)))];
limits(~(limits > 0 & isfinite(limits))) = 1;
fig = figure('visible', 'off', 'position', [0 0 1200 800], 'paperunits', 'inches', ...
             'paperposition', [0 0 12 8]);
colormap(gray(256));
panels = {data, model, residual};
panel_titles = {'data', 'fitted model', sprintf('residual (rms %.2g), own scale', ...
                                                 sqrt(mean(residual(:) .^ 2)))};
for k = 1:3
  subplot(2, 3, k);
  imagesc(cols_um, rows_um, panels{k});
  axis image;
  caxis([-limits(k) limits(k)]);
  colorbar;
  if span > 0
    set(gca, 'xtick', tick_step * (ceil(cols_um(1) / tick_step):floor(cols_um(end) / tick_step)), ...
             'ytick', tick_step * (ceil(rows_um(1) / tick_step):floor(rows_um(end) / tick_step)));
  end
  title(panel_titles{k});
  xlabel('y (\mum)');
  if k == 1   % the rows are the same on all three; a label between them would meet a colour bar
    ylabel('x (\mum)');
  end
end

% Azimuthal average in rings one pixel wide around the fitted centre, out to the nearest edge.
[col_grid, row_grid] = meshgrid(cols_um, rows_um);
rho = sqrt((row_grid - fitted_um(1)) .^ 2 + (col_grid - fitted_um(2)) .^ 2);
ring = floor(rho / (1e6 * pix)) + 1;
reach = min([fitted_um(1) - rows_um(1), rows_um(end) - fitted_um(1), ...
             fitted_um(2) - cols_um(1), cols_um(end) - fitted_um(2)]);
rings = max(floor(reach / (1e6 * pix)), 1);
inside = ring <= rings;
count = accumarray(ring(inside), 1, [rings 1]);
shown = count > 0;
radius = ((1:rings)' - 0.5) * 1e6 * pix;
data_profile = accumarray(ring(inside), data(inside), [rings 1]) ./ max(count, 1);
model_profile = accumarray(ring(inside), model(inside), [rings 1]) ./ max(count, 1);
subplot(2, 3, 4:6);
plot(radius(shown), data_profile(shown), 'ko', radius(shown), model_profile(shown), 'r-', ...
     'linewidth', 1.5);
grid on;
xlim([0 rings * 1e6 * pix]);
legend('data', 'fitted model');
title(sprintf(['azimuthal average around the fitted centre x = %.2f \\mum, y = %.2f \\mum ', ...
               '(z = %.3f mm, r = %.2f \\mum)'], fitted_um(1), fitted_um(2), 1e3 * p(3), ...
              fitted_um(4)));
xlabel('distance from the fitted centre (\mum)');
ylabel('hologram value');

pngfile = 'fit_particle.png';
print(fig, pngfile, '-dpng', '-r100');
close(fig);
fprintf('%s: data, fitted model and residual; radial profile\n', pngfile);
