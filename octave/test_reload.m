function failures = test_reload()
% Unloading the module with clear and loading it again, 20 times each way, changes nothing.
  failures = 0;
  module = which('zerpina');
  p = {4e-6, -9e-6, 50e-3, 25e-6, 5.5e-6, 532e-9, [128 96], 0, 1};
  reference = zerpina(p{:});
  if ~is_mapped(module)
    fprintf('FAIL: %s is not mapped after a call\n', module);
    failures = failures + 1;
  end
  for how = {'clear zerpina', 'clear all'}
    for k = 1:20
      % clear all runs in the base workspace so that this function keeps its variables.
      evalin('base', how{1});
      if is_mapped(module)
        fprintf('FAIL: %s, round %d: the module is still mapped\n', how{1}, k);
        failures = failures + 1;
      end
      if ~isequal(zerpina(p{:}), reference)
        fprintf('FAIL: %s, round %d: the call after it gives another image\n', how{1}, k);
        failures = failures + 1;
      end
      % Also the other mode and a failing call on a fresh load.
      zerpina(p{1:8}, 0, 8);
      try
        zerpina(p{1:8});
        fprintf('FAIL: %s, round %d: 8 inputs raised no error\n', how{1}, k);
        failures = failures + 1;
      catch
      end
    end
    fprintf('reload    20 x %s, then a call: same image\n', how{1});
  end
end

function mapped = is_mapped(module)
  mapped = ~isempty(strfind(fileread('/proc/self/maps'), module));
end
