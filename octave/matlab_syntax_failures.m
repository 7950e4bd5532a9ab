function failures = matlab_syntax_failures(file)
% The Octave-only syntax that MATLAB rejects, found in an example file: one failure for each kind.
  failures = 0;
  text = fileread(file);
  [~, name, ext] = fileparts(file);
  octave_only = {'#', '!=', '++', '--', '+=', '-=', '"', 'endif', 'endfor', 'endwhile', ...
                 'endfunction', 'end_try_catch', 'unwind_protect', 'printf('};
  for k = 1:numel(octave_only)
    tok = octave_only{k};
    at = strfind(text, tok);
    if strcmp(tok, 'printf(')
      % Only the bare call: fprintf( and sprintf( are MATLAB's too.
      before = text(max(at - 1, 1));
      at = at(at == 1 | ~(isletter(before) | (before >= '0' & before <= '9') | before == '_'));
    end
    if ~isempty(at)
      fprintf('FAIL: %s%s uses Octave-only "%s"\n', name, ext, tok);
      failures = failures + 1;
    end
  end
end
