// The communication library's replay entry.
#include "QELSysCommunication.h"

#include "QELMainThreadLibrary.h"

namespace {

QELBackBoneReceiver gReceiver = nullptr;
void* gContext = nullptr;

}  // namespace

void QELSysCommunicationSetReceiver(QELBackBoneReceiver receiver, void* context) {
  gReceiver = receiver;
  gContext = context;
}

HRESULT EventFromBBRecord() {
  using ReadMessage = HRESULT (*)(char**, char**, int*, int*);
  static const auto read = QELMainThreadLibraryFunction<ReadMessage>("ReadMessageData");
  if (!read) return E_FAIL;
  char name[200] = {};  // a journal line cannot carry a longer name
  char* namePointer = name;
  char* data = nullptr;
  int size = 0;
  int sync = 0;
  const HRESULT result = read(&namePointer, &data, &size, &sync);
  // The reader hands its buffer over on failure as well as on success; an
  // inactive journal gives none.
  const bool delivered = result >= 0 && data;
  if (delivered && gReceiver) gReceiver(name, data, size, sync, gContext);
  delete[] data;
  return delivered ? S_OK : E_FAIL;
}
