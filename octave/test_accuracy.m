function failures = test_accuracy()
% Images from the module against the direct besselj/sin evaluation, and the output's shape.
  failures = 0;
  % The tables are interpolated linearly: errors of about 1e-9 of A are expected.
  tol = 1e-8;
  % name, x, y, z, r, pix, lambda (metres unless said), sizeg, N
  cases = {
    'default particle, point-sampled',  0,      0,      50e-3, 25e-6, 5.5e-6, 532e-9, [512 512], 0
    'off-centre 300x200, point-sampled', 37e-6, -81e-6, 30e-3, 40e-6, 5.5e-6, 633e-9, [300 200], 0
    'odd sizes, N = 1',                 -20e-6, 15e-6,  50e-3, 25e-6, 5.5e-6, 532e-9, [255 129], 1
    'N = 0.5, window half a pixel',     11e-6,  3e-6,   80e-3, 10e-6, 4e-6,   405e-9, [128 96], 0.5
    'N = 2, pitch and window doubled',  -5e-6,  40e-6,  50e-3, 25e-6, 5.5e-6, 532e-9, [150 170], 2
    'particle outside the image',       2e-3,   -1e-3,  40e-3, 30e-6, 5.5e-6, 532e-9, [64 80],   0
    'micrometre units',                 7,      -4,     5e4,   25,    5.5,    0.532,  [200 210], 0
  };
  for k = 1:size(cases, 1)
    [name, x, y, z, r, pix, lambda, sizeg, N] = cases{k, :};
    g = zerpina(x, y, z, r, pix, lambda, sizeg, 0, N);
    [ref, A] = zerpina_reference(x, y, z, r, pix, lambda, sizeg, N);
    if ~isa(g, 'double') || ~isreal(g) || ~isequal(size(g), sizeg)
      fprintf('FAIL: %s: got a %s %s of %s\n', name, cplx(g), class(g), mat2str(size(g)));
      failures = failures + 1;
      continue;
    end
    err = max(abs(g(:) - ref(:))) / A;
    fprintf('accuracy  %-36s max|g - ref|/A = %.2e\n', name, err);
    if ~(err <= tol)
      fprintf('FAIL: %s: error %.3g of A exceeds %.1g\n', name, err, tol);
      failures = failures + 1;
    end
  end

  % Sizes are truncated toward zero; a call with no output still gives its image as ans.
  p = {0, 0, 50e-3, 25e-6, 5.5e-6, 532e-9};
  g = zerpina(p{:}, [48.9 64.2], 0, 0);
  failures = failures + expect(isequal(g, zerpina(p{:}, [48 64], 0, 0)) && ...
                               isequal(size(g), [48 64]), 'sizeg [48.9 64.2] gives 48 x 64');
  failures = failures + expect(isequal(size(zerpina(p{:}, [-0.5 3], 0, 0)), [0 3]), ...
                               'sizeg [-0.5 3] gives 0 x 3');
  failures = failures + expect(isequal(size(zerpina(p{:}, [0 0], 0, 1)), [0 0]), ...
                               'sizeg [0 0] gives 0 x 0');
  zerpina(p{:}, [20 30], 0, 0);
  failures = failures + expect(isequal(ans, zerpina(p{:}, [20 30], 0, 0)), ...
                               'a call without an output leaves its image in ans');
end

function n = expect(ok, what)
  n = double(~ok);
  if ~ok
    fprintf('FAIL: %s\n', what);
  end
end

function s = cplx(g)
  if isreal(g)
    s = 'real';
  else
    s = 'complex';
  end
end
