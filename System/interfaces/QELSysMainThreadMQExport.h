/// @file
/// Export macro of the main-thread message queue library.
#pragma once

/// Marks what the library exports; everything else in it is hidden.
#define QEL_SYS_API __attribute__((visibility("default")))
