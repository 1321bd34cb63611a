// Loading libpq by its soname and looking up the engine's functions in it, once.
#include "storelib/pq_library.h"

#include <dlfcn.h>

#include "toolkit/vx_assert.h"

namespace storelib {
namespace {

PqLibrary g_library{};
bool g_loaded = false;

template <typename Function>
bool Resolve(void* handle, const char* name, Function* slot, std::string* missing) {
  *slot = reinterpret_cast<Function>(::dlsym(handle, name));
  if (*slot == nullptr && missing->empty()) *missing = name;
  return *slot != nullptr;
}

}  // namespace

const PqLibrary* LoadPq(std::string* error) {
  if (g_loaded) return &g_library;
  // Never closed: connections and results live as long as the process may.
  void* handle = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    *error = std::string("libpq cannot be loaded: ") + (why ? why : "unknown reason");
    return nullptr;
  }
  PqLibrary& l = g_library;
  std::string missing;
  Resolve(handle, "PQconninfoParse", &l.conninfoParse, &missing);
  Resolve(handle, "PQconninfoFree", &l.conninfoFree, &missing);
  Resolve(handle, "PQfreemem", &l.freemem, &missing);
  Resolve(handle, "PQconnectdbParams", &l.connectdbParams, &missing);
  Resolve(handle, "PQfinish", &l.finish, &missing);
  Resolve(handle, "PQstatus", &l.status, &missing);
  Resolve(handle, "PQerrorMessage", &l.errorMessage, &missing);
  Resolve(handle, "PQsetNoticeProcessor", &l.setNoticeProcessor, &missing);
  Resolve(handle, "PQsetnonblocking", &l.setnonblocking, &missing);
  Resolve(handle, "PQsocket", &l.socket, &missing);
  Resolve(handle, "PQflush", &l.flush, &missing);
  Resolve(handle, "PQconsumeInput", &l.consumeInput, &missing);
  Resolve(handle, "PQisBusy", &l.isBusy, &missing);
  Resolve(handle, "PQgetResult", &l.getResult, &missing);
  Resolve(handle, "PQsendQueryParams", &l.sendQueryParams, &missing);
  Resolve(handle, "PQsendPrepare", &l.sendPrepare, &missing);
  Resolve(handle, "PQsendQueryPrepared", &l.sendQueryPrepared, &missing);
  Resolve(handle, "PQresultStatus", &l.resultStatus, &missing);
  Resolve(handle, "PQresultErrorMessage", &l.resultErrorMessage, &missing);
  Resolve(handle, "PQclear", &l.clear, &missing);
  Resolve(handle, "PQntuples", &l.ntuples, &missing);
  Resolve(handle, "PQgetisnull", &l.getisnull, &missing);
  Resolve(handle, "PQgetvalue", &l.getvalue, &missing);
  Resolve(handle, "PQgetlength", &l.getlength, &missing);
  Resolve(handle, "PQcmdTuples", &l.cmdTuples, &missing);
  if (!missing.empty()) {
    *error = "libpq.so.5 lacks " + missing;
    return nullptr;
  }
  g_loaded = true;
  return &g_library;
}

const PqLibrary& Pq() {
  VX_ASSERT(g_loaded, "libpq is used before LoadPq succeeded");
  return g_library;
}

}  // namespace storelib
