// libpq's entry points, loaded when the first PostgreSQL store is opened: a run on a SQLite
// store maps none of it (libpq with Kerberos, LDAP and GnuTLS beneath it is about 40% of
// what the dynamic loader does at every start).
#pragma once

#include <libpq-fe.h>

#include <string>

namespace storelib {

// The functions the PostgreSQL engine calls, under libpq's names without "PQ".
struct PqLibrary {
  decltype(&::PQconninfoParse) conninfoParse;
  decltype(&::PQconninfoFree) conninfoFree;
  decltype(&::PQfreemem) freemem;
  decltype(&::PQconnectdbParams) connectdbParams;
  decltype(&::PQfinish) finish;
  decltype(&::PQstatus) status;
  decltype(&::PQerrorMessage) errorMessage;
  decltype(&::PQsetNoticeProcessor) setNoticeProcessor;
  decltype(&::PQsetnonblocking) setnonblocking;
  decltype(&::PQsocket) socket;
  decltype(&::PQflush) flush;
  decltype(&::PQconsumeInput) consumeInput;
  decltype(&::PQisBusy) isBusy;
  decltype(&::PQgetResult) getResult;
  decltype(&::PQsendQueryParams) sendQueryParams;
  decltype(&::PQsendPrepare) sendPrepare;
  decltype(&::PQsendQueryPrepared) sendQueryPrepared;
  decltype(&::PQresultStatus) resultStatus;
  decltype(&::PQresultErrorMessage) resultErrorMessage;
  decltype(&::PQclear) clear;
  decltype(&::PQntuples) ntuples;
  decltype(&::PQgetisnull) getisnull;
  decltype(&::PQgetvalue) getvalue;
  decltype(&::PQgetlength) getlength;
  decltype(&::PQcmdTuples) cmdTuples;
};

// Loads libpq once per process; null with *error set when it cannot be loaded whole.
const PqLibrary* LoadPq(std::string* error);

// The library LoadPq loaded: only for code that runs on a connection it made.
const PqLibrary& Pq();

}  // namespace storelib
