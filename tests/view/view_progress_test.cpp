// The progress line below the form: drawn from the view's counters, for the POP3 walk and
// for the outbox, and absent outside both.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pop3/pop3_client.h"
#include "smtp/smtp_client.h"
#include "view/halvern_view.h"

namespace {

// Checks the line ProgressText builds from the counters and from which client the view holds. Each
// row is set directly on a view that was not opened in a frame, and an empty want means that no
// line is due.
struct ProgressCase {
  const char* name;
  bool pop3;
  int msgNo;
  int msgLeft;
  bool smtp;
  int sentTaken;
  const char* want;
};

class ViewProgress : public testing::TestWithParam<ProgressCase> {};

TEST_P(ViewProgress, LineFollowsTheCounters) {
  const ProgressCase& c = GetParam();
  CHalvernView view;
  if (c.pop3) view.m_pPop3 = std::make_unique<CPop3Client>();
  if (c.smtp) view.m_pSmtp = std::make_unique<CSmtpClient>();
  view.m_nMsgNo = c.msgNo;
  view.m_nMsgLeft = c.msgLeft;
  view.m_nSentTaken = c.sentTaken;
  EXPECT_EQ(view.ProgressText(), c.want);
}

// In the walking rows the total is msgNo - 1 + msgLeft, since msgLeft includes the current
// message: 5 with 6 left gives 10, and half of the 20 cells are filled. After the walk, 11 with 0
// left still shows 10/10; 1 with 0 left totals 0 and shows nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ViewProgress,
    testing::Values(
        ProgressCase{"Idle", false, 0, 0, false, 0, ""},
        ProgressCase{"LoggedInNotWalking", true, 0, 5, false, 0, ""},
        ProgressCase{"FirstOfTen", true, 1, 10, false, 0, "POP3 [##------------------] 1/10"},
        ProgressCase{"HalfWay", true, 5, 6, false, 0, "POP3 [##########----------] 5/10"},
        ProgressCase{"WalkDone", true, 11, 0, false, 0, "POP3 [####################] 10/10"},
        ProgressCase{"EmptyWalk", true, 1, 0, false, 0, ""},
        ProgressCase{"SmtpBeforeFirst", false, 0, 0, true, 0, ""},
        ProgressCase{"SmtpThird", false, 0, 0, true, 3, "SMTP outbox message 3"},
        ProgressCase{"SmtpClientGone", false, 0, 0, false, 3, ""}),
    [](const testing::TestParamInfo<ProgressCase>& param) { return param.param.name; });

}  // namespace
