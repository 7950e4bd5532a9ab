function failures = test_fit_module()
% zerpina_fit and zerpina_estimate in Octave: their messages and error identifiers, fits of regions
% made with zerpina
% plus noise that land within four uncertainties of the truth, starts from the estimate that the
% fit takes there, one thread against six, a matrix as one region, and empty stacks.
  failures = 0;
  lf = char(10);
  fit_usage = 'Usage: [P,S,info]=zerpina_fit(data,P0,pix,lambda,N)';
  est_usage = 'Usage: P0=zerpina_estimate(data,xy,pix,lambda,N,zrange,rrange)';
  data_rule = ['Error: argument data is not correct, it should be a real numeric rows x cols x K ' ...
               'array' lf];
  p0_rule = ['Error: argument P0 is not correct, it should be a Kx4 or Kx6 matrix, ' ...
             'K = size(data,3)' lf];
  xy_rule = ['Error: argument xy is not correct, it should be a Kx2 matrix, K = size(data,3)' lf];
  range_rule = @(name) ['Error: argument ' name ' is not correct, it should be a 1x2 matrix ' ...
                        '[min max] with 0 < min <= max, both finite' lf];
  bad = @(name) ['Error: argument ' name ' is not correct' lf];
  model_rule = ['Error: argument Model is not correct, options come in pairs ''Model'', ' ...
                '''interference'' or ''Model'', ''opaque''' lf];
  fit_usage_model = ['Usage: [P,S,info]=zerpina_fit(data,P0,pix,lambda,N[,numthreads=6]' ...
                     '[,''Model'',''opaque''])'];
  est_usage_model = ['Usage: P0=zerpina_estimate(data,xy,pix,lambda,N,zrange,rrange' ...
                     '[,numthreads=6][,''Model'',''opaque''])'];
  count_rule = ['Error: argument numthreads is not correct, it should be a real double scalar, ' ...
                'a whole number >= 0' lf];
  fit_long = 'Usage: [P,S,info]=zerpina_fit(data,P0,pix,lambda,N[,numthreads=6])';
  est_long = 'Usage: P0=zerpina_estimate(data,xy,pix,lambda,N,zrange,rrange[,numthreads=6])';

  pix = 5.5e-6;
  lambda = 532e-9;
  N = 1;
  rows = 48;
  cols = 40;
  % x y z r a c of four particles.
  truth = [ 3e-6  -4e-6  20e-3  15e-6  1.3   0.02
           -7e-6   2e-6  12e-3  10e-6  0.8  -0.01
            1e-6   9e-6  30e-3  22e-6  1.0   0.00
           12e-6  -1e-6  16e-3  12e-6  1.1   0.05];
  K = size(truth, 1);
  randn('state', 20261224);
  data = zeros(rows, cols, K);
  for k = 1:K
    t = truth(k, :);
    g = zerpina(t(1), t(2), t(3), t(4), pix, lambda, [rows cols], 0, N);
    data(:, :, k) = t(6) + t(5) * g + 0.02 * t(5) * max(abs(g(:))) * randn(rows, cols);
  end
  starts = truth .* repmat([1 1 1.04 0.96 0.9 1], K, 1) + repmat([2 * pix -pix 0 0 0 0.01], K, 1);
  good = {data, starts, pix, lambda, N};
  est_good = {data, pix * round(truth(:, 1:2) / pix), pix, lambda, N, [5e-3 50e-3], [5e-6 30e-6]};

  % function, description, inputs, outputs requested, message
  cases = {
    'zerpina_fit', 'no inputs',          {},                                   1, fit_usage
    'zerpina_fit', '4 inputs',           good(1:4),                            1, fit_usage
    'zerpina_fit', 'a pair without a name', [good {6 6}],                      1, [model_rule fit_usage_model]
    'zerpina_fit', 'Model foo',          [good {'Model', 'foo'}],              3, [model_rule fit_usage_model]
    'zerpina_fit', 'Model 1',            [good {6, 'Model', 1}],               3, [model_rule fit_usage_model]
    'zerpina_fit', 'Models',             [good {'Models', 'opaque'}],          3, [model_rule fit_usage_model]
    'zerpina_fit', 'Model as numthreads', [good {'Model'}],                    3, [count_rule fit_long]
    'zerpina_fit', 'Margin (a detection''s)', [good {'Margin', 2}],            3, [model_rule fit_usage_model]
    'zerpina_fit', '4 outputs',          good,                                 4, ['Too many output arguments!' lf fit_usage]
    'zerpina_fit', 'data logical',       subst(good, 1, data > 0),             3, [data_rule fit_usage]
    'zerpina_fit', 'data complex',       subst(good, 1, complex(data)),        3, [data_rule fit_usage]
    'zerpina_fit', 'data sparse',        subst(good, 1, sparse(data(:, :, 1))), 3, [data_rule fit_usage]
    'zerpina_fit', 'data char',          subst(good, 1, 'data'),               3, [data_rule fit_usage]
    'zerpina_fit', 'data uint16 complex', subst(good, 1, complex(uint16(data))), 3, [data_rule fit_usage]
    'zerpina_fit', 'data 4-D',           subst(good, 1, ones(4, 4, 2, 2)),     3, [data_rule fit_usage]
    'zerpina_fit', 'data cell',          subst(good, 1, {data}),               3, [data_rule fit_usage]
    'zerpina_fit', 'P0 3 columns',       subst(good, 2, starts(:, 1:3)),       3, [p0_rule fit_usage]
    'zerpina_fit', 'P0 5 columns',       subst(good, 2, starts(:, 1:5)),       3, [p0_rule fit_usage]
    'zerpina_fit', 'P0 rows < K',        subst(good, 2, starts(1:3, :)),       3, [p0_rule fit_usage]
    'zerpina_fit', 'P0 transposed',      subst(good, 2, starts'),              3, [p0_rule fit_usage]
    'zerpina_fit', 'P0 complex',         subst(good, 2, complex(starts)),      3, [p0_rule fit_usage]
    'zerpina_fit', 'P0 for a matrix',    subst(good, 1, data(:, :, 1)),        3, [p0_rule fit_usage]
    'zerpina_fit', 'pix 1x2',            subst(good, 3, [pix pix]),            3, [bad('pix') fit_usage]
    'zerpina_fit', 'pix sparse',         subst(good, 3, sparse(pix)),          3, [bad('pix') fit_usage]
    'zerpina_fit', 'lambda single',      subst(good, 4, single(lambda)),       3, [bad('lambda') fit_usage]
    'zerpina_fit', 'N empty',            subst(good, 5, []),                   3, [bad('N') fit_usage]
    'zerpina_fit', 'numthreads int32',   [good {int32(2)}],                    3, [count_rule fit_long]
    'zerpina_fit', 'numthreads 2.5',     [good {2.5}],                         3, [count_rule fit_long]
    'zerpina_fit', 'numthreads -1',      [good {-1}],                          3, [count_rule fit_long]
    'zerpina_fit', 'numthreads NaN',     [good {NaN}],                         3, [count_rule fit_long]
    'zerpina_fit', 'complex P0, bad pix', subst(subst(good, 2, 1i * starts), 3, 'a'), 3, [p0_rule fit_usage]
    'zerpina_estimate', '6 inputs',           est_good(1:6),                        1, est_usage
    'zerpina_estimate', 'Model dark',         [est_good {'Model', 'dark'}],         1, [model_rule est_usage_model]
    'zerpina_estimate', '2 outputs',          est_good,                             2, ['Too many output arguments!' lf est_usage]
    'zerpina_estimate', 'data logical',       subst(est_good, 1, true(4)),          1, [data_rule est_usage]
    'zerpina_estimate', 'xy K x 3',           subst(est_good, 2, zeros(K, 3)),      1, [xy_rule est_usage]
    'zerpina_estimate', 'xy (K-1) x 2',       subst(est_good, 2, zeros(K - 1, 2)),  1, [xy_rule est_usage]
    'zerpina_estimate', 'N 1x2',              subst(est_good, 5, [1 1]),            1, [bad('N') est_usage]
    'zerpina_estimate', 'zrange 2x1',         subst(est_good, 6, [5e-3; 50e-3]),    1, [range_rule('zrange') est_usage]
    'zerpina_estimate', 'zrange reversed',    subst(est_good, 6, [50e-3 5e-3]),     1, [range_rule('zrange') est_usage]
    'zerpina_estimate', 'zrange from 0',      subst(est_good, 6, [0 5e-3]),         1, [range_rule('zrange') est_usage]
    'zerpina_estimate', 'rrange NaN',         subst(est_good, 7, [NaN 5e-6]),       1, [range_rule('rrange') est_usage]
    'zerpina_estimate', 'rrange infinite',    subst(est_good, 7, [5e-6 Inf]),       1, [range_rule('rrange') est_usage]
    'zerpina_estimate', 'numthreads 1x2',     [est_good {[1 2]}],                   1, [count_rule est_long]
    'zerpina_estimate', 'numthreads Inf',     [est_good {Inf}],                     1, [count_rule est_long]
  };
  for k = 1:size(cases, 1)
    [name, what, args, nout, expected] = cases{k, :};
    msg = call_message(name, args, nout);
    if ~strcmp(msg, [name ': ' expected])
      fprintf('FAIL: %s %s: message\n  got      "%s"\n  expected "%s: %s"\n', name, what, ...
              strrep(msg, lf, '\n'), name, strrep(expected, lf, '\n'));
      failures = failures + 1;
    end
  end
  fprintf('fit_module %d wrong calls checked\n', size(cases, 1));

  % Each error carries the identifier of its module and input (or of the count that failed).
  ids = {
    'zerpina_fit',      {},                                 1, 'zerpina:fit:inputCount'
    'zerpina_fit',      good,                               4, 'zerpina:fit:outputCount'
    'zerpina_fit',      subst(good, 2, starts(:, 1:3)),     3, 'zerpina:fit:P0'
    'zerpina_fit',      [good {2.5}],                       3, 'zerpina:fit:numthreads'
    'zerpina_estimate', subst(est_good, 6, [0 5e-3]),       1, 'zerpina:estimate:zrange'
    'zerpina_estimate', [est_good {-2}],                    1, 'zerpina:estimate:numthreads'
    'zerpina_fit',      [good {'Model', 'foo'}],            3, 'zerpina:fit:Model'
    'zerpina_estimate', [est_good {2, 'Modle', 'opaque'}],  1, 'zerpina:estimate:Model'
  };
  for k = 1:size(ids, 1)
    [name, args, nout, expected] = ids{k, :};
    [msg, id] = call_message(name, args, nout); %#ok<ASGLU>
    if ~strcmp(id, expected)
      fprintf('FAIL: %s: identifier "%s", expected "%s"\n', name, id, expected);
      failures = failures + 1;
    end
  end

  % Six parameters: within four uncertainties of the truth, converged, the same on one thread.
  [P, S, info] = zerpina_fit(good{:});
  [P1, S1, info1] = zerpina_fit(good{:}, 1);
  miss = abs(P - truth) ./ S;
  fprintf('fit_module largest distance to the truth: %.2f uncertainties, statuses %s\n', ...
          max(miss(:)), mat2str(info(:, 4)'));
  if ~isequal(size(P), [K 6]) || ~isequal(size(S), [K 6]) || ~isequal(size(info), [K 5])
    fprintf('FAIL: outputs of %s, %s, %s\n', mat2str(size(P)), mat2str(size(S)), mat2str(size(info)));
    failures = failures + 1;
  elseif ~all(miss(:) <= 4) || ~all(S(:) > 0) || ~all(info(:, 4) > 0)
    fprintf('FAIL: the fits are not within 4 uncertainties of the truth, or did not converge\n');
    failures = failures + 1;
  end
  if ~isequal(P1, P) || ~isequal(S1, S) || ~isequal(info1, info)
    fprintf('FAIL: one thread gives other results than six\n');
    failures = failures + 1;
  end
  % 'Model', 'interference' (any case, after numthreads or not) is the default, bit for bit.
  [Pm, Sm, infom] = zerpina_fit(good{:}, 'Model', 'interference');
  [Pm1, Sm1] = zerpina_fit(good{:}, 1, 'MODEL', 'Interference');
  if ~isequal(Pm, P) || ~isequal(Sm, S) || ~isequal(infom, info) || ~isequal(Pm1, P) || ...
     ~isequal(Sm1, S)
    fprintf('FAIL: ''Model'', ''interference'' gives other results than the default\n');
    failures = failures + 1;
  end
  % The noise is 2 % of a * peak: s^2 recovers its variance.
  for k = 1:K
    t = truth(k, :);
    g = zerpina(t(1), t(2), t(3), t(4), pix, lambda, [rows cols], 0, N);
    ratio = sqrt(info(k, 1)) / (0.02 * t(5) * max(abs(g(:))));
    if abs(ratio - 1) > 0.1
      fprintf('FAIL: region %d: s is %.3f of the noise level\n', k, ratio);
      failures = failures + 1;
    end
  end

  % Four parameters on a region without amplitude and offset; a matrix is one region.
  t = truth(2, :);
  g = zerpina(t(1), t(2), t(3), t(4), pix, lambda, [rows cols], 0, N);
  one = g + 0.02 * max(abs(g(:))) * randn(rows, cols);
  [P4, S4, info4] = zerpina_fit(one, starts(2, 1:4), pix, lambda, N);
  miss4 = abs(P4 - t(1:4)) ./ S4;
  if ~isequal(size(P4), [1 4]) || ~all(miss4 <= 4) || info4(4) <= 0
    fprintf('FAIL: the 4-parameter fit of a matrix misses by %s uncertainties\n', mat2str(miss4, 3));
    failures = failures + 1;
  end

  % Starts from the estimate: the fit lands within four uncertainties too.
  P0 = zerpina_estimate(est_good{:});
  if ~isequal(size(P0), [K 6]) || any(isnan(P0(:))) || ~isequal(P0(:, 1:2), est_good{2})
    fprintf('FAIL: the estimate is %s\n', mat2str(P0, 3));
    failures = failures + 1;
  else
    [Pe, Se, infoe] = zerpina_fit(data, P0, pix, lambda, N);
    misse = abs(Pe - truth) ./ Se;
    fprintf('fit_module from the estimate: largest distance %.2f uncertainties\n', max(misse(:)));
    if ~all(misse(:) <= 4) || ~all(infoe(:, 4) > 0)
      fprintf('FAIL: the fits from the estimate miss the truth\n');
      failures = failures + 1;
    end
  end
  % Dead pixels and a masked border are left out: the fits still land, over fewer pixels.
  holed = data;
  holed(5, 5, 3) = NaN;
  holed(:, 1:4, 2) = NaN;
  holed(7, 9, 1) = Inf;
  P0 = zerpina_estimate(holed, est_good{2:end});
  [Ph, Sh, infoh] = zerpina_fit(holed, P0, pix, lambda, N);
  missh = abs(Ph - truth) ./ Sh;
  used = squeeze(sum(sum(isfinite(holed), 1), 2));
  if any(isnan(P0(:))) || ~all(missh(:) <= 4) || ~all(infoh(:, 4) > 0) || ~isequal(infoh(:, 5), used)
    fprintf('FAIL: missing pixels: distance %s, info %s\n', mat2str(max(missh, [], 2)', 3), ...
            mat2str(infoh, 4));
    failures = failures + 1;
  end
  bad_region = data;
  bad_region(:, :, 3) = NaN;
  P0 = zerpina_estimate(bad_region, est_good{2:end});
  [~, ~, infob] = zerpina_fit(bad_region, [est_good{2}, 20e-3 * ones(K, 1), 15e-6 * ones(K, 1)], ...
                              pix, lambda, N);
  if ~all(isnan(P0(3, :))) || any(any(isnan(P0([1 2 4], :)))) || infob(3, 4) ~= -3 || infob(3, 5) ~= 0
    fprintf('FAIL: a region of NaN does not give a NaN row and status -3 there alone\n');
    failures = failures + 1;
  end

  % Camera data: every real numeric class fits as its values in double, bit for bit. Counts of
  % 20 to 120 are exact in every class (int8 included).
  counts = round(70 + 50 * data / max(abs(data(:))));
  cstarts = [starts(:, 1:4), repmat([50 / max(abs(data(:))), 70], K, 1)];
  [Pd, Sd, infod] = zerpina_fit(counts, cstarts, pix, lambda, N);
  P0d = zerpina_estimate(counts, est_good{2:end});
  classes = {'single', 'int8', 'uint8', 'int16', 'uint16', 'int32', 'uint32', 'int64', 'uint64'};
  for c = 1:numel(classes)
    as = cast(counts, classes{c});
    [Pc, Sc, infoc] = zerpina_fit(as, cstarts, pix, lambda, N);
    P0c = zerpina_estimate(as, est_good{2:end});
    if ~isequaln(Pc, Pd) || ~isequaln(Sc, Sd) || ~isequaln(infoc, infod) || ~isequaln(P0c, P0d)
      fprintf('FAIL: %s data does not fit as its values in double\n', classes{c});
      failures = failures + 1;
    end
  end
  if ~all(infod(:, 4) > 0)
    fprintf('FAIL: the fits of camera counts did not converge: %s\n', mat2str(infod(:, 4)'));
    failures = failures + 1;
  end

  % 'Model', 'opaque': regions of opaque discs propagated by quadrature (not by zerpina), on a
  % background c, fitted back within four uncertainties, their a -4 c; the estimate's start too.
  discs = truth(1:2, :);
  discs(:, 6) = [1.0; 1.4];
  opaque = zeros(rows, cols, 2);
  for k = 1:2
    t = discs(k, :);
    opaque(:, :, k) = t(6) * opaque_disc(t(1), t(2), t(3), t(4), pix, lambda, rows, cols) + ...
                      0.003 * randn(rows, cols);
  end
  P0o = [discs(:, 1:4) .* repmat([1 1 1.03 0.95], 2, 1) + repmat([pix -pix 0 0], 2, 1) ...
         zeros(2, 1) ones(2, 1)];
  [Po, So, infoo] = zerpina_fit(opaque, P0o, pix, lambda, 0, 'Model', 'opaque');
  Pe = zerpina_fit(opaque, zerpina_estimate(opaque, P0o(:, 1:2), pix, lambda, 0, [5e-3 50e-3], ...
                                            [5e-6 30e-6], 'Model', 'opaque'), ...
                   pix, lambda, 0, 2, 'model', 'OPAQUE');
  misso = abs(Po(:, [1:4 6]) - discs(:, [1:4 6])) ./ So(:, [1:4 6]);
  fprintf('fit_module opaque discs: largest distance %.2f uncertainties\n', max(misso(:)));
  if ~all(misso(:) <= 4) || ~all(infoo(:, 4) > 0) || ~isequal(Po(:, 5), -4 * Po(:, 6)) || ...
     ~isequal(So(:, 5), 4 * So(:, 6)) || max(abs(Pe(:, 3) - discs(:, 3)) ./ So(:, 3)) > 4
    fprintf('FAIL: the opaque fits miss the discs: %s\n', mat2str(Po, 4));
    failures = failures + 1;
  end

  % No regions: empty outputs of the right widths.
  [P, S, info] = zerpina_fit(zeros(rows, cols, 0), zeros(0, 6), pix, lambda, N);
  P0 = zerpina_estimate(zeros(rows, cols, 0), zeros(0, 2), est_good{3:end});
  if ~isequal(size(P), [0 6]) || ~isequal(size(S), [0 6]) || ~isequal(size(info), [0 5]) || ...
     ~isequal(size(P0), [0 6])
    fprintf('FAIL: empty stacks give %s, %s, %s, %s\n', mat2str(size(P)), mat2str(size(S)), ...
            mat2str(size(info)), mat2str(size(P0)));
    failures = failures + 1;
  end
end

% |1 - U|^2 of an opaque disc of radius r at (x, y, z), U its Fresnel integral by Gauss-Legendre
% quadrature over the disc (besselj), on zerpina's pixel grid of rows x cols, sampled at the centres.
function I = opaque_disc(x, y, z, r, pix, lambda, rows, cols)
  nodes = 48;
  beta = 0.5 ./ sqrt(1 - (2 * (1:nodes - 1)) .^ -2);
  [V, D] = eig(diag(beta, 1) + diag(beta, -1));
  [t, order] = sort(diag(D));
  w = 2 * V(1, order)' .^ 2;
  s = 0.5 * r * (t + 1);
  w = 0.5 * r * w;
  xs = (floor(-rows / 2) + (0:rows - 1))' * pix - x;
  ys = (floor(-cols / 2) + (0:cols - 1)) * pix - y;
  rho = sqrt(repmat(xs .^ 2, 1, cols) + repmat(ys .^ 2, rows, 1));
  lz = lambda * z;
  radial = besselj(0, 2 * pi * rho(:) * s' / lz) * (exp(1i * pi * s .^ 2 / lz) .* s .* w);
  U = 2 * pi / (1i * lz) * exp(1i * pi * rho .^ 2 / lz) .* reshape(radial, rows, cols);
  I = abs(1 - U) .^ 2;
end

function args = subst(args, pos, value)
  args{pos} = value;
end

function [msg, id] = call_message(name, args, nout)
  msg = '';
  id = '';
  try
    out = cell(1, nout);
    [out{:}] = feval(name, args{:}); %#ok<NASGU>
  catch err
    msg = err.message;
    id = err.identifier;
  end
end
