# Runs zerpina-render on small images, many threads and bad input; ctest gives RENDER, WORKDIR, MODE.
file(REMOVE_RECURSE ${WORKDIR})
file(MAKE_DIRECTORY ${WORKDIR})

function(run_render out_rc out_err)
  execute_process(COMMAND ${RENDER} ${ARGN} WORKING_DIRECTORY ${WORKDIR}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_rc} "${rc}" PARENT_SCOPE)
  set(${out_err} "${err}" PARENT_SCOPE)
  set(render_out "${out}" PARENT_SCOPE)
endfunction()

function(expect_content path want)
  file(READ ${path} got)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${path} holds '${got}', expected its old content '${want}'")
  endif()
endfunction()

function(expect_png path width_hex height_hex depth_hex)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "${path} was not written")
  endif()
  file(READ ${path} sig LIMIT 8 HEX)
  file(READ ${path} dims OFFSET 16 LIMIT 9 HEX)
  if(NOT sig STREQUAL "89504e470d0a1a0a")
    message(FATAL_ERROR "${path} has no PNG signature: ${sig}")
  endif()
  if(NOT dims STREQUAL "${width_hex}${height_hex}${depth_hex}")
    message(FATAL_ERROR "${path}: IHDR width/height/depth ${dims}, expected ${width_hex}${height_hex}${depth_hex}")
  endif()
endfunction()

if(MODE STREQUAL "good")
  # 6 rows x 10 columns: the PNG is 10 wide and 6 high; the particle at 0,0 sits on the pixel of
  # row 3, column 5, whose value is exactly 0, at raw index 5 * 6 + 3.
  run_render(rc err --size 6x10 --bits 16 -o small.png --raw small.raw -q)
  if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "small render failed (${rc}): ${err}")
  endif()
  expect_png(${WORKDIR}/small.png 0000000a 00000006 10)
  file(SIZE ${WORKDIR}/small.raw raw_size)
  if(NOT raw_size EQUAL 480)
    message(FATAL_ERROR "small.raw has ${raw_size} bytes, expected 480")
  endif()
  file(READ ${WORKDIR}/small.raw on_axis OFFSET 264 LIMIT 8 HEX)
  file(READ ${WORKDIR}/small.raw beside OFFSET 256 LIMIT 8 HEX)
  if(NOT on_axis STREQUAL "0000000000000000" OR beside STREQUAL "0000000000000000")
    message(FATAL_ERROR "raw layout: on-axis element ${on_axis}, its neighbour ${beside}")
  endif()
  # The defaults: hologram.png, 512 x 512, 8-bit; here pixel-integrated on one thread.
  run_render(rc err --N 1 --threads 1 --map minmax -q)
  if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "default render failed (${rc}): ${err}")
  endif()
  expect_png(${WORKDIR}/hologram.png 00000200 00000200 08)
  # Both value forms, a negative value as its own argument, and the later of --size and --rows.
  run_render(rc err --size=9 --rows=6 --cols 10 --x -0.5 --bits=16 -o forms.png -q)
  if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "render with both value forms failed (${rc}): ${err}")
  endif()
  expect_png(${WORKDIR}/forms.png 0000000a 00000006 10)
  # --repeat times further calls of a moved particle; the files are still the first call's image.
  run_render(rc err --size 6x10 --bits 16 -o repeat.png --raw repeat.raw --repeat 3)
  string(FIND "${render_out}" "median of 3 further calls" median_at)
  string(FIND "${render_out}" "first call (with table set-up and thread start)" first_at)
  if(NOT rc STREQUAL "0" OR median_at EQUAL -1 OR first_at EQUAL -1)
    message(FATAL_ERROR "--repeat 3 (${rc}) printed no first call and median: ${render_out}${err}")
  endif()
  foreach(ext png raw)
    file(SHA256 ${WORKDIR}/small.${ext} want)
    file(SHA256 ${WORKDIR}/repeat.${ext} got)
    if(NOT got STREQUAL want)
      message(FATAL_ERROR "repeat.${ext} differs from small.${ext}: --repeat changed the image")
    endif()
  endforeach()
  # Written through a symbolic link, the file it names is replaced and the link stays.
  file(WRITE ${WORKDIR}/real.png "old")
  file(CREATE_LINK real.png ${WORKDIR}/link.png SYMBOLIC)
  run_render(rc err --size 6x10 -o link.png -q)
  if(NOT rc STREQUAL "0" OR NOT IS_SYMLINK ${WORKDIR}/link.png)
    message(FATAL_ERROR "render through link.png (${rc}) did not keep the link: ${err}")
  endif()
  expect_png(${WORKDIR}/real.png 0000000a 00000006 08)
