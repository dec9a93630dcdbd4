// The library's marker.
#include "QELSysMainThreadMQ.h"

int TORVANE_INTERNAL_QELSysMainThreadMQ() {
  return 1;
}
