// The rules for the names and modes of archive entries. The updater's unpacking and delta
// listing and the release tool (pack, delta, make) must read a name alike, so they share this
// code: it uses nothing but base's text functions, and the release tool links it as it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

// Why Windows would not give the path name (elements separated by '/' or '\') a file of that very
// name, as a phrase that follows the name: an element that ends in a dot or a space ("names a file
// Windows would open as \"korvex.exe\"": Windows drops them), one that is a device name (CON, PRN,
// AUX, NUL, COM1-COM9, LPT1-LPT9 and the superscript forms COM¹ COM² COM³ LPT¹ LPT² LPT³, in any
// letter case and with any extension: "names the Windows device \"AUX\""), or a NUL or another
// control character anywhere ("holds a control character"). Empty for a name without any of these;
// empty, "." and ".." elements are the placing rule's concern, not this one's.
std::string WindowsNameProblem(std::string_view name);

// Whether version can name a version directory as a delta's starting point: not empty, "." or
// "..", without '/', '\' or ':', and without Unicode white space at either end.
bool PlainVersion(std::string_view version);

// An entry of an archive, for EntryNamesProblem.
struct NamedEntry {
  std::string_view name;
  bool dir = false;
};

// The first entry of entries that unpacking on Windows would not give a file of its own name:
// "entry %q <WindowsNameProblem>", or "entries %q and %q name the same file on Windows" for two
// entries (not both directories) whose paths, empty and "." elements dropped, are equal ignoring
// letter case (an exact repeat included). Empty when there is none.
std::string EntryNamesProblem(const std::vector<NamedEntry>& entries);

// The POSIX mode (file-type bits and permissions) the zip reader gives an entry: from a Unix or
// Mac creator (made-by high byte 3 or 19) the recorded mode, else 0777 for directories and 0666
// for files, less write permission for the DOS read-only attribute; a name ending in '/' or '\'
// and the DOS directory attribute make a directory.
std::uint32_t EntryMode(std::uint8_t creator, std::uint32_t externalAttrs, std::string_view name);

// The file-type bits of EntryMode's result.
inline constexpr std::uint32_t kEntryTypeMask = 0170000;
inline constexpr std::uint32_t kEntryTypeDir = 0040000;
inline constexpr std::uint32_t kEntryTypeRegular = 0100000;
inline constexpr std::uint32_t kEntryTypeSymlink = 0120000;

}  // namespace desktop
