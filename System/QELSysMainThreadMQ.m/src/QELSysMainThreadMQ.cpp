// The library's marker and version.
#include "QELSysMainThreadMQ.h"

int TORVANE_INTERNAL_QELSysMainThreadMQ() {
  return 1;
}

const char* QELSysMainThreadMQVersion() {
  return QEL_SYS_MAIN_THREAD_MQ_VERSION_STRING;
}
