function varargout = zerpina_jacobian(varargin)
%ZERPINA_JACOBIAN Model hologram of one particle and its derivatives in x, y, z and r.
%   [G,J] = ZERPINA_JACOBIAN(X,Y,Z,R,PIX,LAMBDA,SIZEG,FLAG,N) returns G, the
%   same image that ZERPINA(X,Y,Z,R,PIX,LAMBDA,SIZEG,FLAG,N) returns (bit for
%   bit), and J, a NUMEL(G) x 4 real double matrix of its derivatives:
%
%     J(:,1) = dG(:)/dX    J(:,2) = dG(:)/dY    J(:,3) = dG(:)/dZ    J(:,4) = dG(:)/dR
%
%   row k of J belonging to G(k), the layout that least-squares solvers take as
%   a Jacobian: a Gauss-Newton or Levenberg-Marquardt step for the residual
%   D(:) - G(:) solves (J'*J + mu*diag(diag(J'*J))) * step = J'*(D(:) - G(:)).
%   The derivatives are per unit of the length you use for X, Y, Z and R.
%
%   [G,J] = ZERPINA_JACOBIAN(...,NUMTHREADS) also sets the number of threads,
%   a whole number >= 0 (a fraction, NaN or Inf is an error).
%   G = ZERPINA_JACOBIAN(...) with one output (or none) computes the image only.
%
%   The inputs, their meaning and the checks of their shapes are those of
%   ZERPINA (see HELP ZERPINA); a faulty call ends with the same messages, whose
%   usage line names ZERPINA_JACOBIAN. More than two outputs is an error. Each
%   error has an identifier, 'zerpina:jacobian:' and the input's name
%   (zerpina:jacobian:sizeg, ...), or zerpina:jacobian:inputCount,
%   :outputCount, :outOfMemory, :tooManyPixels (J's rows).
%
%   The derivatives are those of the continuous model, not of the lookup tables
%   that give G: with u = kj*rho, jinc'(u) = -J2(u)/u, so dG/dX holds
%   -(J2(u)/u^2)*kj^2*dx, which stays finite on the particle's axis; the sine
%   gives 2*ks*dx*cos(ks*rho^2), each sinc factor its own derivative; A, kj, ks
%   and kc scale as 1/Z, A as R^2 and kj as R (see HELP ZERPINA for the
%   symbols). For physical inputs (Z, R, PIX and LAMBDA positive, N >= 0),
%   measured over 12,000 random cases against analytic derivatives in quad
%   precision, the error is at most about 6e-9 of each column's largest value
%   on the image, up to 5.4e-8 at the particle's own pixel (the rounding of
%   dx there), and up to 6e-7 for particles far off the image (phases near
%   2.5e9 rad). For
%   other inputs (zero or negative lengths, NaN or infinite values) the call
%   still ends normally, but J holds values that mean nothing, or NaN.
%
%   Example: locate a particle by a fit; see examples/fit_particle.m.
%
%     [g, J] = zerpina_jacobian(0, 0, 50e-3, 25e-6, 5.5e-6, 532e-9, [64 64], 0, 1);
%     size(J)   % 4096 x 4
%
%   See also ZERPINA.

%   This file holds the help text; the computation is in the compiled module
%   beside it (zerpina_jacobian.mexa64 on Linux, zerpina_jacobian.mexw64 on Windows,
%   zerpina_jacobian.mex in Octave), which is called in its place.

  % Reached only where no module of this name was found beside this file.
  here = fileparts(mfilename('fullpath'));
  if exist('OCTAVE_VERSION', 'builtin') && exist(fullfile(here, 'zerpina_jacobian.mexa64'), 'file')
    error('zerpina:jacobian:noModule', ['zerpina_jacobian: %s holds the MATLAB modules, which Octave ' ...
          'cannot load: in Octave add %s to the path instead'], here, ...
          fullfile(fileparts(fileparts(here)), 'octave', 'zerpina'));
  end
  error('zerpina:jacobian:noModule', 'The compiled zerpina_jacobian module for this platform is not beside %s.', ...
        [mfilename('fullpath') '.m']);
end
