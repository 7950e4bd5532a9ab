function failures = test_detect_frame()
% examples/detect_frame.m runs, keeps to syntax that MATLAB reads too, finds every particle of its
% frame within half a pixel and five uncertainties of the truth, and writes a readable figure.
  failures = 0;
  script = fullfile(getenv('ZERPINA_EXAMPLES'), 'detect_frame.m');
  failures = failures + matlab_syntax_failures(script);

  pngfile = fullfile(pwd, 'detect_frame.png');
  if exist(pngfile, 'file')
    delete(pngfile);
  end
  source(script);
  if found ~= K
    fprintf('FAIL: detect_frame found %d particles of %d\n', found, K);
    failures = failures + 1;
  else
    for t = 1:K
      k = match(t);
      miss = abs(D(k, 1:5) - truth(t, :)) ./ S(k, 1:5);
      off = hypot(D(k, 1) - truth(t, 1), D(k, 2) - truth(t, 2)) / pix;
      if off > 0.5 || ~all(miss <= 5) || info(k, 4) <= 0
        fprintf('FAIL: particle %d found %.2f pixels off, %.1f uncertainties at most\n', t, off, ...
                max(miss));
        failures = failures + 1;
      end
    end
    if numel(unique(match)) ~= K
      fprintf('FAIL: two true particles match one found\n');
      failures = failures + 1;
    end
  end
  failures = failures + figure_png_failures(pngfile, 'detect');
end
