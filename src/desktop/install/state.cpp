#include "desktop/install/state_internal.h"

#include "base/json.h"
#include "base/path.h"
#include "base/unicode.h"
#include "desktop/install/files_internal.h"
#include "desktop/install/layout.h"
#include "desktop/install/layout_internal.h"
#include "platform/fs.h"

namespace desktop {
InstalledState ReadState(const std::string& installDir) {
  const InstalledState empty;
  auto bytes = platform::ReadFile(StatePath(installDir));
  if (!bytes) return empty;
  auto doc = base::json::Reader::Parse(*bytes);
  if (!doc || !doc->IsObjectOrNull()) return empty;
  InstalledState st;
  st.SchemaVersion = 0;
  doc->Int("schemaVersion", &st.SchemaVersion);
  doc->String("currentApp", &st.CurrentApp);
  doc->String("currentShell", &st.CurrentShell);
  if (!doc->ok() || st.SchemaVersion != 1) return empty;
  // Apart, so that a damaged serial costs the floor (0) and not the pointers.
  if (!doc->Int("releaseSerial", &st.ReleaseSerial) || st.ReleaseSerial < 0) st.ReleaseSerial = 0;
  st.CurrentApp = std::string(base::TrimSpace(st.CurrentApp));
  st.CurrentShell = std::string(base::TrimSpace(st.CurrentShell));
  return st;
}

std::string ReadCurrent(const std::string& installDir) {
  return std::string(base::TrimSpace(ReadState(installDir).CurrentApp));
}

std::string EncodeState(const InstalledState& st) {
  std::string out = "{\n  \"schemaVersion\": " + std::to_string(st.SchemaVersion) + ",\n  \"currentApp\": ";
  base::json::AppendString(out, st.CurrentApp);
  if (!st.CurrentShell.empty()) {
    out += ",\n  \"currentShell\": ";
    base::json::AppendString(out, st.CurrentShell);
  }
  if (st.ReleaseSerial > 0) out += ",\n  \"releaseSerial\": " + std::to_string(st.ReleaseSerial);
  out += "\n}\n";
  return out;
}

er::Error WriteState(const std::string& installDir, InstalledState st) {
  if (st.SchemaVersion == 0) st.SchemaVersion = 1;
  st.CurrentApp = std::string(base::TrimSpace(st.CurrentApp));
  st.CurrentShell = std::string(base::TrimSpace(st.CurrentShell));
  const std::string bytes = EncodeState(st);
  if (er::Error e = er::Lift(platform::MkdirAll(installDir))) return e;
  return WriteFileAtomic(StatePath(installDir), bytes);
}

er::Error CommitApp(const std::string& installDir, std::string_view pointer) {
  InstalledState st = ReadState(installDir);
  st.CurrentApp = std::string(base::TrimSpace(pointer));
  return WriteState(installDir, st);
}

er::Error CommitShell(const std::string& installDir, std::string_view id, std::string_view version) {
  InstalledState st = ReadState(installDir);
  st.CurrentShell = ShellDirRel(id, version);
  return WriteState(installDir, st);
}

er::Error RaiseReleaseSerial(const std::string& installDir, std::int64_t serial) {
  InstalledState st = ReadState(installDir);
  if (serial <= st.ReleaseSerial) return {};
  st.ReleaseSerial = serial;
  return WriteState(installDir, st);
}

}  // namespace desktop
