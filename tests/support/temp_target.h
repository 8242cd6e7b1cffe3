// A fresh native directory for a test, named both natively and in the DOS
// form the library speaks ("Z:\\tmp\\..." with Z: mapped to "/" on Linux,
// the path itself on Windows), removed with everything in it at the end of
// the scope.
#ifndef BRELK_TESTS_SUPPORT_TEMP_TARGET_H_
#define BRELK_TESTS_SUPPORT_TEMP_TARGET_H_

#include <optional>
#include <string>

namespace brelk::test {

class TempTarget {
 public:
  TempTarget();
  ~TempTarget();
  TempTarget(const TempTarget &) = delete;
  TempTarget &operator=(const TempTarget &) = delete;

  const std::string &native() const { return native_; }
  const std::string &dos() const { return dos_; }
  // relative: a DOS relative name ("\\sub\\a.txt") below the directory.
  std::string Native(const std::string &relative) const;
  // The file's bytes, or nullopt when it cannot be read.
  std::optional<std::string> Read(const std::string &relative) const;
  void Write(const std::string &relative, const std::string &contents) const;
  bool IsDirectory(const std::string &relative) const;
  bool Exists(const std::string &relative) const;

 private:
  std::string native_;
  std::string dos_;
};

}  // namespace brelk::test

#endif  // BRELK_TESTS_SUPPORT_TEMP_TARGET_H_
