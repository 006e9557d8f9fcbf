#!/usr/bin/env bash
# A stamped custom command (quorvex_add_stamped_command, as the page build uses) runs again on the
# next build when its input was edited while it ran, after it had read it.
#   stamped_command_test.sh SOURCE_ROOT
# A throwaway project copies input.txt to out.txt; the copy waits, after reading, until the test
# has edited the input, and writes its output after the edit, as the page build writes its files
# at its end; the build after must copy the new text.
set -euo pipefail
root=${1:?usage: stamped_command_test.sh SOURCE_ROOT}
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvex-stamp.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
cat >"$work/src/copy.cmake" <<'CMAKE'
file(READ "${IN}" text)
file(WRITE "${MARK}.read" "")
# Waits for the test's edit; the deadline only catches a test that never gives it.
string(TIMESTAMP start "%s")
while(NOT EXISTS "${MARK}.go")
  string(TIMESTAMP now "%s")
  math(EXPR waited "${now} - ${start}")
  if(waited GREATER 300)
    message(FATAL_ERROR "no edit came")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 0.05)
endwhile()
file(WRITE "${OUT}" "${text}")
CMAKE
cat >"$work/src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(stamp_toy NONE)
include("$root/cmake/Quorvex.cmake")
quorvex_add_stamped_command(\${CMAKE_BINARY_DIR}/out.stamp
  COMMAND \${CMAKE_COMMAND} -DIN=\${CMAKE_SOURCE_DIR}/input.txt -DOUT=\${CMAKE_BINARY_DIR}/out.txt
          -DMARK=$work/mark -P \${CMAKE_SOURCE_DIR}/copy.cmake
  DEPENDS \${CMAKE_SOURCE_DIR}/input.txt)
add_custom_target(copy ALL DEPENDS \${CMAKE_BINARY_DIR}/out.stamp)
CMAKE
printf first >"$work/src/input.txt"
cmake -S "$work/src" -B "$work/build" -G Ninja >/dev/null

cmake --build "$work/build" >"$work/build1.log" 2>&1 &
build=$!
for _ in $(seq 3000); do
  [[ -e $work/mark.read ]] && break
  kill -0 "$build" 2>/dev/null || break
  sleep 0.1
done
[[ -e $work/mark.read ]] || { cat "$work/build1.log"; echo "the copy never read its input" >&2; exit 1; }
printf second >"$work/src/input.txt"
touch "$work/mark.go"
wait "$build" || { cat "$work/build1.log"; exit 1; }
[[ $(cat "$work/build/out.txt") == first ]] || { echo "the first build did not copy the first text" >&2; exit 1; }

cmake --build "$work/build" >"$work/build2.log" 2>&1 || { cat "$work/build2.log"; exit 1; }
got=$(cat "$work/build/out.txt")
if [[ $got != second ]]; then
  cat "$work/build2.log"
  echo "the input edited during the build was not built again: out.txt holds '$got'" >&2
  exit 1
fi
echo "passed: the edit made during the build was built by the next one"

# A declared byproduct is refused: Ninja would date the command by it, written at the end, and
# keep an edit made meanwhile unbuilt.
mkdir "$work/byproduct"
cat >"$work/byproduct/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(stamp_byproduct NONE)
include("$root/cmake/Quorvex.cmake")
quorvex_add_stamped_command(\${CMAKE_BINARY_DIR}/out.stamp
  COMMAND \${CMAKE_COMMAND} -E copy \${CMAKE_SOURCE_DIR}/CMakeLists.txt \${CMAKE_BINARY_DIR}/out.txt
  BYPRODUCTS \${CMAKE_BINARY_DIR}/out.txt
  DEPENDS \${CMAKE_SOURCE_DIR}/CMakeLists.txt)
CMAKE
if cmake -S "$work/byproduct" -B "$work/byproduct-build" -G Ninja >"$work/byproduct.log" 2>&1; then
  echo "a stamped command with a byproduct was accepted" >&2
  exit 1
fi
grep -q "STAMP is its only output" "$work/byproduct.log" || { cat "$work/byproduct.log"; exit 1; }
echo "passed: a byproduct is refused"
