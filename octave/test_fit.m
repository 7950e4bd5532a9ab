function failures = test_fit()
% examples/fit_particle.m runs, keeps to syntax that MATLAB reads too, lands within three standard
% uncertainties of the truth and writes the PNG of data, fitted model and residual.
  failures = 0;
  script = fullfile(getenv('ZERPINA_EXAMPLES'), 'fit_particle.m');
  failures = failures + matlab_syntax_failures(script);

  pngfile = fullfile(pwd, 'fit_particle.png');
  if exist(pngfile, 'file')
    delete(pngfile);
  end
  source(script);
  miss = abs(p - truth) ./ uncertainty;
  fprintf('fit       distance to the truth in uncertainties: x %.2f, y %.2f, z %.2f, r %.2f\n', miss);
  if ~all(miss <= 3) || ~all(uncertainty > 0)
    fprintf('FAIL: the fit is not within 3 uncertainties of the truth\n');
    failures = failures + 1;
  end
  % Far tighter than the start: the start is several pixels and 4 % off.
  if ~(abs(p(1) - truth(1)) < 0.05 * pix && abs(p(3) - truth(3)) < 1e-3 * truth(3))
    fprintf('FAIL: the fit did not converge\n');
    failures = failures + 1;
  end
  if ~exist(pngfile, 'file')
    fprintf('FAIL: fit_particle.m wrote no %s\n', pngfile);
    failures = failures + 1;
    return;
  end
  png = imread(pngfile);
  if ~isa(png, 'uint8') || ~isequal(size(png), [64, 3 * 64 + 4])
    fprintf('FAIL: the PNG is a %s of %s, not 64 x 196 grey levels\n', class(png), ...
            mat2str(size(png)));
    failures = failures + 1;
  end
end
