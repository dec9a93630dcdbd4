// Clang thread-safety annotations; empty under other compilers.
#pragma once

#if defined(__clang__)
// Clang checks these attributes at compile time, under its thread-safety warnings; they take no
// lock and change no generated code.
#define QEL_TSA(x) __attribute__((x))
#else
#define QEL_TSA(x)
#endif

#define QEL_CAPABILITY(name) QEL_TSA(capability(name))
#define QEL_SCOPED_CAPABILITY QEL_TSA(scoped_lockable)
#define QEL_GUARDED_BY(m) QEL_TSA(guarded_by(m))
#define QEL_PT_GUARDED_BY(m) QEL_TSA(pt_guarded_by(m))
#define QEL_ACQUIRE(...) QEL_TSA(acquire_capability(__VA_ARGS__))
#define QEL_ACQUIRE_SHARED(...) QEL_TSA(acquire_shared_capability(__VA_ARGS__))
#define QEL_RELEASE(...) QEL_TSA(release_capability(__VA_ARGS__))
#define QEL_RELEASE_SHARED(...) QEL_TSA(release_shared_capability(__VA_ARGS__))
#define QEL_REQUIRES(...) QEL_TSA(requires_capability(__VA_ARGS__))
// The caller must not already hold the lock, which suits functions that take a non-recursive one
// such as QELMutex themselves.
#define QEL_EXCLUDES(...) QEL_TSA(locks_excluded(__VA_ARGS__))
#define QEL_NO_THREAD_SAFETY_ANALYSIS QEL_TSA(no_thread_safety_analysis)
