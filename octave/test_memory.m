function failures = test_memory()
% 1000 calls, some of them failing, do not make the Octave process grow.
  failures = 0;
  p = {4e-6, -9e-6, 50e-3, 25e-6, 5.5e-6, 532e-9, [256 256], 0};
  % Warm-up: the module, the runtime's threads and the allocator's pools settle first.
  for k = 1:50
    g = zerpina(p{:}, mod(k, 2)); %#ok<NASGU>
  end
  before = vmrss_kb();
  for k = 1:1000
    if mod(k, 10) == 0
      try
        g = zerpina(p{1:6}, [256; 256], 0, 0); %#ok<NASGU>
      catch
      end
    else
      % Alternate the modes, so that the sinc table is built and freed as well.
      g = zerpina(p{:}, mod(k, 2)); %#ok<NASGU>
    end
  end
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
