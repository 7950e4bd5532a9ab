function bench_fit_engine()
% bench_fit_engine: zerpina_fit on 40 regions of 64 x 64 (a particle of its own in each, 2 % noise,
% x, y, z and r fitted) beside optim's lsqnonlin with zerpina_jacobian as its Jacobian, region by
% region, on one thread and on six: median time of the whole batch, the ratio, and how far the two
% results lie apart in uncertainties. Needs Octave's optim package (Debian: octave-optim).
% Run from the repository, pinned to idle cores:
%   taskset -c 8-14 octave-cli --path build/<dir>/octave --path octave --eval bench_fit_engine
  pkg load optim;
  warning('off', 'all');
  pix = 5.5e-6;
  lambda = 532e-9;
  N = 1;
  sizeg = [64 64];
  K = 40;
  reps = 5;
  % Particles spread over x, y, z and r; starts a few per cent and pixels off.
  rand('state', 20261224);
  randn('state', 20261224);
  truth = [pix * (rand(K, 2) - 0.5) * 8, 10e-3 + 30e-3 * rand(K, 1), 10e-6 + 15e-6 * rand(K, 1)];
  signs = sign(randn(K, 4));
  starts = truth + [1.5 * pix * signs(:, 1:2), 0.03 * truth(:, 3:4) .* signs(:, 3:4)];
  data = zeros(sizeg(1), sizeg(2), K);
  for k = 1:K
    t = truth(k, :);
    g = zerpina(t(1), t(2), t(3), t(4), pix, lambda, sizeg, 0, N);
    data(:, :, k) = g + 0.02 * max(abs(g(:))) * randn(sizeg);
  end
  options = optimset('Jacobian', 'on', 'TolFun', 1e-10, 'TolX', 1e-10, 'MaxIter', 100, ...
                     'Display', 'off');

  fprintf('method,threads,median_s,per_region_ms,converged,largest_distance_in_uncertainties\n');
  for threads = [1 6]
    t_fit = zeros(1, reps);
    t_lsq = zeros(1, reps);
    for rep = 1:reps
      tic;
      [P, S, info] = zerpina_fit(data, starts, pix, lambda, N, threads);
      t_fit(rep) = toc;
      tic;
      Q = zeros(K, 4);
      flags = zeros(K, 1);
      for k = 1:K
        d = data(:, :, k);
        fun = @(p) residual(p, d, pix, lambda, sizeg, N, threads);
        opts = optimset(options, 'TypicalX', abs(starts(k, :))');
        [q, ~, ~, flags(k)] = lsqnonlin(fun, starts(k, :)', [], [], opts);
        Q(k, :) = q';
      end
      t_lsq(rep) = toc;
    end
    Q(:, 3:4) = abs(Q(:, 3:4));
    apart = max(max(abs(P - Q) ./ S));
    fprintf('zerpina_fit,%d,%.4f,%.3f,%d,%.2g\n', threads, median(t_fit), ...
            1e3 * median(t_fit) / K, sum(info(:, 4) > 0), apart);
    fprintf('lsqnonlin+zerpina_jacobian,%d,%.4f,%.3f,%d,\n', threads, median(t_lsq), ...
            1e3 * median(t_lsq) / K, sum(flags > 0));
    fprintf('ratio lsqnonlin+zerpina_jacobian / zerpina_fit, %d thread(s): %.1f\n', threads, ...
            median(t_lsq) / median(t_fit));
  end
  fprintf('median of %d batches of %d regions, %d processors online\n', reps, K, nproc);
end

% lsqnonlin's residual and Jacobian: model minus data, and zerpina_jacobian's J.
function [r, J] = residual(p, d, pix, lambda, sizeg, N, threads)
  if nargout > 1
    [g, J] = zerpina_jacobian(p(1), p(2), p(3), p(4), pix, lambda, sizeg, 0, N, threads);
  else
    g = zerpina(p(1), p(2), p(3), p(4), pix, lambda, sizeg, 0, N, threads);
  end
  r = g(:) - d(:);
end
