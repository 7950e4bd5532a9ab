% detect_frame: a synthetic frame of several particles made with zerpina, every particle found in
% it by zerpina_detect with no start given, a table of the found values beside the truth, and
% detect_frame.png: the frame with a circle at each found centre, its z in a label, axes in
% micrometres. Runs unchanged in MATLAB and Octave (no toolbox) with zerpina and zerpina_detect on
% the path; the PNG lands in the current folder.

% The optics and the frame, lengths in metres.
pix = 5.5e-6;      % pixel pitch
lambda = 532e-9;   % wavelength
N = 1;             % pixel-integrated over one pixel
sizeg = [200 240]; % rows, columns of the frame

% Five particles: x (along the rows), y (along the columns), z, r, and the amplitude a of each
% hologram on the frame's offset of 1.
truth = [-300e-6 -400e-6  15e-3  12e-6  1.0
          250e-6 -150e-6  30e-3  20e-6  0.9
         -100e-6  300e-6  22e-3  16e-6  1.1
          350e-6  450e-6  40e-3  25e-6  1.0
            0e-6    0e-6  10e-3   9e-6  1.2];
K = size(truth, 1);

% The frame: 1 + the sum of zerpina's image of each particle times its amplitude, plus Gaussian
% noise from a generator of our own (Park-Miller with Box-Muller), so that MATLAB and Octave
% search the very same numbers.
frame = ones(sizeg);
for k = 1:K
  t = truth(k, :);
  frame = frame + t(5) * zerpina(t(1), t(2), t(3), t(4), pix, lambda, sizeg, 0, N);
end
noise_level = 0.003;
seed = 20261225;
uniform = zeros(prod(sizeg), 2);
for i = 1:numel(uniform)
  seed = mod(16807 * seed, 2147483647);
  uniform(i) = seed / 2147483647;
end
gauss = sqrt(-2 * log(uniform(:, 1))) .* cos(2 * pi * uniform(:, 2));
frame = frame + noise_level * reshape(gauss, sizeg);

% The search: distances from 5 to 60 mm, radii from 5 to 35 um, particles of a signal-to-noise
% ratio of 5 or more (the default). D is [x y z r a c] per particle found, S their uncertainties,
% info [snr s^2 iterations status]; the strongest first.
[D, S, info] = zerpina_detect(frame, pix, lambda, N, [5e-3 60e-3], [5e-6 35e-6]);
found = size(D, 1);

% The table: each true particle, the found one nearest to it and the uncertainties of that one
% (micrometres and millimetres).
fprintf('%d particles in a %d x %d frame, noise %.3g; %d found\n', K, sizeg(1), sizeg(2), ...
        noise_level, found);
fprintf('%-3s %-6s %10s %10s %9s %9s %7s %6s\n', 'k', '', 'x (um)', 'y (um)', 'z (mm)', ...
        'r (um)', 'a', 'snr');
unit = [1e6 1e6 1e3 1e6 1];
match = zeros(K, 1);
for t = 1:K
  fprintf('%-3d %-6s %10.3f %10.3f %9.3f %9.3f %7.3f\n', t, 'true', unit .* truth(t, 1:5));
  if found == 0
    continue;
  end
  [~, match(t)] = min((D(:, 1) - truth(t, 1)) .^ 2 + (D(:, 2) - truth(t, 2)) .^ 2);
  k = match(t);
  fprintf('%-3s %-6s %10.3f %10.3f %9.3f %9.3f %7.3f %6.0f\n', '', 'found', unit .* D(k, 1:5), ...
          info(k, 1));
  fprintf('%-3s %-6s %10.3f %10.3f %9.3f %9.3f %7.3f\n', '', '+-', unit .* S(k, 1:5));
end

% The figure: the frame in micrometres (x down the rows, y along the columns, as zerpina's grid),
% a circle at each found centre labelled with its z, and a cross at each true centre.
if exist('OCTAVE_VERSION', 'builtin') && isempty(getenv('DISPLAY'))
  % Octave without a display: gnuplot draws the PNG offscreen (its notice is for windows only).
  warning('off', 'Octave:gnuplot-graphics');
  graphics_toolkit('gnuplot');
end
rows_um = 1e6 * pix * (floor(-sizeg(1) / 2) + (0:sizeg(1) - 1));   % row centres
cols_um = 1e6 * pix * (floor(-sizeg(2) / 2) + (0:sizeg(2) - 1));   % column centres
fig = figure('visible', 'off', 'position', [0 0 1100 900], 'paperunits', 'inches', ...
             'paperposition', [0 0 11 9]);
colormap(gray(256));
imagesc(cols_um, rows_um, frame);
axis image;
hold on;
ring = 12 * 1e6 * pix;             % circle radius: 12 pixels
angle = linspace(0, 2 * pi, 73);
for k = 1:found
  x_um = 1e6 * D(k, 1);
  y_um = 1e6 * D(k, 2);
  plot(y_um + ring * cos(angle), x_um + ring * sin(angle), 'r-', 'linewidth', 2);
  % The label above the circle, on the side away from the nearer edge.
  if y_um > 0
    label_y = y_um - 3.5 * ring;
  else
    label_y = y_um + 0.5 * ring;
  end
  text(label_y, x_um - 1.3 * ring, sprintf('z = %.1f mm', 1e3 * D(k, 3)), 'color', 'r', ...
       'fontsize', 13, 'fontweight', 'bold');
end
plot(1e6 * truth(:, 2), 1e6 * truth(:, 1), 'c+', 'markersize', 12, 'linewidth', 2);
hold off;
title(sprintf('particles found: %d of %d (red circles, labelled with z; cyan crosses: the truth)', ...
              found, K));
xlabel('y (\mum)');
ylabel('x (\mum)');
colorbar;

pngfile = 'detect_frame.png';
print(fig, pngfile, '-dpng', '-r100');
close(fig);
fprintf('%s: the frame, the particles found and their z\n', pngfile);
