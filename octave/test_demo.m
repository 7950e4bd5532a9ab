function failures = test_demo()
% examples/demo.m runs, writes the PNG it promises and keeps to syntax that MATLAB reads too.
  failures = 0;
  demofile = fullfile(getenv('ZERPINA_EXAMPLES'), 'demo.m');
  failures = failures + matlab_syntax_failures(demofile);

  pngfile = fullfile(pwd, 'zerpina_demo.png');
  if exist(pngfile, 'file')
    delete(pngfile);
  end
  % source, not run: run would change to the examples folder and write the PNG there.
  source(demofile);
  if ~exist(pngfile, 'file')
    fprintf('FAIL: demo.m wrote no %s\n', pngfile);
    failures = failures + 1;
    return;
  end
  png = imread(pngfile);
  g = zerpina(0, 0, 50e-3, 25e-6, 5.5e-6, 532e-9, [512 512], 0, 0);
  expected = round(255 * (0.5 + g / (2 * max(abs(g(:))))));
  if ~isa(png, 'uint8') || ~isequal(size(png), [512 512])
    fprintf('FAIL: the PNG is a %s of %s, not 512 x 512 grey levels\n', class(png), ...
            mat2str(size(png)));
    failures = failures + 1;
  elseif max(abs(double(png(:)) - expected(:))) > 1 || numel(unique(png)) < 100
    fprintf('FAIL: the PNG does not hold the default hologram\n');
    failures = failures + 1;
  else
    fprintf('demo      %s: 512 x 512, %d grey levels\n', pngfile, numel(unique(png)));
  end
end
