#include <gtest/gtest.h>

#include <set>

#include "brelk.h"
#include "code_words.h"
#include "exit_status.h"

namespace brelk_app {
namespace {

TEST(SendExitStatus, ZeroOnlyForACleanTaskWithReceivers) {
  struct Case {
    SendOutcome o;
    ExitStatus want;
  } cases[] = {
      {{false, 0, 3, 0}, kExitOk},
      {{false, 0, 0, 0}, kExitNoReceivers},
      {{false, 0, 3, 1}, kExitReceiversFailed},
      {{false, 0, 1, 1}, kExitReceiversFailed},  // the only receiver failed: the task still ends 0
      {{false, ERROR_TIMEOUT, 3, 2}, kExitSendFailed},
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
    int64_t code, flag;
    ExitStatus want;
  } cases[] = {
      {0, 1, kExitOk},
      {ERROR_DISK_FULL, 0, kExitTaskRefused},
      {ERR_TARGET_NOT_FIXED, 0, kExitTaskRefused},
      {ERR_SERVER_LOST, 0, kExitServerLost},
      {ERR_TARGET_FILE_OPEN, 0, kExitReceiveFailed},
      {ERR_SEND_FAILED, 0, kExitReceiveFailed},
      {ERR_PATH_TOO_LONG, 0, kExitReceiveFailed},
      {4242, 0, kExitReceiveFailed},
  };
  for (const Case &c : cases) EXPECT_EQ(ReceiveExitStatus(c.code, c.flag), c.want) << c.code;
}

TEST(CodeWords, EveryDocumentedCodeHasItsOwnWords) {
  const int64_t end_codes[] = {0,   ERROR_SHARING_VIOLATION, ERROR_DISK_FULL, ERR_TARGET_FILE_OPEN,
                               ERR_TARGET_NOT_FIXED, ERR_SEND_FAILED, ERR_SERVER_LOST,
                               ERR_SERVER_EXISTS, ERR_PATH_TOO_LONG, ERROR_TIMEOUT};
  for (Side side : {Side::kSender, Side::kReceiver}) {
    std::set<std::string> seen;
    for (int64_t code : end_codes) {
      const std::string words = EndCodeWords(side, code);
      EXPECT_EQ(words.find("unknown"), std::string::npos) << code;
      EXPECT_TRUE(seen.insert(words).second) << "shared words for " << code;
    }
  }
  EXPECT_NE(EndCodeWords(Side::kSender, ERR_SEND_FAILED),
            EndCodeWords(Side::kReceiver, ERR_SEND_FAILED));
  for (int32_t code : {ERR_TOO_MANY_LOST, ERROR_DISK_FULL, ERROR_TIMEOUT}) {
    EXPECT_EQ(ClientCodeWords(code).find("unknown"), std::string::npos) << code;
  }
  for (int32_t r = SELECT_OK; r <= SELECT_FILES_LEFT_OUT; ++r) {
    EXPECT_EQ(SelectResultWords(r).find("unknown"), std::string::npos) << r;
  }
  EXPECT_EQ(EndCodeWords(Side::kSender, 77), "unknown code 77");
  EXPECT_EQ(ClientCodeWords(-3), "unknown code -3");
}

}  // namespace
}  // namespace brelk_app
