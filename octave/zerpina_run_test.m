function zerpina_run_test(name)
% Runs one test function and ends Octave with status 0 when it passed, 1 when it failed.
  try
    failures = feval(name);
  catch err
    fprintf('FAIL: %s stopped: %s\n', name, err.message);
    failures = 1;
  end
  if failures == 0
    fprintf('PASS: %s\n', name);
  else
    fprintf('FAIL: %s: %d failed checks\n', name, failures);
  end
  exit(double(failures ~= 0));
end
