/*
 * Keeps state.json by reading the whole record, changing it and writing the whole record back.
 * Each commit function loads the state, alters its own members and passes the record to
 * WriteState, so the other members survive. A file that cannot be used reads as the empty state,
 * and the next commit then starts a new file from it.
 */
#include "desktop/install/state_internal.h"

#include "base/json.h"
#include "base/path.h"
#include "base/unicode.h"
#include "desktop/install/files_internal.h"
#include "desktop/install/layout.h"
#include "desktop/install/layout_internal.h"
#include "platform/fs.h"

namespace desktop {
namespace {

void trimPointers(InstalledState& st) {
  for (std::string* p : {&st.CurrentApp, &st.CurrentShell, &st.PreviousApp, &st.PreviousShell}) {
    *p = base::Trimmed(*p);
  }
}

// Starts with the comma, so a member must already stand before it; currentApp, which is written
// even when empty, ensures that. Only value is escaped, key is pasted as it is.
void appendMember(std::string& out, std::string_view key, const std::string& value) {
  out += ",\n  \"";
  out += key;
  out += "\": ";
  base::json::AppendString(out, value);
}

// Moves current to next; the pointer it leaves becomes previous. The same pointer again
// switches nothing, so a repeated commit keeps the version to fall back to.
void switchPointer(std::string& current, std::string& previous, std::string next) {
  if (sameAppPointer(current, next)) return;
  // With current 1.2.0 and previous 1.1.0, a switch to 1.3.0 leaves current 1.3.0 and previous
  // 1.2.0. An empty current is not moved, so it cannot wipe out a previous pointer.
  if (!current.empty()) previous = std::move(current);
  current = std::move(next);
}

}  // namespace

InstalledState ReadState(const std::string& installDir) {
  const InstalledState empty;
  auto bytes = platform::ReadFile(StatePath(installDir));
  if (!bytes) return empty;
  auto doc = base::json::Reader::Parse(*bytes);
  if (!doc || !doc->IsObjectOrNull()) return empty;
  InstalledState st;
  // Replaces the default of 1, so that a file without schemaVersion cannot pass the check below.
  st.SchemaVersion = 0;
  doc->Int("schemaVersion", &st.SchemaVersion);
  doc->String("currentApp", &st.CurrentApp);
  doc->String("currentShell", &st.CurrentShell);
  doc->String("previousApp", &st.PreviousApp);
  doc->String("previousShell", &st.PreviousShell);
  if (!doc->ok() || st.SchemaVersion != 1) return empty;
  // Apart, so that a damaged serial costs the floor (0) and not the pointers.
  if (!doc->Int("releaseSerial", &st.ReleaseSerial) || st.ReleaseSerial < 0) st.ReleaseSerial = 0;
  trimPointers(st);
  return st;
}

std::string ReadCurrent(const std::string& installDir) {
  return std::string(base::TrimSpace(ReadState(installDir).CurrentApp));
}

std::string EncodeState(const InstalledState& st) {
  std::string out = "{\n  \"schemaVersion\": " + std::to_string(st.SchemaVersion) + ",\n  \"currentApp\": ";
  base::json::AppendString(out, st.CurrentApp);
  if (!st.CurrentShell.empty()) appendMember(out, "currentShell", st.CurrentShell);
  if (!st.PreviousApp.empty()) appendMember(out, "previousApp", st.PreviousApp);
  if (!st.PreviousShell.empty()) appendMember(out, "previousShell", st.PreviousShell);
  if (st.ReleaseSerial > 0) out += ",\n  \"releaseSerial\": " + std::to_string(st.ReleaseSerial);
  out += "\n}\n";
  return out;
}

er::Error WriteState(const std::string& installDir, InstalledState st) {
  // ReadState rejects schema 0, so a record left at 0 would be lost on the next read.
  if (st.SchemaVersion == 0) st.SchemaVersion = 1;
  // Comes before encoding, so a pointer of nothing but spaces becomes empty and is omitted.
  trimPointers(st);
  const std::string bytes = EncodeState(st);
  if (er::Error e = er::Lift(platform::MkdirAll(installDir))) return e;
  return WriteFileAtomic(StatePath(installDir), bytes);
}

er::Error CommitApp(const std::string& installDir, std::string_view pointer) {
  InstalledState st = ReadState(installDir);
  switchPointer(st.CurrentApp, st.PreviousApp, base::Trimmed(pointer));
  return WriteState(installDir, st);
}

er::Error CommitShell(const std::string& installDir, std::string_view id, std::string_view version) {
  InstalledState st = ReadState(installDir);
  switchPointer(st.CurrentShell, st.PreviousShell, ShellDirRel(id, version));
  return WriteState(installDir, st);
}

er::Error RaiseReleaseSerial(const std::string& installDir, std::int64_t serial) {
  InstalledState st = ReadState(installDir);
  // An equal serial also ends here, with success. A state without a serial counts as 0, so the
  // first one written is at least 1.
  if (serial <= st.ReleaseSerial) return {};
  st.ReleaseSerial = serial;
  return WriteState(installDir, st);
}

}  // namespace desktop
