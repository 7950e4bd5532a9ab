function failures = figure_png_failures(pngfile, label)
% Checks that an example's figure PNG exists, is large enough to read and holds images, not only text.
  failures = 0;
  if ~exist(pngfile, 'file')
    fprintf('FAIL: %s wrote no %s\n', label, pngfile);
    failures = 1;
    return;
  end
  info = imfinfo(pngfile);
  if info.Width < 800 || info.Height < 600
    fprintf('FAIL: %s is %d x %d pixels, below the 800 x 600 a reader needs\n', pngfile, ...
            info.Width, info.Height);
    failures = failures + 1;
  end
  % Axes, titles and labels alone leave the page nearly white; drawn images darken a good part.
  png = imread(pngfile);
  darkest = min(png, [], 3);
  drawn = mean(double(darkest(:)) < 200);
  if drawn < 0.1
    fprintf('FAIL: %s is %.0f %% drawn: its images are missing\n', pngfile, 100 * drawn);
    failures = failures + 1;
  end
  if failures == 0
    fprintf('%-9s %s: %d x %d, %.0f %% drawn\n', label, pngfile, info.Width, info.Height, ...
            100 * drawn);
  end
end
