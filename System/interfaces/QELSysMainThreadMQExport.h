// Export macro of the main-thread message queue library; everything else in
// it is hidden.
#pragma once

#define QEL_SYS_API __attribute__((visibility("default")))
