// A GSource that runs the host's turns inside a GLib main context: prepare
// gives the backend timeout, the backend descriptor is one of its unix
// descriptors, and each dispatch runs one turn.
#include "QELHostGlib.h"

#include <algorithm>
#include <new>
#include <vector>

#include "QELApplication.h"
#include "QELDiagnostics.h"
#include "QELThreads.h"

namespace {

// GLib allocates the source with room for the fields after `base`.
struct HostSource {
  GSource base;
  QELApplication* app;  // null once the application has gone
  int descriptor;       // its backend descriptor, watched under `tag`
  gpointer tag;
};

// The application, or null when it has gone (another at the same address
// has another descriptor). An application that has gone leaves its
// descriptor closed, and its number free for reuse, so the source stops
// watching it before the context polls again.
QELApplication* Live(HostSource* source) {
  QELApplication* app = source->app;
  if (app && (QELApplication::MainApplication() != app ||
              app->BackendDescriptor() != source->descriptor)) {
    source->app = nullptr;
    g_source_remove_unix_fd(&source->base, source->tag);
  }
  return source->app;
}

gboolean Prepare(GSource* base, gint* timeout) {
  QELApplication* app = Live(reinterpret_cast<HostSource*>(base));
  *timeout = app ? app->BackendTimeout() : -1;
  return *timeout == 0;
}

gboolean Check(GSource* base) {
  auto* source = reinterpret_cast<HostSource*>(base);
  QELApplication* app = Live(source);
  if (!app) return FALSE;
  return (g_source_query_unix_fd(base, source->tag) & G_IO_IN) != 0 || app->BackendTimeout() == 0;
}

gboolean Dispatch(GSource* base, GSourceFunc /*callback*/, gpointer /*data*/) {
  QELApplication* app = Live(reinterpret_cast<HostSource*>(base));
  // A failed wait would fail again on every iteration: the source goes.
  return app && app->ProcessEvents(0) < 0 ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

GSourceFuncs gHostSourceFuncs = {Prepare, Check, Dispatch, nullptr, nullptr, nullptr};

// A source attached and not yet detached, with a reference of its own. Its
// id is kept here: GLib no longer gives it once the context has gone.
struct AttachedSource {
  unsigned int id;
  GSource* source;
};

// Main thread only.
std::vector<AttachedSource>& Attached() {
  static auto* attached = new std::vector<AttachedSource>;  // lives until the process ends
  return *attached;
}

std::vector<AttachedSource>::iterator Find(unsigned int sourceId) {
  std::vector<AttachedSource>& attached = Attached();
  return std::find_if(attached.begin(), attached.end(),
                      [sourceId](const AttachedSource& a) { return a.id == sourceId; });
}

}  // namespace

unsigned int QELHostGlibAttach(QELApplication* app, GMainContext* context) {
  if (!app || app != QELApplication::MainApplication() || !QELThreads::IsMainThread() ||
      app->BackendDescriptor() < 0)
    return 0;
  GSource* base = g_source_new(&gHostSourceFuncs, sizeof(HostSource));
  auto* source = reinterpret_cast<HostSource*>(base);
  source->app = app;
  source->descriptor = app->BackendDescriptor();
  source->tag = g_source_add_unix_fd(base, source->descriptor, G_IO_IN);
  g_source_set_can_recurse(base, TRUE);
  g_source_set_name(base, "QELApplication");
  const unsigned int id = g_source_attach(base, context);
  bool kept = Find(id) == Attached().end();
  if (kept) {
    try {
      Attached().push_back({id, base});  // keeps the reference g_source_new gave
    } catch (const std::bad_alloc&) {
      kept = false;
    }
  }
  if (kept) return id;
  g_source_destroy(base);
  g_source_unref(base);
  return 0;
}

int QELHostGlibDetach(unsigned int sourceId) {
  if (sourceId == 0 || !QELThreads::IsMainThread()) return -1;
  const auto it = Find(sourceId);
  if (it == Attached().end()) return -1;
  GSource* base = it->source;
  Attached().erase(it);
  // Its context may have been destroyed already, which destroyed it too.
  g_source_destroy(base);
  g_source_unref(base);
  return 0;
}

namespace {

void ToGLog(int stream, const char* line, void* /*unused*/) {
  g_log("QELSysMainThreadMQ", stream == 1 ? G_LOG_LEVEL_MESSAGE : G_LOG_LEVEL_WARNING, "%s", line);
}

}  // namespace

void QELHostGlibRouteDiagnostics(int route) {
  QELSetDiagnosticHandler(route ? ToGLog : nullptr, nullptr);
}
