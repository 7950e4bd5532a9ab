% bench_call: zerpina calls from Octave beside the direct besselj/sin evaluation of the image,
% at 64 x 64, 128 x 128 and 512 x 512, with the particle moved slightly on every call.
% Run from the repository: octave-cli --path build/<dir>/octave --path octave --eval bench_call

reps = 20;
fprintf('size,case,median_ms,ns_per_pixel\n');
for n = [64 128 512]
  p = {0, 0, 50e-3, 25e-6, 5.5e-6, 532e-9, [n n], 0, 0};
  g = zerpina(p{:}); % loads the module and starts the runtime's threads
  [ref, A] = zerpina_reference(p{1:7}, p{9});
  err = max(abs(g(:) - ref(:))) / A;
  t_call = zeros(1, reps);
  t_call1 = zeros(1, reps);
  t_ref = zeros(1, reps);
  for k = 1:reps
    q = p;
    q{1} = (mod(k * 7, 20) / 20 - 0.5) * 0.8 * p{5}; % a fraction of a pixel, as a fit moves it
    q{3} = p{3} * (1 + 1e-4 * k);
    tic;
    g = zerpina(q{:});
    t_call(k) = toc;
    q{2} = 1e-3 * p{5};
    tic;
    g = zerpina(q{:}, 1);
    t_call1(k) = toc;
    tic;
    ref = zerpina_reference(q{1:7}, q{9});
    t_ref(k) = toc;
  end
  px = n ^ 2;
  fprintf('%d,zerpina 6 threads,%.4f,%.2f\n', n, 1e3 * median(t_call), 1e9 * median(t_call) / px);
  fprintf('%d,zerpina 1 thread,%.4f,%.2f\n', n, 1e3 * median(t_call1), 1e9 * median(t_call1) / px);
  fprintf('%d,besselj vectorised,%.4f,%.2f\n', n, 1e3 * median(t_ref), 1e9 * median(t_ref) / px);
  fprintf('%d: ratio besselj / zerpina: %.1f (6 threads), %.1f (1 thread); max|g - ref|/A = %.2e\n',
          n, median(t_ref) / median(t_call), median(t_ref) / median(t_call1), err);
end
fprintf('median of %d, %d processors online\n', reps, nproc);
