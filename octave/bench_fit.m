function bench_fit()
% bench_fit: the fit of examples/fit_particle.m (64 x 64, 3 % noise) with the Jacobian of
% zerpina_jacobian beside the same Levenberg-Marquardt loop on forward differences of zerpina
% (four more calls per accepted step: x and y moved by 1e-6 of the pitch, z and r by 1e-6 of
% their value): model calls, median time of a whole fit, distance of the result to the truth.
% Run from the repository: octave-cli --path build/<dir>/octave --path octave --eval bench_fit
  here = fileparts(mfilename('fullpath'));
  % The example makes the data (and fits once with zerpina_jacobian, which also warms up); the
  % PNG it writes into the current folder is removed again unless it was there before.
  png = fullfile(pwd, 'fit_particle.png'); % exist searches the path without a folder
  had_png = exist(png, 'file');
  evalc('run_example(fullfile(here, ''..'', ''examples'', ''fit_particle.m''))');
  if ~had_png && exist(png, 'file')
    delete(png);
  end
  s = example_state();
  reps = 15;
  fprintf('method,threads,model_calls,iterations,median_ms,dx_px,dy_px,dz_rel,dr_rel\n');
  for threads = [1 6]
    t = zeros(2, reps);
    for k = 1:reps
      for m = 1:2
        tic;
        [p, calls, its] = lm_fit(s, m == 1, threads);
        t(m, k) = toc;
        res{m} = {p, calls, its}; %#ok<AGROW>
      end
    end
    names = {'analytic zerpina_jacobian', 'finite differences of zerpina'};
    for m = 1:2
      [p, calls, its] = res{m}{:};
      d = p - s.truth;
      fprintf('%s,%d,%d,%d,%.3f,%.2e,%.2e,%.2e,%.2e\n', names{m}, threads, calls, its, ...
              1e3 * median(t(m, :)), d(1) / s.pix, d(2) / s.pix, d(3) / s.truth(3), ...
              d(4) / s.truth(4));
    end
    fprintf('time ratio finite differences / analytic, %d thread(s): %.2f\n', threads, ...
            median(t(2, :)) / median(t(1, :)));
  end
  fprintf('median of %d fits each, %d processors online\n', reps, nproc);
end

function run_example(file)
  source(file);
  example_state(struct('data', data, 'start', start, 'truth', truth, 'pix', pix, ...
                       'lambda', lambda, 'sizeg', sizeg, 'N', N));
end

function s = example_state(set)
  persistent kept;
  if nargin > 0
    kept = set;
  end
  s = kept;
end

% The loop of the example; analytic: one zerpina_jacobian call per trial point; otherwise one
% zerpina call per trial point and four more per accepted one for the differences.
function [p, calls, iteration] = lm_fit(s, analytic, threads)
  args = {s.pix, s.lambda, s.sizeg, 0, s.N, threads};
  p = s.start;
  calls = 0;
  [g, J, calls] = evaluate(p, args, analytic, calls);
  if ~analytic
    [J, calls] = differences(p, g, args, calls);
  end
  res = s.data(:) - g(:);
  cost = res' * res;
  mu = 1e-3;
  for iteration = 1:30
    H = J' * J;
    grad = J' * res;
    accepted = false;
    while ~accepted && mu < 1e12
      step = (H + mu * diag(diag(H))) \ grad;
      q = p + step;
      [gq, Jq, calls] = evaluate(q, args, analytic, calls);
      rq = s.data(:) - gq(:);
      if rq' * rq < cost
        if ~analytic
          [Jq, calls] = differences(q, gq, args, calls);
        end
        p = q;
        g = gq;
        J = Jq;
        res = rq;
        cost = rq' * rq;
        mu = max(mu / 10, 1e-12);
        accepted = true;
      else
        mu = mu * 10;
      end
    end
    if ~accepted || max(abs(step) ./ [s.pix; s.pix; p(3); p(4)]) < 1e-6
      break;
    end
  end
end

% g at p, and J there when analytic; calls counts the module calls.
function [g, J, calls] = evaluate(p, args, analytic, calls)
  J = [];
  if analytic
    [g, J] = zerpina_jacobian(p(1), p(2), p(3), p(4), args{:});
  else
    g = zerpina(p(1), p(2), p(3), p(4), args{:});
  end
  calls = calls + 1;
end

% Forward differences of zerpina at p, whose image g is known: four calls.
function [J, calls] = differences(p, g, args, calls)
  J = zeros(numel(g), 4);
  h = [1e-6 * args{1}; 1e-6 * args{1}; 1e-6 * p(3); 1e-6 * p(4)];
  for k = 1:4
    q = p;
    q(k) = q(k) + h(k);
    gk = zerpina(q(1), q(2), q(3), q(4), args{:});
    J(:, k) = (gk(:) - g(:)) / (q(k) - p(k));
  end
  calls = calls + 4;
end
