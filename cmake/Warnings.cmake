# Warnings for our own targets only; third-party headers come in as SYSTEM.
function(corvellian_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(CORVELLIAN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
