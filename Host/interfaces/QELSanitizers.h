/// @file
/// Which sanitizer a build runs under, for code and tests that must do
/// otherwise there (GCC says so with __SANITIZE_*__, clang with
/// __has_feature).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QEL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL_UNDER_ASAN 1
#endif
#endif
#ifndef QEL_UNDER_ASAN
/// 1 in a build under AddressSanitizer, else 0.
#define QEL_UNDER_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define QEL_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QEL_UNDER_TSAN 1
#endif
#endif
#ifndef QEL_UNDER_TSAN
/// 1 in a build under ThreadSanitizer, else 0.
#define QEL_UNDER_TSAN 0
#endif
