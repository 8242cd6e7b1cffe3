/*
 * Pins the mapping from a finished transfer to what the user gets: a process exit status and a
 * line of text. The two status tests run tables of outcomes through SendExitStatus and
 * ReceiveExitStatus, and the two wording tests call the functions that turn the same kinds of
 * codes into words. Both halves agree that a receiver's full disk counts as a refusal only before
 * the task has begun.
 */
#include <gtest/gtest.h>

#include <set>

#include "brelk.h"
#include "code_words.h"
#include "exit_status.h"

namespace brelk_app {
namespace {

TEST(SendExitStatus, ZeroOnlyForACleanTaskWithReceivers) {
  struct Case {
    // Rows with four values leave the fifth at its default. The rows also fix precedence: an
    // interruption outranks everything, and failed receivers outrank a timeout, so ERROR_TIMEOUT
    // with 2 failed gives kExitReceiversFailed but with 0 failed gives kExitSendFailed.
    SendOutcome o;
    ExitStatus want;
  } cases[] = {
      {{false, 0, 3, 0}, kExitOk},
      {{false, 0, 3, 0, 2}, kExitLeftOut},
      {{false, 0, 3, 1, 2}, kExitReceiversFailed},  // a failed receiver says more
      {{false, 0, 0, 0}, kExitNoReceivers},
      {{false, 0, 3, 1}, kExitReceiversFailed},
      {{false, 0, 1, 1}, kExitReceiversFailed},  // the only receiver failed: the task still ends 0
      {{false, ERROR_TIMEOUT, 3, 2}, kExitReceiversFailed},  // the repair gave up on those listed
      {{false, ERROR_TIMEOUT, 3, 0}, kExitSendFailed},
      {{false, ERR_SEND_FAILED, 3, 0}, kExitSendFailed},
      {{false, ERROR_SHARING_VIOLATION, 3, 0}, kExitSendFailed},
      {{false, ERR_SERVER_EXISTS, 0, 0}, kExitServerExists},
      {{true, 0, 3, 0}, kExitInterrupted},
      {{true, ERR_SEND_FAILED, 3, 1}, kExitInterrupted},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(SendExitStatus(c.o), c.want)
        << c.o.interrupted << " " << c.o.end_code << " " << c.o.receivers << " " << c.o.failed;
  }
}

TEST(ReceiveExitStatus, MapsEveryEndCode) {
  struct Case {
    // A zero code is not success by itself: with flag 0 the same code maps to kExitReceiveFailed.
    int64_t code, flag;
    // Changes the result only for ERROR_DISK_FULL and ERR_TARGET_NOT_FIXED; a replaced or
    // malformed task is a failure either way.
    bool begun;
    ExitStatus want;
  } cases[] = {
      {0, 1, true, kExitOk},
      {0, 0, true, kExitReceiveFailed},
      {ERROR_DISK_FULL, 0, false, kExitTaskRefused},
      {ERR_TARGET_NOT_FIXED, 0, false, kExitTaskRefused},
      // The drive filled up once the task ran: a failure, not a refusal.
      {ERROR_DISK_FULL, 0, true, kExitReceiveFailed},
      {ERR_TARGET_NOT_FIXED, 0, true, kExitReceiveFailed},
      {ERR_TASK_REPLACED, 0, true, kExitReceiveFailed},
      {ERR_TASK_REPLACED, 0, false, kExitReceiveFailed},
      {ERR_TASK_MALFORMED, 0, false, kExitReceiveFailed},
      {ERR_TASK_MALFORMED, 0, true, kExitReceiveFailed},
      {ERR_SERVER_LOST, 0, true, kExitServerLost},
      {ERR_TARGET_FILE_OPEN, 0, true, kExitReceiveFailed},
      {ERR_SEND_FAILED, 0, true, kExitReceiveFailed},
      {ERR_PATH_TOO_LONG, 0, true, kExitReceiveFailed},
      {4242, 0, true, kExitReceiveFailed},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ReceiveExitStatus(c.code, c.flag, c.begun), c.want) << c.code << " " << c.begun;
  }
  // The table compares enumerators, so it would still pass if they were renumbered; these two
  // lines hold the actual numbers.
  EXPECT_EQ(kExitReceiveFailed, 9);
  EXPECT_EQ(kExitTaskRefused, 10);
}

TEST(CodeWords, AReceiversDiskFullIsARefusalOnlyBeforeTheTaskBegan) {
  const std::string refused = ReceiverEndWords(ERROR_DISK_FULL, 0, false);
  const std::string full = ReceiverEndWords(ERROR_DISK_FULL, 0, true);
  EXPECT_NE(refused.find("refused"), std::string::npos) << refused;
  EXPECT_EQ(full.find("refused"), std::string::npos) << full;
  EXPECT_NE(full.find("the target drive is full"), std::string::npos) << full;
  EXPECT_EQ(ReceiverEndWords(0, 1, true), "every block is on disk");
  // Without the flag, code 0 must not claim that every block is on disk, so the general wording is
  // used.
  EXPECT_EQ(ReceiverEndWords(0, 0, true), EndCodeWords(Side::kReceiver, 0));
  EXPECT_EQ(ReceiverEndWords(ERR_TASK_REPLACED, 0, true),
            EndCodeWords(Side::kReceiver, ERR_TASK_REPLACED));
}

TEST(CodeWords, EveryDocumentedCodeHasItsOwnWords) {
  const int64_t end_codes[] = {0,   ERROR_SHARING_VIOLATION, ERROR_DISK_FULL, ERR_TARGET_FILE_OPEN,
                               ERR_TARGET_NOT_FIXED, ERR_SEND_FAILED, ERR_SERVER_LOST,
                               ERR_SERVER_EXISTS, ERR_PATH_TOO_LONG, ERR_TASK_REPLACED,
                               ERR_TASK_MALFORMED, ERROR_TIMEOUT};
  for (Side side : {Side::kSender, Side::kReceiver}) {
    // A fresh set for each side: two codes may not share words within a side, while sender and
    // receiver may word a code alike.
    std::set<std::string> seen;
    for (int64_t code : end_codes) {
      const std::string words = EndCodeWords(side, code);
      EXPECT_EQ(words.find("unknown"), std::string::npos) << code;
      EXPECT_TRUE(seen.insert(words).second) << "shared words for " << code;
    }
  }
  // The sets above can't catch this one, since each sees a single side.
  EXPECT_NE(EndCodeWords(Side::kSender, ERR_SEND_FAILED),
            EndCodeWords(Side::kReceiver, ERR_SEND_FAILED));
  std::set<std::string> client_words;
  for (int32_t code : {ERR_TOO_MANY_LOST, ERROR_DISK_FULL, ERROR_TIMEOUT, ERR_SEND_FAILED,
                       ERR_REPAIR_BEYOND_LOSS}) {
    EXPECT_EQ(ClientCodeWords(code).find("unknown"), std::string::npos) << code;
    EXPECT_TRUE(client_words.insert(ClientCodeWords(code)).second) << "shared words for " << code;
  }
  // Walks the results as consecutive integers, so a result added after SELECT_FILES_LEFT_OUT is
  // not covered until this bound moves.
  for (int32_t r = SELECT_OK; r <= SELECT_FILES_LEFT_OUT; ++r) {
    EXPECT_EQ(SelectResultWords(r).find("unknown"), std::string::npos) << r;
  }
  // The searches for "unknown" above depend on this fallback text.
  EXPECT_EQ(EndCodeWords(Side::kSender, 77), "unknown code 77");
  EXPECT_EQ(ClientCodeWords(-3), "unknown code -3");
}

}  // namespace
}  // namespace brelk_app
