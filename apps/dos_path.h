// Native paths as the user types them, and the DOS-style names ("Z:\\dir\\x")
// that the library and the wire use. Pure string work: nothing here touches
// the file system, so the caller passes its working directory.
//
// Contract: MakeAbsolute folds "." and ".." lexically (symbolic links are
// not resolved, as a shell does for a typed path). The DOS names themselves
// and the rules for selected names are the library's (brelk.h): this file
// asks it rather than restating them. The DOS names themselves and the rules for selected names
// are the library's (brelk.h): this file only asks it.
#ifndef BRELK_APPS_DOS_PATH_H_
#define BRELK_APPS_DOS_PATH_H_

#include <string>
#include <vector>

namespace brelk_app {

struct DriveMapping {
  char letter = 'Z';          // upper case
  std::string directory = "/";  // absolute, normalised; empty: the letter is unmapped
};

// The library's own default: only Z: mapped, to "/".
std::vector<DriveMapping> DefaultDrives();

// cwd (absolute) joined with path unless path is absolute, then normalised:
// no "." or ".." parts, no doubled or trailing slash ("/" stays "/").
std::string MakeAbsolute(const std::string &cwd, const std::string &path);

// Where a DOS path lands by these mappings ("Z:\\in" with Z=/srv -> "/srv/in");
// the DOS path itself when its drive is not mapped.
std::string NativeOfDos(const std::vector<DriveMapping> &drives, const std::string &dos);

// Parses "X=DIR" (the --drive argument) and adds or replaces the mapping of
// letter X in drives. DIR is made absolute against cwd; "X=none" unmaps X
// (a directory named none is "X=./none"). False with a message for anything
// else.
bool AddDriveSpec(const std::string &spec, const std::string &cwd,
                  std::vector<DriveMapping> *drives, std::string *error);

// Whether a mapped drive in drives covers the absolute path: its directory
// is the path or a parent of it ("/" covers every path).
bool Covers(const std::vector<DriveMapping> &drives, const std::string &abs_path);

// The library's DOS name of an absolute native path by the drives mapped in
// it now (BrelkNativeToDos); false with a message when no mapped drive covers
// the path or a name in it holds a backslash (which the DOS form would read
// as a separator, naming another file).
bool LibraryDosName(const std::string &abs_path, std::string *dos, std::string *error);

// The receivers' target folder: a path already in DOS form ("D:\\in", "D:")
// is kept; an absolute native path becomes its Z: form, since receivers map
// Z: to "/" unless told otherwise. False with a message for a relative path.
bool TargetToDos(const std::string &target, std::string *dos, std::string *error);

// Why the library would refuse this selected name (BrelkCheckSelectName),
// in words, or an empty string when it is acceptable.
std::string SelectionProblem(const std::string &dos);

}  // namespace brelk_app

#endif  // BRELK_APPS_DOS_PATH_H_
