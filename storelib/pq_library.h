// libpq, opened with dlopen when the first PostgreSQL store is: a run on an SQLite store
// never loads it, nor the Kerberos, LDAP and TLS libraries that come with it (some 3 MB
// of a run's memory, and part of its start). Calls go through Pq().PQname(...).
#pragma once

#include <libpq-fe.h>

#include <string>

namespace storelib {

#define VX_PQ_FUNCTIONS(X)                                                                          \
  X(PQclear) X(PQcmdTuples) X(PQconnectdbParams) X(PQconninfoFree) X(PQconninfoParse)              \
  X(PQconsumeInput) X(PQerrorMessage) X(PQfinish) X(PQflush) X(PQfreemem) X(PQgetResult)            \
  X(PQgetisnull) X(PQgetlength) X(PQgetvalue) X(PQisBusy) X(PQntuples) X(PQresultErrorMessage)     \
  X(PQresultStatus) X(PQsendPrepare) X(PQsendQueryParams) X(PQsendQueryPrepared)                  \
  X(PQsetNoticeProcessor) X(PQsetnonblocking) X(PQsocket) X(PQstatus)

struct PqLibrary {
#define VX_PQ_SLOT(name) decltype(&::name) name = nullptr;
  VX_PQ_FUNCTIONS(VX_PQ_SLOT)
#undef VX_PQ_SLOT
};

// Loads libpq once. False, with `error` set, when it or one of its functions is missing.
bool LoadPq(std::string* error);
// The functions, after a LoadPq that succeeded.
const PqLibrary& Pq();

}  // namespace storelib
