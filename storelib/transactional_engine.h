// What both engines share about transactions: each change in one of its own, or in the
// open group's, and the group's rules (all or nothing; a failed change rolls it back and
// ends it). An engine supplies the four control statements and its failure texts.
#pragma once

#include <string>

#include "storelib/engine.h"

namespace storelib {

class CTransactionalEngine : public CStoreEngine {
 public:
  bool BeginGroup(GroupMode mode) override;
  bool CommitGroup() override;
  void AbortGroup() override;
  bool InGroup() const override { return m_group; }
  const std::string& Error() const override { return m_error; }

 protected:
  enum class Control { kBegin, kBeginSnapshot, kCommit, kRollback };

  // `where` opens every failure text ("store PATH").
  explicit CTransactionalEngine(std::string where) : m_where(std::move(where)) {}

  // Runs one transaction control statement; false with the reason recorded.
  virtual bool RunControl(Control control) = 0;

  // Records "WHERE: text" as the reason; returns false.
  bool Fail(const std::string& text);
  // Rolls an open group back after a failure, keeping that failure's reason, so that
  // CommitGroup then fails with it.
  void AbortGroupKeepingError();

  // One changing operation's transaction: its own, or the open group's. Rolls back unless
  // Commit() succeeded; inside a group a failure rolls the group back.
  class CTransaction {
   public:
    explicit CTransaction(CTransactionalEngine& engine);
    ~CTransaction();
    CTransaction(const CTransaction&) = delete;
    CTransaction& operator=(const CTransaction&) = delete;
    bool Open() const { return m_open; }
    bool Commit();

   private:
    CTransactionalEngine& m_engine;
    bool m_joined;
    bool m_open = false;
    bool m_done = false;
  };

 private:
  std::string m_where;
  std::string m_error;
  bool m_group = false;
  bool m_groupRolledBack = false;  // by a failure; CommitGroup then fails
};

}  // namespace storelib
