// The installers' general file helpers: finding a program anywhere in an unpacked tree, and
// replacing a whole file through a temporary file, so that no crash or failure leaves a
// half-written file under the final name. The shell, app and runtime installers and the writers
// of state.json and tenant.json all use them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "er/er.h"
#include "platform/fs.h"

namespace desktop {

// The first file (any entry but a directory) below root whose name equals name under
// Unicode case folding, walking depth first with each directory's entries in byte
// order and never following links; "" when there is none. Unreadable directories and
// a missing root are passed over.
std::string findNamedFile(const std::string& root, std::string_view name);

// Writes the content of the temporary file dest + ".tmp" (created or truncated, with mode).
using FillTemp = std::function<er::Error(platform::File& tmp)>;

// Makes dest new through dest + ".tmp": fill writes the content, which is flushed to stable
// storage and closed before it is renamed over dest, so dest is at every moment the old file
// or the complete new one. Only when the rename cannot replace dest is dest deleted and the
// rename tried again; both are tried again while another program holds dest (held_file.h).
// On any failure the temporary file is removed and the first error is returned unchanged.
// onDisk, when given, runs between the flush and the rename.
er::Error replaceThroughTemp(const std::string& dest, std::uint32_t mode, const FillTemp& fill,
                             const std::function<void()>& onDisk = {});

// replaceThroughTemp with bytes as the content; passes the crash tests' moments "temporary file
// written" and "temporary file renamed". File-system errors are returned unchanged.
er::Error WriteFileAtomic(const std::string& path, std::string_view bytes, std::uint32_t mode = 0644);

// Makes dest a copy of src (replaceThroughTemp; the copy is executable). A src that cannot be
// opened fails before anything is written.
er::Error copyFileReplace(const std::string& src, const std::string& dest);

}  // namespace desktop
