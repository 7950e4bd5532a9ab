function failures = test_jacobian()
% zerpina_jacobian in Octave: its messages and identifiers, g as zerpina gives it, J of numel(g) x 4 in g(:)'s
% order, J's columns against differences of g and of the besselj model, one output.
  failures = 0;
  lf = char(10);
  usage = 'Usage: [g,J]=zerpina_jacobian(x,y,z,r,pix,lambda,sizeg,flag,N)';
  usage_long = 'Usage: [g,J]=zerpina_jacobian(x,y,z,r,pix,lambda,sizeg,flag,N[,numthreads=6])';
  good = {12e-6, -7e-6, 30e-3, 20e-6, 5.5e-6, 532e-9, [40 36], 0, 1};

  count_rule = ['Error: argument numthreads is not correct, it should be a real double scalar, ' ...
                'a whole number >= 0' lf];

  % description, inputs, outputs requested, message, identifier
  cases = {
    '8 inputs',            good(1:8),                     2, usage, 'inputCount'
    '3 outputs',           good,                          3, ['Too many output arguments!' lf usage], 'outputCount'
    'x complex',           subst(good, 1, 1i),            2, ['Error: argument x is not correct' lf usage], 'x'
    'pix 1x2',             subst(good, 5, [1 2]),         2, ['Error: argument pixelsize is not correct' lf usage], 'pix'
    'sizeg 2x1',           subst(good, 7, [40; 36]),      2, ...
                           ['Error: argument sizeg is not correct, it should be a 1x2 matrix' lf usage], 'sizeg'
    'numthreads 1x2',      [good {[1 2]}],                2, [count_rule usage_long], 'numthreads'
    'numthreads 1.5',      [good {1.5}],                  2, [count_rule usage_long], 'numthreads'
    'numthreads -Inf',     [good {-Inf}],                 2, [count_rule usage_long], 'numthreads'
  };
  for k = 1:size(cases, 1)
    [what, args, nout, expected, id] = cases{k, :};
    msg = '';
    got = '';
    try
      if nout == 3
        [a, b, c] = zerpina_jacobian(args{:}); %#ok<ASGLU>
      else
        [a, b] = zerpina_jacobian(args{:}); %#ok<ASGLU>
      end
    catch err
      msg = err.message;
      got = err.identifier;
    end
    if ~strcmp(msg, ['zerpina_jacobian: ' expected]) || ~strcmp(got, ['zerpina:jacobian:' id])
      fprintf('FAIL: %s: message "%s", identifier "%s"\n', what, strrep(msg, lf, '\n'), got);
      failures = failures + 1;
    end
  end

  for N = [0 1 2]
    args = subst(good, 9, N);
    [g, J] = zerpina_jacobian(args{:});
    name = sprintf('N = %g', N);
    if ~isequal(g, zerpina(args{:}))
      fprintf('FAIL: %s: g is not the image that zerpina gives\n', name);
      failures = failures + 1;
    end
    if ~isa(J, 'double') || ~isreal(J) || ~isequal(size(J), [numel(g) 4])
      fprintf('FAIL: %s: J is %s, not numel(g) x 4\n', name, mat2str(size(J)));
      failures = failures + 1;
      continue;
    end
    [g1, J1] = zerpina_jacobian(args{:}, 1);
    if ~isequal(g1, g) || ~isequal(J1, J)
      fprintf('FAIL: %s: one thread gives other values\n', name);
      failures = failures + 1;
    end
    % Central differences: of g (steps far above the table spacing) and of the besselj model.
    steps = [1e-3 * args{5}, 1e-3 * args{5}, 3e-4 * args{3}, 3e-4 * args{4}];
    for c = 1:4
      plus = args;
      minus = args;
      plus{c} = plus{c} + steps(c);
      minus{c} = minus{c} - steps(c);
      dg = (zerpina(plus{:}) - zerpina(minus{:})) / (2 * steps(c));
      ref_plus = zerpina_reference(plus{1:7}, plus{9});
      ref_minus = zerpina_reference(minus{1:7}, minus{9});
      dref = (ref_plus - ref_minus) / (2 * steps(c));
      largest = max(abs(J(:, c)));
      err_g = max(abs(J(:, c) - dg(:))) / largest;
      err_ref = max(abs(J(:, c) - dref(:))) / largest;
      fprintf('jacobian  %s column %d: against differences of g %.1e, of besselj %.1e\n', ...
              name, c, err_g, err_ref);
      if ~(err_g < 1e-4 && err_ref < 1e-4)
        fprintf('FAIL: %s: column %d of J does not match the differences\n', name, c);
        failures = failures + 1;
      end
    end
  end

  % One output: the image alone, as zerpina gives it.
  g = zerpina_jacobian(good{:});
  if ~isequal(g, zerpina(good{:}))
    fprintf('FAIL: one output does not give zerpina''s image\n');
    failures = failures + 1;
  end
  % An empty image: J has no rows and four columns.
  [g, J] = zerpina_jacobian(good{1:6}, [0 5], 0, 0);
  if ~isequal(size(g), [0 5]) || ~isequal(size(J), [0 4])
    fprintf('FAIL: an empty image gives J of %s\n', mat2str(size(J)));
    failures = failures + 1;
  end
end

function args = subst(args, pos, value)
  args{pos} = value;
end
