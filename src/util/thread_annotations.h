// File: util/thread_annotations.h
//
// Lock annotations checked by clang's -Wthread-safety; they expand to nothing
// on other compilers.
#pragma once

#if defined(__clang__)
#define KELTO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELTO_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) KELTO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KELTO_THREAD_ANNOTATION(pt_guarded_by(x))
#define EXCLUSIVE_LOCKS_REQUIRED(...) KELTO_THREAD_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) KELTO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define CAPABILITY(x) KELTO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KELTO_THREAD_ANNOTATION(scoped_lockable)
#define ACQUIRE(...) KELTO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KELTO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
