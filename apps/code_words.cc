/*
 * Maps numeric result codes to English phrases, with one function for each place a code can come
 * from. The same number can mean different things in different places, so the functions are not
 * interchangeable: ERROR_TIMEOUT, for example, reads differently for a task's end and for a single
 * receiver. Each switch has a default that names the number, so a code without a case still gives
 * a usable text. Nothing here keeps state.
 */
#include "code_words.h"

#include "brelk.h"

namespace brelk_app {
namespace {

// Takes 64 bits so that both the int64_t end codes and the int32_t codes of the other functions
// fit without loss.
std::string Unknown(int64_t code) { return "unknown code " + std::to_string(code); }

}  // namespace

// The side changes the words for two codes only, 0 and ERR_SEND_FAILED; the other texts are the
// same for sender and receiver.
std::string EndCodeWords(Side side, int64_t code) {
  switch (code) {
    case 0:
      return side == Side::kSender ? "the task ended" : "the sender stopped the task";
    case ERROR_SHARING_VIOLATION:
      return "a file of the task could not be read, or a block could not be resent";
    case ERROR_DISK_FULL:
      return "task refused: not enough free space on the target drive (or it could not be read)";
    case ERR_TARGET_FILE_OPEN:
      return "a target file could neither be opened nor created";
    case ERR_TARGET_NOT_FIXED:
      return "task refused: the target drive is not mapped here, or not a fixed local disk "
             "(brelk receive --allow-any-fs takes RAM, network and removable disks)";
    case ERR_SEND_FAILED:
      return side == Side::kSender ? "a packet could not be sent; the sockets were closed"
                                   : "the reply to the sender could not be sent";
    case ERR_SERVER_LOST:
      return "the sender was lost: no heartbeat in four tries four seconds apart";
    case ERR_SERVER_EXISTS:
      return "another sender is already active on this group and port";
    case ERR_PATH_TOO_LONG:
      return "a target path would be longer than " + std::to_string(BRELK_MAX_PATH) +
             " characters";
    case ERROR_TIMEOUT:
      return "the repair gave up: no receiver answered as master, or masters made no progress";
    case ERR_TASK_REPLACED:
      return "the task was replaced: another sender's task, or a new task, arrived while it ran";
    case ERR_TASK_MALFORMED:
      return "the task was malformed: its packets contradict its announcement (sizes or names)";
    default:
      return Unknown(code);
  }
}

// Handles the two cases that need more than the code and passes the rest on. Code 0 counts as
// success only with complete_flag 1; with another flag it falls through and reads "the sender
// stopped the task".
std::string ReceiverEndWords(int64_t code, int64_t complete_flag, bool begun) {
  if (code == 0 && complete_flag == 1) return "every block is on disk";
  // EndCodeWords calls this code a refusal, which would be wrong once the task has begun.
  if (code == ERROR_DISK_FULL && begun) return "the target drive is full: the task failed part way";
  return EndCodeWords(Side::kReceiver, code);
}

std::string ClientCodeWords(int32_t code) {
  switch (code) {
    case 0:
      return "no problem";
    case ERR_TOO_MANY_LOST:
      return "lost more than 30% of the blocks in the data pass";
    // This code covers several failures on the receiver's side, so the text stays broader than the
    // one EndCodeWords gives for it.
    case ERROR_DISK_FULL:
      return "ended the task with a failure of its own (disk space, target drive or a file)";
    case ERROR_TIMEOUT:
      return "timed out: still lacked data, or stopped answering during the repair";
    case ERR_SEND_FAILED:
      return "could not be reached: a datagram to its address could not be sent";
    case ERR_REPAIR_BEYOND_LOSS:
      return "asked for far more repair than it reported lacking; its turn was ended";
    default:
      return Unknown(code);
  }
}

// Speaks of the selection as a whole, so its texts say "a path" without naming it; LeftOutWords
// gives the reason for a single item.
std::string SelectResultWords(int32_t result) {
  switch (result) {
    case SELECT_OK:
      return "selection accepted";
    case SELECT_NAME_TOO_LONG:
      return "a path is longer than " + std::to_string(BRELK_MAX_PATH) + " characters";
    case SELECT_NAME_TOO_SHORT:
      return "a path is shorter than 3 characters";
    case SELECT_NO_DRIVE:
      return "a path does not begin with a drive";
    case SELECT_ILLEGAL_CHAR:
      return "a path holds one of / * ? > < \" | :";
    case SELECT_NO_MEMORY:
      return "out of memory";
    case SELECT_FILES_LEFT_OUT:
      return "some files were left out: their names hold a character receivers cannot store";
    default:
      return Unknown(result);
  }
}

// The texts are written to follow the name of one file or folder.
std::string LeftOutWords(int32_t reason) {
  switch (reason) {
    case BRELK_LEFT_OUT_NAME:
      return "its name holds a character receivers cannot store (\\ / * ? < > \" | :)";
    case BRELK_LEFT_OUT_LINK_TO_FOLDER:
      return "a link to a folder is not followed";
    case BRELK_LEFT_OUT_NOT_A_FILE:
      return "not a regular file (a FIFO, socket, device or broken link)";
    case BRELK_LEFT_OUT_NAME_TOO_LONG:
      return "its name is longer than the wire carries";
    case BRELK_LEFT_OUT_TOO_LARGE:
      return "too large for one task's block numbering";
    case BRELK_LEFT_OUT_MISSING:
      return "not found";
    default:
      return Unknown(reason);
  }
}

}  // namespace brelk_app
