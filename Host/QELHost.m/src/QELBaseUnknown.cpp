// The object model's root class and the meta-class registry.
#include "QELBaseUnknown.h"

#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "QELThreads.h"
#include "QELUtilities.h"

namespace {

// The registry of meta-classes, by interned class name.
struct MetaRegistry {
  QELMutex mutex;
  std::unordered_map<const char*, QELMetaClass*> byName QEL_GUARDED_BY(mutex);
  int serial QEL_GUARDED_BY(mutex) = 0;
};

MetaRegistry& Registry() {
  static auto* registry = new MetaRegistry;  // lives until the process ends
  return *registry;
}

}  // namespace

int QELMetaClass::IsAKindOf(const char* name) const {
  if (!name) return 0;
  // Class names are interned, so a caller that passes a class's ClassName()
  // mostly gives the very pointer held here.
  for (const QELMetaClass* m = this; m; m = m->_parent)
    if (m->_className == name || std::strcmp(m->_className, name) == 0) return 1;
  return 0;
}

QELMetaClass* fct_RetrieveMetaObject(const char* className, int kind, QELMetaClass* parent,
                                     const char* /*unused*/, const char* frameworkName,
                                     std::size_t instanceSize) {
  const char* name = AddStringInDico(className);
  if (!name) return nullptr;
  MetaRegistry& registry = Registry();
  QELMutexLock lock(registry.mutex);
  auto it = registry.byName.find(name);
  if (it != registry.byName.end()) return it->second;
  auto* meta = new QELMetaClass;
  meta->_className = name;
  meta->_parent = parent;
  meta->_kind = kind;
  meta->_instanceSize = instanceSize;
  meta->_frameworkName = AddStringInDico(frameworkName ? frameworkName : "");
  meta->_serial = ++registry.serial;
  // The identifier is derived from the name, so that it is the same in every run.
  int length = -1;
  const std::uint32_t key = ComputeStringKey(name, length);
  meta->_classId.Data1 = key;
  meta->_classId.Data2 = static_cast<std::uint16_t>(length);
  meta->_classId.Data3 = static_cast<std::uint16_t>(kind);
  for (int i = 0; i < 8; ++i)
    meta->_classId.Data4[i] = static_cast<std::uint8_t>(key >> (i % 4 * 8) ^ (i * 37));
  registry.byName.emplace(name, meta);
  return meta;
}

QELBaseUnknown::~QELBaseUnknown() = default;

QELMetaClass* QELBaseUnknown::MetaObject() {
  static QELMetaClass* meta =
      fct_RetrieveMetaObject("QELBaseUnknown", 1, nullptr, "0", "System", sizeof(QELBaseUnknown));
  return meta;
}

const char* QELBaseUnknown::ClassName() {
  return MetaObject()->ClassName();
}
const QELMetaClass* QELBaseUnknown::GetMetaObject() const {
  return MetaObject();
}
const char* QELBaseUnknown::IsA() const {
  return GetMetaObject()->ClassName();
}
int QELBaseUnknown::IsAKindOf(const char* className) const {
  return GetMetaObject()->IsAKindOf(className);
}
