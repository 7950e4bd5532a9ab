%ZERPINA Model hologram of one spherical particle (in-line digital holography).
%   GREAL = ZERPINA(X,Y,Z,R,PIX,LAMBDA,SIZEG,FLAG,N) returns the model image of
%   a sphere of radius R whose centre lies at (X,Y) in the image plane and at
%   axial distance Z, lit at wavelength LAMBDA and recorded by a camera of
%   SIZEG(1) rows by SIZEG(2) columns with pixel pitch PIX. GREAL is a real
%   double matrix of SIZEG(1) x SIZEG(2) values.
%
%   GREAL = ZERPINA(X,Y,Z,R,PIX,LAMBDA,SIZEG,FLAG,N,NUMTHREADS) also sets the
%   number of threads that evaluate the image (Linux module; the Windows
%   module zerpina.mexw64 evaluates on one thread whatever NUMTHREADS is).
%
%   Every input is a real, full (not sparse) double scalar, except SIZEG, a
%   1x2 real, full double row.
%   X, Y, Z, R, PIX and LAMBDA are lengths in one common unit of your choice
%   (metres, micrometres, ...): the image is dimensionless and does not depend
%   on the unit, as long as all six use the same one.
%
%     X          centre of the particle along the rows (first index of GREAL),
%                a length. Row j (from 0) lies at x0 + j*p, x0 = floor(-rows/2)*p,
%                p the pixel pitch: X = 0 is the centre of row
%                ceil(SIZEG(1)/2)+1 of GREAL.
%     Y          centre of the particle along the columns (second index), a length,
%                on the same grid as X.
%     Z          axial distance between the particle and the recorded plane,
%                a length.
%     R          radius of the particle, a length.
%     PIX        pixel pitch of the camera, a length.
%     LAMBDA     wavelength of the light, a length.
%     SIZEG      [rows cols]: the size of GREAL in pixels. Fractions are dropped
%                (48.9 gives 48).
%     FLAG       any real double scalar; it has no effect.
%     N          pixel integration: 0 samples the pattern at the pixel centres
%                (point-sampled mode); any other value averages it over a square
%                window N*PIX wide (pixel-integrated mode). With N > 1 the pitch
%                between pixel centres also widens to N*PIX. No unit. The
%                average is approximate: with N = 1 the image is within 3e-3
%                of A of a true average over each pixel (help zerpina_fit
%                says what that does to fitted z).
%     NUMTHREADS number of threads for this call (default 6, also when it is
%                left out after a call that gave one). Fractions are dropped;
%                a count above the larger of the number of processors and 6
%                is lowered to that: more threads gain nothing, and the image
%                is the same for every count. The Windows module evaluates on
%                the calling thread whatever the count.
%
%   Each pixel at distance rho from the particle's axis holds
%     point-sampled:    A*jinc(kj*rho)*sin(ks*rho^2)
%     pixel-integrated: A*sinc(kc*|dx|)*jinc(kj*rho)*sin(ks*rho^2)*sinc(kc*|dy|)
%   with A = pi*R^2/(LAMBDA*Z), kj = 2*pi*R/(LAMBDA*Z), ks = pi/(LAMBDA*Z),
%   kc = pi*N*PIX/(LAMBDA*Z), jinc(u) = J1(u)/u, sinc(u) = sin(u)/u; dx and dy
%   are the pixel's offsets from the axis along the rows and the columns. The
%   functions come from lookup tables fitted to each call's image.
%
%   Inputs are checked for their shape only: a wrong number of inputs or
%   outputs, or an input of the wrong class, a sparse, a complex or a wrongly
%   sized input, ends the call with an error that names the input. Values are
%   not checked; every value gives an image, as follows:
%
%     - Z, R, PIX and LAMBDA of either sign: the formula above as written.
%       jinc and sinc are even, so the signs of R and N do not matter; A and
%       ks both take the sign of LAMBDA*Z, so the image does not either. A
%       negative PIX also turns the pixel grid round (row j lies at x0 + j*p):
%       the image is that of -PIX with the particle at (-X,-Y).
%     - R = 0: an image of zeros.
%     - PIX = 0, or an N so small that the window vanishes: the point-sampled
%       values. A negative N integrates over a window of |N|*PIX, but the
%       pitch widens only for N > 1: for -1 <= N < 0 the image is that of -N,
%       for N < -1 it is a window |N|*PIX wide on the pitch PIX (no positive N
%       gives it; N = -2 and N = 2 differ in every element).
%     - Z = 0 or LAMBDA = 0: no image exists; every element is NaN.
%     - NaN or infinite X, Y, R or PIX, NaN Z or LAMBDA, or infinite N:
%       every element is NaN. Infinite Z or LAMBDA: zeros (A vanishes). A
%       NaN N: the point-sampled image (Linux module and Octave) or NaN
%       elements (Windows module).
%     - Finite but extreme values whose products overflow or vanish (X = 1e200,
%       Z = 1e-320): every element is NaN.
%     - SIZEG: fractions are dropped; 0 gives an empty matrix, and so does a
%       negative size in MATLAB (Octave refuses a negative size with an error
%       of its own); NaN counts as 0.
%
%   Accuracy: the functions come from interpolated tables. Against the formula
%   in extended precision the largest error is about 1e-9 of A for common
%   images and grows with the image's extent and the particle's offset and
%   falls with Z: 5e-7 of A for 512 x 512 pixels of 5.5 um at Z = 0.5 mm
%   (R = 25 um, 532 nm). The README's Accuracy section has the table.
%
%   Example: a 25 um particle 50 mm from a camera of 512 x 512 pixels of 5.5 um,
%   at 532 nm, all lengths in metres, point-sampled, on 4 threads:
%
%     g = zerpina(0, 0, 50e-3, 25e-6, 5.5e-6, 532e-9, [512 512], 0, 0, 4);
%     imagesc(g); axis image; colormap gray;
%
%   The same in micrometres gives the same image:
%
%     g = zerpina(0, 0, 50e3, 25, 5.5, 0.532, [512 512], 0, 0, 4);

%   This file holds the help text only; the computation is in the compiled
%   module beside it (zerpina.mexa64 on Linux, zerpina.mexw64 on Windows),
%   which MATLAB calls in its place.
error('zerpina:noModule', ...
      'The compiled zerpina module for this platform is not on the path beside zerpina.m.');
