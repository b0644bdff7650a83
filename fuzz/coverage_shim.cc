// Coverage feedback for code that g++ instruments with
// -fsanitize-coverage=trace-pc.
//
// g++ calls __sanitizer_cov_trace_pc() at the start of every basic block,
// but the libFuzzer runtime shipped with Debian's clang no longer takes that
// call as coverage. The fuzz targets link with
// -Wl,--wrap=__sanitizer_cov_trace_pc, so the calls land here instead: each
// caller address is hashed into one of kSlots 8-bit counters, and the counter
// array and a matching PC table are registered with the runtime the way
// clang's inline-8bit-counters instrumentation registers its own. Two blocks
// that share a slot count as one; with kSlots well above the blocks a target
// reaches, that is rare.
//
// The trace-cmp hooks g++ emits (integer compares and switches) are the
// runtime's own; only the floating-point compares, which it does not know,
// are stubbed out here.
//
// Not instrumented itself; the counters are updated without locking, as the
// runtime's own are, so server threads racing on one counter can lose a
// count but never a first hit worth noting.
#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
void __sanitizer_cov_pcs_init(const uintptr_t* pcs_begin, const uintptr_t* pcs_end);
}

namespace {

constexpr int kSlotBits = 18;
constexpr size_t kSlots = size_t{1} << kSlotBits;

alignas(64) uint8_t g_counters[kSlots];
// Pairs of (PC, flags) as the runtime expects, one per counter. A slot's PC
// is a block address that hit it (noted when its counter leaves zero), which
// is what -print_pcs shows; before the first hit it is a distinct
// placeholder.
alignas(64) uintptr_t g_pcs[2 * kSlots];

__attribute__((constructor)) void RegisterCounters() {
  for (size_t i = 0; i < kSlots; ++i) g_pcs[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(g_counters, g_counters + kSlots);
  __sanitizer_cov_pcs_init(g_pcs, g_pcs + 2 * kSlots);
}

}  // namespace

extern "C" {

__attribute__((no_sanitize("address", "undefined"))) void __wrap___sanitizer_cov_trace_pc() {
  const uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const size_t slot = static_cast<size_t>((pc * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
  if (g_counters[slot]++ == 0) g_pcs[2 * slot] = pc;
}

void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
