// String-array exports for hosts that cannot build a CStringArray themselves.
#include <new>

#include "brelk.h"

extern "C" BRELK_API CStringArray *BrelkNewStringArray(void) {
  return new (std::nothrow) CStringArray;
}

extern "C" BRELK_API int32_t BrelkStringArrayAdd(CStringArray *array, const char *text) {
  if (array == nullptr || text == nullptr) return 0;
  try {
    return array->Add(text);
  } catch (...) {
    return 0;
  }
}

extern "C" BRELK_API void BrelkFreeStringArray(CStringArray *array) { delete array; }
