% demo: renders the default particle's model hologram with zerpina and saves it as a PNG.
% Run it in MATLAB or in Octave with zerpina on the path; the PNG lands in the current folder.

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

% Zero is mid-grey; the largest magnitude is black or white.
peak = max(abs(greal(:)));
if peak == 0
  peak = 1;
end
img = 0.5 + greal / (2 * peak);
pngfile = 'zerpina_demo.png';
% 8-bit grey levels: from a double matrix Octave would write 16 bits, MATLAB 8.
imwrite(uint8(255 * img), pngfile);
fprintf('%s: %d x %d pixels, values from %.4g to %.4g\n', pngfile, size(greal, 1), ...
        size(greal, 2), min(greal(:)), max(greal(:)));
