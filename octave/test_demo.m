function failures = test_demo()
% examples/demo.m runs, writes a readable figure of the hologram and keeps to syntax that MATLAB
% reads too.
  failures = 0;
  demofile = fullfile(getenv('ZERPINA_EXAMPLES'), 'demo.m');
  failures = failures + matlab_syntax_failures(demofile);

  pngfile = fullfile(pwd, 'zerpina_demo.png');
  if exist(pngfile, 'file')
    delete(pngfile);
  end
  % source, not run: run would change to the examples folder and write the PNG there.
  source(demofile);
  failures = failures + figure_png_failures(pngfile, 'demo');
end