elseif(MODE STREQUAL "threads")
  # 200 threads of 8 MiB stacks do not fit in 1 GB of address space: the count must be capped at
  # the larger of the processor count and 6. Many processors need more room for the cap itself.
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  set(limit_kb 1000000)
  if(cores GREATER 64)
    math(EXPR limit_kb "${cores} * 16000")
  endif()
  execute_process(COMMAND sh -c "ulimit -s 8192; ulimit -v ${limit_kb}; exec \"$0\" \"$@\""
                          ${RENDER} --threads 200 -o threads.png
                  WORKING_DIRECTORY ${WORKDIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  string(FIND "${out}" "200 asked" noted)
  if(NOT rc STREQUAL "0" OR noted EQUAL -1)
    message(FATAL_ERROR "--threads 200 under ulimit -v ${limit_kb}: exit '${rc}' (the cap not "
                        "noted?): ${out}${err}")
  endif()
  expect_png(${WORKDIR}/threads.png 00000200 00000200 08)
elseif(MODE STREQUAL "bad")
  # Each case: arguments separated by |, the expected exit status, and after ~ a text that the
  # message must contain: the option and the value it rejects.
  set(cases
    "--bogus=2~--bogus" "--r=2~--r" "--r|abc=2~--r: 'abc'" "--r|1e999=2~--r: '1e999'"
    "--r|0=2~--r: 0 " "--z|-50=2~--z: -50 " "--z|nan=2~--z: 'nan'" "--x|1x=2~--x: '1x'"
    "--N|-1=2~--N: -1 " "--rows|0=2~--rows: 0 " "--cols|-5=2~--cols: -5 "
    "--size|70000=2~--size: 70000 " "--size|4x=2~--size: '4x'" "--size|x4=2~--size: 'x4'"
    "--size|4x0=2~--size: '4x0'" "--rows|65535|--cols|65535=2~65535 x 65535"
    "--rows|2.5=2~--rows: '2.5'" "--rows|010x=2~--rows: '010x'" "--bits|12=2~--bits: 12"
    "--map|log=2~--map: log" "--threads|0=2~--threads: 0 " "stray=2~stray"
    "--output==2~--output" "--output=|-q=2~--output" "--raw|a.png|-o|a.png=2~'a.png'"
    "--z|0x10=2~--z: '0x10'" "--x|0x1p4=2~--x: '0x1p4'" "--r|inf=2~--r: 'inf'"
    "--x|1e=2~--x: '1e'" "--repeat|-1=2~--repeat: -1 " "--repeat|2.0=2~--repeat: '2.0'"
    "-o|old.png|--raw|./old.png=2~same file" "-o|sym.png|--raw|old.png=2~same file"
    "-o|hard.png|--raw|old.png=2~same file" "-o|dangling.png|--raw|./sub/../fresh.png=2~same file"
    "-o|${WORKDIR}/no/such/dir/x.png=1~no/such/dir/x.png"
    "--raw|${WORKDIR}/no/such/dir/x.raw|-o|${WORKDIR}/kept.png=1~no/such/dir/x.raw")
  # One file under two names: as written, through a symbolic link, a hard link, and a link to a
  # file not there yet.
  file(WRITE ${WORKDIR}/old.png "old png")
  file(CREATE_LINK old.png ${WORKDIR}/sym.png SYMBOLIC)
  file(CREATE_LINK ${WORKDIR}/old.png ${WORKDIR}/hard.png)
  file(CREATE_LINK fresh.png ${WORKDIR}/dangling.png SYMBOLIC)
  file(MAKE_DIRECTORY ${WORKDIR}/sub)
  file(WRITE ${WORKDIR}/keep.raw "old raw")
  set(had_dev_full FALSE)
  if(EXISTS /dev/full)
    set(had_dev_full TRUE)
    # A device that fails is written after the staged file: keep.raw keeps its old content.
    list(APPEND cases "--size|64|-o|/dev/full=1~/dev/full"
         "--size|64|-o|/dev/full|--raw|keep.raw=1~/dev/full"
         "--size|64|-o|old.png|--raw|/dev/full=1~/dev/full")
  endif()
  foreach(c IN LISTS cases)
    string(FIND "${c}" "~" tilde REVERSE)
    string(SUBSTRING "${c}" 0 ${tilde} c_run)
    math(EXPR fpos "${tilde} + 1")
    string(SUBSTRING "${c}" ${fpos} -1 fragment)
    string(FIND "${c_run}" "=" eq REVERSE)
    string(SUBSTRING "${c_run}" 0 ${eq} args)
    math(EXPR vpos "${eq} + 1")
    string(SUBSTRING "${c_run}" ${vpos} -1 want)
    string(REPLACE "|" ";" args "${args}")
    run_render(rc err ${args})
    string(FIND "${err}" "${fragment}" named)
    if(NOT rc STREQUAL want OR named EQUAL -1)
      message(FATAL_ERROR "zerpina-render ${args}: exit '${rc}', expected ${want} and a message "
                          "with '${fragment}'; stderr: ${err}")
    endif()
  endforeach()
  # A failed run leaves no half-written file of its own behind and existing files as they were.
  file(GLOB temps ${WORKDIR}/.zerpina-render-* ${WORKDIR}/sub/.zerpina-render-*)
  if(EXISTS ${WORKDIR}/kept.png OR EXISTS ${WORKDIR}/fresh.png OR temps
     OR (had_dev_full AND NOT EXISTS /dev/full))
    message(FATAL_ERROR "kept.png, fresh.png or a temporary file (${temps}) left behind or "
                        "/dev/full removed")
  endif()
  expect_content(${WORKDIR}/old.png "old png")
  expect_content(${WORKDIR}/keep.raw "old raw")
else()
  message(FATAL_ERROR "MODE must be good, threads or bad")
endif()
