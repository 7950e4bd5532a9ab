function failures = test_fit()
% examples/fit_particle.m runs, keeps to syntax that MATLAB reads too, lands within three standard
% uncertainties of the truth and writes a readable figure of data, fitted model, residual and
% radial profile, whose code needs nothing from the fit but data, model, pix and p.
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
  failures = failures + figure_png_failures(pngfile, 'fit');

  % The figure's block alone, given only its four inputs, draws the same figure again.
  delete(pngfile);
  text = fileread(script);
  at = strfind(text, '% The figure.');
  if numel(at) ~= 1
    fprintf('FAIL: fit_particle.m has no single block headed "%% The figure."\n');
    failures = failures + 1;
    return;
  end
  block_err = draw_figure_alone(text(at:end), data, model, pix, p);
  if ~isempty(block_err)
    fprintf('FAIL: the figure block needs more than data, model, pix and p: %s\n', block_err);
    failures = failures + 1;
  else
    failures = failures + figure_png_failures(pngfile, 'fit block');
  end
end

function err = draw_figure_alone(block, data, model, pix, p)
% Runs the block in a workspace that holds only its four inputs; returns the error, if any.
  err = '';
  try
    eval(block);
  catch caught
    err = caught.message;
  end
end
