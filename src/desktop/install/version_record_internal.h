// The record of a version directory's files, which tells a whole version directory from one that a
// power cut or another program left short. The install step writes it inside the staging directory
// just before the rename that makes the version; the updater checks it before it trusts a version
// directory that is already on disk (an application version it only points at again, a shell
// warehouse it reuses). The launcher never reads it: its start stays a single existence check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "er/er.h"

namespace desktop {

// The record's file name at the top of a version directory. No component may hold a file of that
// name (recordVersionFiles refuses it); every other reader of a version directory passes it over.
inline constexpr std::string_view kVersionRecordName = ".korvex-version.json";

// Writes the record of every file below dir (relative paths joined by '/', sizes, SHA-256) as
// dir/.korvex-version.json, flushed, and syncs dir so that the record moves with the directory.
// Refused, before anything is written, when dir already holds an entry of the record's name (the
// component's own file would be overwritten). File-system errors are returned wrapped.
er::Error recordVersionFiles(const std::string& dir);

// Where the version directory dir departs from its record: the relative path of the first recorded
// file that is missing, not a regular file, or of another size, or the record's own name when the
// record is missing or unreadable. Nothing when every recorded file is there with its size. Only
// metadata is read: no file is hashed.
std::optional<std::string> damagedVersionFile(const std::string& dir);

// Whether the version directory dir (rel: its pointer, as app/korvex/1.2.0) may be trusted as it
// stands. A damaged one is logged ("desktop update app/korvex/1.2.0 is damaged (FILE); installing it
// again"); the caller then installs it again.
bool wholeVersionDir(const base::ContextPtr& ctx, const std::string& dir, const std::string& rel);

}  // namespace desktop
