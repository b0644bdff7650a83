// Result checks of the benchmarks. A benchmark whose work came out wrong has
// measured nothing, so every benchmark checks what it computed (against a
// direct SQL sum, the stand-in's own record or the answers it expected),
// prints each check that fails, and exits non-zero at the end.
#pragma once

#include <cstdio>
#include <string>

namespace kelto::bench {

inline int& FailedChecks() {
  static int failed = 0;
  return failed;
}

// Counts and prints `what` when `ok` is false; returns `ok`.
inline bool Check(bool ok, const std::string& what) {
  if (!ok) {
    ++FailedChecks();
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
  }
  return ok;
}

// `got` == `want`, printed both ways when not.
template <typename T>
bool CheckEqual(const T& got, const T& want, const std::string& what) {
  if (got == want) return true;
  return Check(false, what + ": got " + std::to_string(got) + ", want " + std::to_string(want));
}

// A wrong result inside a Google Benchmark run: counted, printed, and the
// benchmark stopped with `why`.
template <typename BenchmarkState>
void Wrong(BenchmarkState& state, const std::string& why) {
  Check(false, why);
  state.SkipWithError(why.c_str());
}

// The process's exit status: 0 when every check held, 1 after a line saying
// how many did not.
inline int CheckedExit() {
  if (FailedChecks() == 0) return 0;
  std::fprintf(stderr, "%d result check(s) failed: the figures above are not valid\n", FailedChecks());
  return 1;
}

}  // namespace kelto::bench
