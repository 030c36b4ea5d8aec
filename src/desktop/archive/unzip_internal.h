// Unpacking a component archive into a staging directory. Every entry must land
// inside the target directory; one that would not ("zip slip") stops the extraction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/archive/zip_reader_internal.h"
#include "er/er.h"

namespace desktop {

// Unpacks every entry of the archive at zipPath under dest, in central-directory
// order, creating dest first. Returns the first error unchanged: the zip reader's,
// the file system's, or the plain error "zip slip" for an entry whose name leaves
// dest (or names a drive or stream with a colon). Entries written before an error
// stay; the caller removes the whole staging directory. Nothing is logged.
//
// Before anything is written it refuses an archive with an entry name that Windows would read as
// another file or a device, or two names of one file ("zip: entry %q names a file Windows would
// open as %q", see EntryNamesProblem), one whose entries' data ranges overlap
// ("zip: entries %q and %q overlap"), and one whose declared sizes add up to more than the
// free space of the volume holding zipPath ("zip: the archive unpacks to N MB, but its volume
// has M MB free").
er::Error unzipSafe(const std::string& zipPath, const std::string& dest);

// The three checks above, alone (a local header of 30 bytes and the compressed data are the
// least room an entry takes; the free space of the volume holding volumePath).
er::Error checkEntryNames(const std::vector<zip::ZipEntry>& entries);
er::Error checkEntryRanges(const std::vector<zip::ZipEntry>& entries);
er::Error checkRoomFor(const std::vector<zip::ZipEntry>& entries, const std::string& volumePath);

// The one test of room before bytes are written (unpacking, a download, a delta's files): the
// plain error "<what> N MB, but its volume has M MB free" when the volume holding volumePath has
// less than need bytes free (N rounded up, M down); nothing when it has room or the system gives
// no figure.
er::Error checkRoom(std::uint64_t need, const std::string& volumePath, std::string_view what);

// Writes one entry of reader under destAbs (an absolute path). Entry names are
// cleaned by Windows rules on every platform ('/' and '\' both separate); a name
// that cleans to "." is skipped. Directories are created; every other entry,
// a symbolic link included, becomes a regular file with the entry's bytes and
// permission bits, flushed to disk before this returns.
er::Error extractZipFile(zip::ZipReader& reader, const zip::ZipEntry& entry, const std::string& destAbs);

// Where an entry named name lands under destAbs (an absolute path), by the rules above: nothing
// for a name that cleans to "." ("", "./", "a/.."); the plain error "zip slip" for one that would
// leave destAbs or names a drive or stream. Nothing is touched.
er::Result<std::optional<std::string>> entryTarget(const std::string& destAbs, std::string_view name);

}  // namespace desktop
