function failures = test_threads()
% The image is bit for bit the same whatever the thread count, numthreads or flag.
  failures = 0;
  % name, x, y, z, r, pix, lambda, sizeg, N: 40 columns, fewer than some thread counts below.
  cases = {
    'point-sampled',    13e-6, -7e-6, 50e-3, 25e-6, 5.5e-6, 532e-9, [512 40], 0
    'pixel-integrated', 13e-6, -7e-6, 50e-3, 25e-6, 5.5e-6, 532e-9, [512 40], 1.5
  };
  for k = 1:size(cases, 1)
    [name, x, y, z, r, pix, lambda, sizeg, N] = cases{k, :};
    p = {x, y, z, r, pix, lambda, sizeg};
    one = zerpina(p{:}, 0, N, 1);
    % The nine-input call runs with 6 threads, also right after a call that set 2.
    variants = {
      '6 threads',                   @() zerpina(p{:}, 0, N, 6)
      'nine inputs after numthreads 2', @() nine_after_two(p, N)
      'numthreads 2.9',              @() zerpina(p{:}, 0, N, 2.9)
      'numthreads 64 > columns',     @() zerpina(p{:}, 0, N, 64)
      'numthreads 0',                @() zerpina(p{:}, 0, N, 0)
      'flag 1',                      @() zerpina(p{:}, 1, N, 1)
      'flag -7.5',                   @() zerpina(p{:}, -7.5, N)
    };
    for v = 1:size(variants, 1)
      g = variants{v, 2}();
      if ~same_bits(g, one)
        fprintf('FAIL: %s: %s differs from 1 thread\n', name, variants{v, 1});
        failures = failures + 1;
      end
    end
    fprintf('threads   %-18s 1, 2, 6, 64 threads and flags: identical\n', name);
  end
  % A NaN N is the point-sampled mode.
  p = cases(1, 2:8);
  if ~same_bits(zerpina(p{:}, 0, NaN), zerpina(p{:}, 0, 0))
    fprintf('FAIL: N = NaN differs from N = 0\n');
    failures = failures + 1;
  end
end

function g = nine_after_two(p, N)
  zerpina(p{:}, 0, N, 2);
  g = zerpina(p{:}, 0, N);
end

function ok = same_bits(a, b)
  ok = isequal(size(a), size(b)) && isequal(typecast(a(:), 'uint64'), typecast(b(:), 'uint64'));
end
