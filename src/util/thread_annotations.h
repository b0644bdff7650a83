// File: util/thread_annotations.h
//
// Lock annotations checked by clang's -Wthread-safety (scripts/thread-safety
// runs that pass over the tree); they expand to nothing on other compilers.
// The lock types that carry them are in util/mutex.h.
#pragma once

#if defined(__clang__)
#define KELTO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELTO_THREAD_ANNOTATION(x)
#endif

// On a field: read or written only with `x` held (reads may hold it shared).
#define GUARDED_BY(x) KELTO_THREAD_ANNOTATION(guarded_by(x))
// On a pointer field: what it points to is guarded by `x`.
#define PT_GUARDED_BY(x) KELTO_THREAD_ANNOTATION(pt_guarded_by(x))
// On a function: its caller holds these exclusively (or at least shared).
#define EXCLUSIVE_LOCKS_REQUIRED(...) KELTO_THREAD_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
#define SHARED_LOCKS_REQUIRED(...) KELTO_THREAD_ANNOTATION(shared_locks_required(__VA_ARGS__))
// On a function: its caller must not hold these (the function takes them).
#define LOCKS_EXCLUDED(...) KELTO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a lock type, and on the scoped holders of one.
#define CAPABILITY(x) KELTO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KELTO_THREAD_ANNOTATION(scoped_lockable)
// On the functions of a lock type: what each takes or lets go. Without
// arguments they name `this` (or, on a scoped holder, what it holds).
#define ACQUIRE(...) KELTO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KELTO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KELTO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KELTO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Takes the lock when the function returns `result` (true or false).
#define TRY_ACQUIRE(...) KELTO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// Turns the check off for one function: only where a lock's holding passes
// between functions in a way the analysis cannot follow, with a comment
// saying so.
#define NO_THREAD_SAFETY_ANALYSIS KELTO_THREAD_ANNOTATION(no_thread_safety_analysis)
