% demo: renders the default particle's model hologram with zerpina and saves it as a figure (PNG)
% with axes in micrometres, the particle in the title and a colour bar. Run it in MATLAB or in
% Octave with zerpina on the path; the PNG lands in the current folder.

x = 0;             % particle centre along the rows, m
y = 0;             % particle centre along the columns, m
z = 50e-3;         % axial distance, m
r = 25e-6;         % particle radius, m
pix = 5.5e-6;      % pixel pitch, m
lambda = 532e-9;   % wavelength, m
sizeg = [512 512]; % rows, columns
flag = 0;          % has no effect
N = 0;             % point-sampled

greal = zerpina(x, y, z, r, pix, lambda, sizeg, flag, N);

% Octave without a display: gnuplot draws the PNG offscreen (its notice is for windows only).
if exist('OCTAVE_VERSION', 'builtin') && isempty(getenv('DISPLAY'))
  warning('off', 'Octave:gnuplot-graphics');
  graphics_toolkit('gnuplot');
end
% Pixel centres in micrometres: row j lies at (floor(-rows/2) + j) * pix, likewise the columns.
rows_um = 1e6 * pix * (floor(-sizeg(1) / 2) + (0:sizeg(1) - 1));
cols_um = 1e6 * pix * (floor(-sizeg(2) / 2) + (0:sizeg(2) - 1));
% Zero is mid-grey; the largest magnitude is black or white.
peak = max(abs(greal(:)));
if ~(peak > 0 && isfinite(peak))
  peak = 1;
end
fig = figure('visible', 'off', 'position', [0 0 1000 800], 'paperunits', 'inches', ...
             'paperposition', [0 0 10 8]);
imagesc(cols_um, rows_um, greal);
axis image;
colormap(gray(256));
caxis([-peak peak]);
colorbar;
if N == 0
  sampling = 'point-sampled';
else
  sampling = sprintf('pixel-integrated, N = %g', N);
end
% One line: Octave's gnuplot toolkit cannot draw a title of several.
title(sprintf(['model hologram: x = %g \\mum, y = %g \\mum, z = %g mm, r = %g \\mum, ', ...
               '\\lambda = %g nm, pixel %g \\mum, %s'], 1e6 * x, 1e6 * y, 1e3 * z, 1e6 * r, ...
              1e9 * lambda, 1e6 * pix, sampling));
xlabel('y (\mum)');
ylabel('x (\mum)');
pngfile = 'zerpina_demo.png';
print(fig, pngfile, '-dpng', '-r100');
close(fig);
fprintf('%s: %d x %d pixels, values from %.4g to %.4g\n', pngfile, size(greal, 1), ...
        size(greal, 2), min(greal(:)), max(greal(:)));
