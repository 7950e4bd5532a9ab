function failures = test_errors()
% Every wrong call reaches the Octave caller as an error carrying the module's own message.
  failures = 0;
  lf = char(10);
  usage = 'Usage: greal=quastor(x,y,z,r,pix,lambda,sizeg,flag,N)';
  usage_long = 'Usage: greal=quastor(x,y,z,r,pix,lambda,sizeg,flag,N[,numthreads=6])';
  bad = @(name) ['Error: argument ' name ' is not correct' lf usage];
  m_in = usage;
  m_out = ['Too many output arguments!' lf usage];
  m_sizeg = ['Error: argument sizeg is not correct, it should be a 1x2 matrix' lf usage];
  m_threads = ['Error: argument numthreads is not correct' lf usage_long];

  good = {0, 0, 50e-3, 25e-6, 5.5e-6, 532e-9, [64 48], 0, 0};
  reference = zerpina(good{:});
  with = @(pos, value) subst(good, pos, value);

  % description, inputs, outputs requested, message
  cases = {
    'no inputs',                    {},                      1, m_in
    '8 inputs',                     good(1:8),               1, m_in
    '8 inputs, 2 outputs',          good(1:8),               2, m_in
    '11 inputs',                    [good {6 6}],            1, m_in
    '11 inputs, 2 outputs',         [good {6 6}],            2, m_in
    '9 inputs, 2 outputs',          good,                    2, m_out
    '10 inputs, 2 outputs',         [good {6}],              2, m_out
    'x single',                     with(1, single(0)),      1, bad('x')
    'x int32',                      with(1, int32(0)),       1, bad('x')
    'x logical',                    with(1, false),          1, bad('x')
    'x char',                       with(1, 'a'),            1, bad('x')
    'x complex',                    with(1, 1 + 2i),         1, bad('x')
    'x complex, zero imaginary',    with(1, complex(1, 0)),  1, bad('x')
    'x cell',                       with(1, {0}),            1, bad('x')
    'x struct',                     with(1, struct('a', 0)), 1, bad('x')
    'y complex',                    with(2, 1i),             1, bad('y')
    'y single',                     with(2, single(0)),      1, bad('y')
    'z 1x2',                        with(3, [1 2]),          1, bad('z')
    'z 2x1',                        with(3, [1; 2]),         1, bad('z')
    'z empty',                      with(3, []),             1, bad('z')
    'z 1x1x2',                      with(3, ones(1, 1, 2)),  1, bad('z')
    'r int32',                      with(4, int32(1)),       1, bad('r')
    'pix logical',                  with(5, true),           1, bad('pixelsize')
    'lambda char',                  with(6, 'l'),            1, bad('lambda')
    'sizeg 2x1',                    with(7, [64; 48]),       1, m_sizeg
    'sizeg 1x3',                    with(7, [64 48 1]),      1, m_sizeg
    'sizeg scalar',                 with(7, 64),             1, m_sizeg
    'sizeg single',                 with(7, single([64 48])), 1, m_sizeg
    'sizeg int32',                  with(7, int32([64 48])), 1, m_sizeg
    'sizeg complex',                with(7, [64 48] * 1i),   1, m_sizeg
    'flag 1x2',                     with(8, [0 0]),          1, bad('flag')
    'flag logical',                 with(8, true),           1, bad('flag')
    'N 1x2',                        with(9, [0 0]),          1, bad('N')
    'N char',                       with(9, '0'),            1, bad('N')
    'numthreads 1x2',               [good {[6 6]}],          1, m_threads
    'numthreads int32',             [good {int32(6)}],       1, m_threads
    'numthreads complex',           [good {6i}],             1, m_threads
    'numthreads empty',             [good {[]}],             1, m_threads
    'complex x and 2x1 sizeg',      subst(with(1, 1i), 7, [64; 48]), 1, bad('x')
    'int32 r and 1x3 sizeg',        subst(with(4, int32(1)), 7, [1 2 3]), 1, bad('r')
    % [0 48] stores one value: sizeg(2) would be read past it.
    'sizeg sparse [0 48]',          with(7, sparse([0 48])), 1, m_sizeg
    'sizeg sparse [0 0]',           with(7, sparse([0 0])),  1, m_sizeg
    'x sparse logical',             with(1, sparse(true)),   1, bad('x')
    'y sparse complex',             with(2, sparse(1i)),     1, bad('y')
    'numthreads sparse',            [good {sparse(6)}],      1, m_threads
  };
  % A sparse double in every position, with the values of a good call: that input's message.
  messages = {bad('x'), bad('y'), bad('z'), bad('r'), bad('pixelsize'), bad('lambda'), m_sizeg, ...
              bad('flag'), bad('N')};
  for pos = 1:9
    cases(end + 1, :) = {sprintf('sparse input %d', pos), with(pos, sparse(good{pos})), 1, ...
                         messages{pos}};
  end
  prefix = 'zerpina: ';
  for k = 1:size(cases, 1)
    [what, args, nout, expected] = cases{k, :};
    [raised, msg] = call_fails(args, nout);
    if ~raised
      fprintf('FAIL: %s: no error\n', what);
      failures = failures + 1;
    elseif ~strncmp(msg, prefix, numel(prefix)) || ~strcmp(msg(numel(prefix) + 1:end), expected)
      fprintf('FAIL: %s: message\n  got      "%s"\n  expected "%s%s"\n', what, ...
              escape(msg), prefix, escape(expected));
      failures = failures + 1;
    end
  end
  fprintf('errors    %d wrong calls checked\n', size(cases, 1));

  % Negative sizes pass the tests; Octave itself refuses to create such a matrix.
  for sizeg = {[-2 3], [3 -2], [-2 -3]}
    if ~call_fails(with(7, sizeg{1}), 1)
      fprintf('FAIL: sizeg %s: Octave created the matrix\n', mat2str(sizeg{1}));
      failures = failures + 1;
    end
  end

  % Nothing that a failed call did shows in the next one.
  if ~isequal(zerpina(good{:}), reference)
    fprintf('FAIL: a valid call after the failed ones gives another image\n');
    failures = failures + 1;
  end
end

function args = subst(args, pos, value)
  args{pos} = value;
end

function [raised, msg] = call_fails(args, nout)
  raised = true;
  msg = '';
  try
    if nout == 2
      [a, b] = zerpina(args{:}); %#ok<ASGLU>
    else
      a = zerpina(args{:}); %#ok<NASGU>
    end
    raised = false;
  catch err
    msg = err.message;
  end
end

function s = escape(s)
  s = strrep(s, char(10), '\n');
end
