function failures = test_detect_module()
% zerpina_detect in Octave: its messages and identifiers, a frame of particles made with zerpina
% plus noise found where they are (within half a pixel, and within five uncertainties of the
% truth), one thread against six, a particle beyond the edge found with a margin, missing pixels,
% and frames with nothing to report.
  failures = 0;
  lf = char(10);
  usage = 'Usage: [D,S,info]=zerpina_detect(frame,pix,lambda,N,zrange,rrange)';
  usage_long = ['Usage: [D,S,info]=zerpina_detect(frame,pix,lambda,N,zrange,rrange' ...
                '[,threshold=5[,numthreads=6]])'];
  usage_options = ['Usage: [D,S,info]=zerpina_detect(frame,pix,lambda,N,zrange,rrange' ...
                   '[,threshold=5[,numthreads=6]][,''Model'',''opaque''][,''Margin'',M=0])'];
  frame_rule = ['Error: argument frame is not correct, it should be a real numeric rows x cols ' ...
                'matrix' lf];
  value_rule = @(name, rule) ['Error: argument ' name ' is not correct, it should be a real ' ...
                              'double scalar ' rule ', finite' lf];
  range_rule = @(name) ['Error: argument ' name ' is not correct, it should be a 1x2 matrix ' ...
                        '[min max] with 0 < min <= max, both finite' lf];
  model_rule = ['Error: argument Model is not correct, options come in pairs ''Model'', ' ...
                '''interference'', ''Model'', ''opaque'' or ''Margin'', M' lf usage_options];
  count_rule = @(name) ['Error: argument ' name ' is not correct, it should be a real double ' ...
                        'scalar, a whole number >= 0' lf];
  margin_rule = ['Error: argument Margin is not correct, it should be a real double scalar, a ' ...
                 'whole number >= 0, at most the frame''s shorter side and 1048576' lf ...
                 usage_options];

  % Lengths in micrometres: three particles on an offset of 1.
  pix = 5.5;
  lambda = 0.532;
  N = 1;
  sizeg = [128 120];
  % x y z r a
  truth = [-150  110  20000  15  1.0
            140 -120  35000  20  1.2
             60  170  12000  10  0.9];
  K = size(truth, 1);
  frame = ones(sizeg);
  for k = 1:K
    t = truth(k, :);
    frame = frame + t(5) * zerpina(t(1), t(2), t(3), t(4), pix, lambda, sizeg, 0, N);
  end
  randn('state', 20261225);
  frame = frame + 0.003 * randn(sizeg);
  zrange = [8000 50000];
  rrange = [5 30];
  good = {frame, pix, lambda, N, zrange, rrange};

  % description, inputs, outputs requested, message
  cases = {
    'no inputs',          {},                                   1, usage
    '5 inputs',           good(1:5),                            1, usage
    'a pair without a name', [good {5 2 2}],                    1, model_rule
    'pairs without names', [good {5 2 2 2}],                    1, model_rule
    'Model dark',         [good {'Model', 'dark'}],             3, model_rule
    'Model dark, threshold', [good {5, 'Model', 'dark'}],       3, model_rule
    'Model 0, numthreads', [good {5, 2, 'Model', 0}],           3, model_rule
    'Margin, no value, read as threshold', [good {'Margin'}],   3, [value_rule('threshold', '> 0') usage_long]
    'Margins',            [good {'Margins', 2}],                3, model_rule
    '4 outputs',          good,                                 4, ['Too many output arguments!' lf usage]
    'frame logical',      subst(good, 1, frame > 1),            3, [frame_rule usage]
    'frame complex',      subst(good, 1, complex(frame)),       3, [frame_rule usage]
    'frame sparse',       subst(good, 1, sparse(frame)),        3, [frame_rule usage]
    'frame stack',        subst(good, 1, zeros(8, 8, 2)),       3, [frame_rule usage]
    'frame cell',         subst(good, 1, {frame}),              3, [frame_rule usage]
    'pix 0',              subst(good, 2, 0),                    3, [value_rule('pix', '> 0') usage]
    'pix 1x2',            subst(good, 2, [pix pix]),            3, [value_rule('pix', '> 0') usage]
    'lambda NaN',         subst(good, 3, NaN),                  3, [value_rule('lambda', '> 0') usage]
    'N negative',         subst(good, 4, -1),                   3, [value_rule('N', '>= 0') usage]
    'zrange reversed',    subst(good, 5, fliplr(zrange)),       3, [range_rule('zrange') usage]
    'rrange 2x1',         subst(good, 6, rrange'),              3, [range_rule('rrange') usage]
    'threshold 0',        [good {0}],                           3, [value_rule('threshold', '> 0') usage_long]
    'threshold Inf',      [good {Inf}],                         3, [value_rule('threshold', '> 0') usage_long]
    'numthreads int32',   [good {5 int32(2)}],                  3, [count_rule('numthreads') usage_long]
    'numthreads 2.5',     [good {5 2.5}],                       3, [count_rule('numthreads') usage_long]
    'numthreads NaN',     [good {5 NaN}],                       3, [count_rule('numthreads') usage_long]
    'Margin -1',          [good {'Margin', -1}],                3, margin_rule
    'Margin 0.5',         [good {5 2 'margin' 0.5}],            3, margin_rule
    'Margin 121',         [good {'MARGIN', 121}],               3, margin_rule
    'Margin text',        [good {'Margin', '30'}],              3, margin_rule
    'Margin 9th positional', [good {5 2 30}],                   3, model_rule
    'bad pix, bad range', subst(subst(good, 2, -pix), 5, 'a'),  3, [value_rule('pix', '> 0') usage]
  };
  for k = 1:size(cases, 1)
    [what, args, nout, expected] = cases{k, :};
    msg = call_message(args, nout);
    if ~strcmp(msg, ['zerpina_detect: ' expected])
      fprintf('FAIL: %s: message\n  got      "%s"\n  expected "zerpina_detect: %s"\n', what, ...
              strrep(msg, lf, '\n'), strrep(expected, lf, '\n'));
      failures = failures + 1;
    end
  end
  fprintf('detect_module %d wrong calls checked\n', size(cases, 1));

  % Each error carries the identifier of its input (or of the count that failed).
  ids = {
    {},                      1, 'zerpina:detect:inputCount'
    good,                    4, 'zerpina:detect:outputCount'
    subst(good, 1, {frame}), 3, 'zerpina:detect:frame'
    subst(good, 6, rrange'), 3, 'zerpina:detect:rrange'
    [good {5 -1}],           3, 'zerpina:detect:numthreads'
    [good {'Margin', Inf}],  3, 'zerpina:detect:Margin'
    [good {'Model', 'x'}],   3, 'zerpina:detect:Model'
    [good {'Marg', 2}],      3, 'zerpina:detect:Model'
  };
  for k = 1:size(ids, 1)
    [args, nout, expected] = ids{k, :};
    [msg, id] = call_message(args, nout); %#ok<ASGLU>
    if ~strcmp(id, expected)
      fprintf('FAIL: identifier "%s", expected "%s"\n', id, expected);
      failures = failures + 1;
    end
  end

  % The particles found where they are, the same on one thread as on six.
  [D, S, info] = zerpina_detect(good{:});
  [D1, S1, info1] = zerpina_detect(good{:}, 5, 1);
  if ~isequal(size(D), [K 6]) || ~isequal(size(S), [K 6]) || ~isequal(size(info), [K 4])
    fprintf('FAIL: outputs of %s, %s, %s\n', mat2str(size(D)), mat2str(size(S)), ...
            mat2str(size(info)));
    failures = failures + 1;
  else
    for t = 1:K
      [distance, k] = min(hypot(D(:, 1) - truth(t, 1), D(:, 2) - truth(t, 2)));
      miss = abs(D(k, 1:5) - truth(t, :)) ./ S(k, 1:5);
      fprintf(['detect_module particle %d: %.2f pixels off, %.2f uncertainties at most, ' ...
               'snr %.0f\n'], t, distance / pix, max(miss), info(k, 1));
      if distance > 0.5 * pix || ~all(miss <= 5) || info(k, 4) <= 0
        fprintf('FAIL: particle %d is not found where it is\n', t);
        failures = failures + 1;
      end
    end
    if ~issorted(flipud(info(:, 1)))
      fprintf('FAIL: the particles are not sorted by snr\n');
      failures = failures + 1;
    end
  end
  if ~isequal(D1, D) || ~isequal(S1, S) || ~isequal(info1, info)
    fprintf('FAIL: one thread gives other results than six\n');
    failures = failures + 1;
  end

  % Camera data: counts as uint16 or single are found as the same counts in double.
  counts = round(1000 * frame);
  [Dc, Sc, infoc] = zerpina_detect(counts, good{2:end});
  for cls = {'uint16', 'single'}
    [Dk, Sk, infok] = zerpina_detect(cast(counts, cls{1}), good{2:end});
    if size(Dc, 1) ~= K || ~isequal(Dk, Dc) || ~isequal(Sk, Sc) || ~isequal(infok, infoc)
      fprintf('FAIL: a %s frame is not detected as its values in double\n', cls{1});
      failures = failures + 1;
    end
  end

  % Missing pixels: a dead column and two saturated pixels leave every particle found.
  holed = frame;
  holed(:, 6) = NaN;
  holed(31, 61) = Inf;
  holed(101, 91) = -Inf;
  Dh = zerpina_detect(holed, pix, lambda, N, zrange, rrange);
  if size(Dh, 1) ~= K || ~all(isfinite(Dh(:)))
    fprintf('FAIL: with missing pixels %d particles are found: %s\n', size(Dh, 1), mat2str(Dh, 4));
    failures = failures + 1;
  end

  % Nothing to report: K = 0 and outputs of the right widths.
  empties = {zeros(0, 0), 5; zeros(0, 7), 5; NaN(sizeg), 5; frame, 1e9};
  for k = 1:size(empties, 1)
    [D, S, info] = zerpina_detect(empties{k, 1}, pix, lambda, N, zrange, rrange, empties{k, 2});
    if ~isequal(size(D), [0 6]) || ~isequal(size(S), [0 6]) || ~isequal(size(info), [0 4])
      fprintf('FAIL: nothing to report (case %d) gives %s, %s, %s\n', k, mat2str(size(D)), ...
              mat2str(size(S)), mat2str(size(info)));
      failures = failures + 1;
    end
  end
  failures = failures + margin_check(good, sizeg);
end

function failures = margin_check(good, sizeg)
% A particle centred 15 pixels beyond the last row: found with a margin of 30, not without, the
% same beside 'Model' and with the positional inputs before it or not.
  failures = 0;
  [pix, lambda, N] = good{2:4};
  x = (sizeg(1) / 2 + 15) * pix;
  frame = ones(sizeg) + zerpina(x, -40, 20000, 18, pix, lambda, sizeg, 0, N) + 0.003 * randn(sizeg);
  D0 = zerpina_detect(frame, good{2:end});
  D = zerpina_detect(frame, good{2:end}, 5, 2, 'Margin', 30);
  Dm = zerpina_detect(frame, good{2:end}, 'margin', 30, 'Model', 'interference');
  fprintf('detect_module beyond the edge: %d found without a margin, %d with 30\n', ...
          size(D0, 1), size(D, 1));
  if size(D0, 1) ~= 0 || size(D, 1) ~= 1 || abs(D(1, 1) - x) > 0.5 * pix || ~isequal(Dm, D)
    fprintf('FAIL: the particle beyond the edge: %s without a margin, %s with\n', ...
            mat2str(D0, 4), mat2str(D, 4));
    failures = 1;
  end
end

function args = subst(args, pos, value)
  args{pos} = value;
end

function [msg, id] = call_message(args, nout)
  msg = '';
  id = '';
  try
    out = cell(1, nout);
    [out{:}] = zerpina_detect(args{:}); %#ok<NASGU>
  catch err
    msg = err.message;
    id = err.identifier;
  end
end
