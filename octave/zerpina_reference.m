function [g, A] = zerpina_reference(x, y, z, r, pix, lambda, sizeg, N)
% The particle model evaluated directly with besselj and sin, all pixels at once.
  rows = fix(sizeg(1));
  cols = fix(sizeg(2));
  if N > 1
    p = N * pix;
  else
    p = pix;
  end
  % Row j (from 0) lies at floor(-rows/2) + j pitches; x goes with the rows, y with the columns.
  dx = x - (floor(-rows / 2) + (0:rows - 1)') * p;
  dy = y - (floor(-cols / 2) + (0:cols - 1)) * p;
  dx = repmat(dx, 1, cols);
  dy = repmat(dy, rows, 1);
  rho2 = dx .^ 2 + dy .^ 2;
  lz = lambda * z;
  A = pi * r ^ 2 / lz;
  g = A * jinc(2 * pi * r / lz * sqrt(rho2)) .* sin(pi / lz * rho2);
  if N ~= 0 && ~isnan(N)
    kc = pi * N * pix / lz;
    g = g .* sinc_of(kc * abs(dx)) .* sinc_of(kc * abs(dy));
  end
end

function v = jinc(u)
  v = 0.5 * ones(size(u));
  k = u ~= 0;
  v(k) = besselj(1, u(k)) ./ u(k);
end

function v = sinc_of(u)
  v = ones(size(u));
  k = u ~= 0;
  v(k) = sin(u(k)) ./ u(k);
end
