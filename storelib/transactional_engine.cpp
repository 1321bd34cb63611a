// The transaction and group rules of both engines.
#include "storelib/transactional_engine.h"

namespace storelib {

bool CTransactionalEngine::Fail(const std::string& text) {
  m_error = m_where + ": " + text;
  return false;
}

bool CTransactionalEngine::BeginGroup(GroupMode mode) {
  if (m_group) return Fail("a group of store operations is already open");
  // What an earlier failed group left must not make this group's CommitGroup report a rollback.
  m_groupRolledBack = false;
  if (!RunControl(mode == GroupMode::kSnapshot ? Control::kBeginSnapshot : Control::kBegin))
    return false;
  m_group = true;
  return true;
}

// After a failed change has rolled the group back, the first call here returns false with that
// change's error; a second call reports that no group is open.
bool CTransactionalEngine::CommitGroup() {
  if (!m_group) {
    if (!m_groupRolledBack) return Fail("no group of store operations is open");
    m_groupRolledBack = false;
    return false;  // the failure that rolled it back is still in Error()
  }
  if (!RunControl(Control::kCommit)) {
    AbortGroupKeepingError();
    // AbortGroupKeepingError set this, but the failure is being reported by this very return.
    m_groupRolledBack = false;
    return false;
  }
  m_group = false;
  return true;
}

void CTransactionalEngine::AbortGroup() {
  if (!m_group) return;
  // Cleared before the rollback runs, so the group is over even when the rollback statement fails.
  m_group = false;
  RunControl(Control::kRollback);
}

void CTransactionalEngine::AbortGroupKeepingError() {
  if (!m_group) return;
  // A failing rollback would write its own text over the reason.
  const std::string kept = m_error;
  AbortGroup();
  m_groupRolledBack = true;
  m_error = kept;
}

CTransactionalEngine::CTransaction::CTransaction(CTransactionalEngine& engine)
    : m_engine(engine), m_joined(engine.m_group) {
  m_open = m_joined || m_engine.RunControl(Control::kBegin);
}

CTransactionalEngine::CTransaction::~CTransaction() {
  if (!m_open || m_done) return;
  if (m_joined) {
    m_engine.AbortGroupKeepingError();
    return;
  }
  const std::string kept = m_engine.m_error;
  m_engine.RunControl(Control::kRollback);
  m_engine.m_error = kept;
}

bool CTransactionalEngine::CTransaction::Commit() {
  // A joined transaction sends no statement here: its change lasts only once CommitGroup succeeds.
  // A failed commit leaves m_done false, so the destructor rolls back.
  m_done = m_joined || m_engine.RunControl(Control::kCommit);
  return m_done;
}

}  // namespace storelib
