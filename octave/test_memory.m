function failures = test_memory()
% 1000 calls, some of them failing, do not make the Octave process grow.
  failures = 0;
  p = {4e-6, -9e-6, 50e-3, 25e-6, 5.5e-6, 532e-9, [256 256], 0};
  % Warm-up with the same mix: the module, the runtime's threads, the allocator's pools and
  % Octave's error machinery settle first.
  mixed_calls(p, 200);
  before = vmrss_kb();
  mixed_calls(p, 1000);
  after = vmrss_kb();
  % One call's tables are 1.6 MB and its image 0.5 MB; a leak of either shows at once.
  margin = 4096;
  fprintf('memory    VmRSS %d kB before, %d kB after 1000 calls: %+d kB (margin %d kB)\n', ...
          before, after, after - before, margin);
  if after - before > margin
    fprintf('FAIL: the process grew by %d kB\n', after - before);
    failures = 1;
  end
end

function kb = vmrss_kb()
  status = fileread('/proc/self/status');
  tok = regexp(status, 'VmRSS:\s*(\d+)\s*kB', 'tokens', 'once');
  kb = str2double(tok{1});
end

% Every tenth call fails its tests (a column sizeg); the others alternate the modes, so that the
% sinc table is built and freed as well.
function mixed_calls(p, n)
  for k = 1:n
    if mod(k, 10) == 0
      try
        g = zerpina(p{1:6}, [256; 256], 0, 0); %#ok<NASGU>
      catch
      end
    else
      g = zerpina(p{:}, mod(k, 2)); %#ok<NASGU>
    end
  end
end
