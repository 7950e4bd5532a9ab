function failures = test_fit_batch()
% examples/fit_batch.m runs, keeps to syntax that MATLAB reads too, and every region's fit from
% its estimated start converges within four uncertainties of the truth.
  failures = 0;
  script = fullfile(getenv('ZERPINA_EXAMPLES'), 'fit_batch.m');
  failures = failures + matlab_syntax_failures(script);
  source(script);
  miss = abs(P - truth) ./ S;
  fprintf('fit_batch largest distance to the truth: %.2f uncertainties; statuses %s\n', ...
          max(miss(:)), mat2str(info(:, 4)'));
  if ~isequal(size(P), [K 6]) || ~isequal(size(S), [K 6]) || ~isequal(size(info), [K 5])
    fprintf('FAIL: the outputs are not K x 6, K x 6, K x 5\n');
    failures = failures + 1;
  elseif ~all(info(:, 4) > 0) || ~all(miss(:) <= 4) || ~all(S(:) > 0)
    fprintf('FAIL: a fit did not converge to the truth\n');
    failures = failures + 1;
  end
end
