/// @file
/// Clang thread-safety annotations; empty under other compilers.
#pragma once

/// One clang thread-safety attribute; nothing under other compilers.
#if defined(__clang__)
#define QEL_TSA(x) __attribute__((x))
#else
#define QEL_TSA(x)
#endif

/// A class whose objects are locks.
#define QEL_CAPABILITY(name) QEL_TSA(capability(name))
/// A class whose objects hold a lock for their scope.
#define QEL_SCOPED_CAPABILITY QEL_TSA(scoped_lockable)
/// Data read and written only with lock `m` held.
#define QEL_GUARDED_BY(m) QEL_TSA(guarded_by(m))
/// Data pointed to, read and written only with lock `m` held.
#define QEL_PT_GUARDED_BY(m) QEL_TSA(pt_guarded_by(m))
/// A function that takes the locks named.
#define QEL_ACQUIRE(...) QEL_TSA(acquire_capability(__VA_ARGS__))
/// A function that takes the locks named, shared.
#define QEL_ACQUIRE_SHARED(...) QEL_TSA(acquire_shared_capability(__VA_ARGS__))
/// A function that lets the locks named go.
#define QEL_RELEASE(...) QEL_TSA(release_capability(__VA_ARGS__))
/// A function that lets the locks named go, held shared.
#define QEL_RELEASE_SHARED(...) QEL_TSA(release_shared_capability(__VA_ARGS__))
/// A function called with the locks named held.
#define QEL_REQUIRES(...) QEL_TSA(requires_capability(__VA_ARGS__))
/// A function called without the locks named.
#define QEL_EXCLUDES(...) QEL_TSA(locks_excluded(__VA_ARGS__))
/// A function that returns only when the calling thread holds `x` (a check).
#define QEL_ASSERT_CAPABILITY(x) QEL_TSA(assert_capability(x))
/// A function that the analysis does not check.
#define QEL_NO_THREAD_SAFETY_ANALYSIS QEL_TSA(no_thread_safety_analysis)
