function failures = test_help_files()
% The help files beside the modules: in Octave the module wins over its help file; a MATLAB
% folder added in Octave, where only the help files can run, names the Octave folder to add.
  failures = 0;
  root = fileparts(getenv('ZERPINA_EXAMPLES'));
  prefix = tempname();
  matlab_folder = fullfile(prefix, 'matlab', 'zerpina');
  mkdir(matlab_folder);
  names = {'zerpina', 'zerpina_jacobian', 'zerpina_fit', 'zerpina_estimate', 'zerpina_detect'};
  for k = 1:numel(names)
    name = names{k};
    if exist(name) ~= 3  % 3: a compiled function, found before its help file
      fprintf('FAIL: %s is not the compiled module here (exist gives %d)\n', name, exist(name));
      failures = failures + 1;
    end
    copyfile(fullfile(root, 'mex', [name '.m']), matlab_folder);
    fclose(fopen(fullfile(matlab_folder, [name '.mexa64']), 'w'));
  end
  % As a user who added the MATLAB folder: it comes first on the path, after the current folder,
  % here the build's, which is left for the check.
  addpath(matlab_folder);
  start = cd(prefix);
  for k = 1:numel(names)
    name = names{k};
    clear(name);
    message = '';
    try
      out = feval(name, 1, 2);
    catch err
      message = err.message;
    end
    expected = ['in Octave add ' fullfile(prefix, 'octave', 'zerpina') ' to the path instead'];
    if isempty(strfind(message, expected))
      fprintf('FAIL: %s from the MATLAB folder says "%s"\n', name, message);
      failures = failures + 1;
    end
  end
  cd(start);
  rmpath(matlab_folder);
  confirm_recursive_rmdir(false, 'local');
  rmdir(prefix, 's');
  fprintf('help_files: %d help files checked\n', numel(names));
end
