// The library's numeric codes in words, for people reading brelk's output.
// Every code has a text; an unknown one says so with its number.
#ifndef BRELK_APPS_CODE_WORDS_H_
#define BRELK_APPS_CODE_WORDS_H_

#include <cstdint>
#include <string>

namespace brelk_app {

enum class Side { kSender, kReceiver };

// Code in wParam of WM_TRANS_END on the given side (0 = the task ended).
std::string EndCodeWords(Side side, int64_t code);

// A receiver's end of a task in words: WM_TRANS_END's wParam and lParam, and
// whether WM_TRANS_BEGIN came first (a drive that fills up during the task
// is a failure, not a refusal).
std::string ReceiverEndWords(int64_t code, int64_t complete_flag, bool begun);

// Code of a receiver in the sender's client table (GetErrInfo).
std::string ClientCodeWords(int32_t code);

// Result of SetSelectFiles.
std::string SelectResultWords(int32_t result);

// Why the selection left a file or folder out (BRELK_LEFT_OUT_...).
std::string LeftOutWords(int32_t reason);

}  // namespace brelk_app

#endif  // BRELK_APPS_CODE_WORDS_H_
