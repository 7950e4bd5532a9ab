% bench_call: one 512 x 512 call from Octave beside the direct besselj/sin evaluation of the image.
% Run from the repository: octave-cli --path build/<dir>/octave --path octave --eval bench_call

p = {0, 0, 50e-3, 25e-6, 5.5e-6, 532e-9, [512 512], 0, 0};
reps = 20;
g = zerpina(p{:}); % loads the module and starts the runtime's threads
[ref, A] = zerpina_reference(p{1:7}, p{9});
err = max(abs(g(:) - ref(:))) / A;

t_call = zeros(1, reps);
t_call1 = zeros(1, reps);
t_ref = zeros(1, reps);
for k = 1:reps
  tic;
  g = zerpina(p{:});
  t_call(k) = toc;
  tic;
  g = zerpina(p{:}, 1);
  t_call1(k) = toc;
  tic;
  ref = zerpina_reference(p{1:7}, p{9});
  t_ref(k) = toc;
end
fprintf('case,median_ms,ns_per_pixel\n');
fprintf('zerpina 6 threads,%.3f,%.2f\n', 1e3 * median(t_call), 1e9 * median(t_call) / 512^2);
fprintf('zerpina 1 thread,%.3f,%.2f\n', 1e3 * median(t_call1), 1e9 * median(t_call1) / 512^2);
fprintf('besselj vectorised,%.3f,%.2f\n', 1e3 * median(t_ref), 1e9 * median(t_ref) / 512^2);
fprintf('ratio besselj / zerpina: %.1f (6 threads), %.1f (1 thread); max|g - ref|/A = %.2e\n', ...
        median(t_ref) / median(t_call), median(t_ref) / median(t_call1), err);
fprintf('median of %d, %d processors online\n', reps, nproc);
