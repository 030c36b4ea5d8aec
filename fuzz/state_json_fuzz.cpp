// libFuzzer target for the lenient JSON record reader and the state file read through it:
// any bytes as a document, and as state.json in a private install directory.
//   cmake --build build/fuzz --target state_json_fuzz
//   build/fuzz/state_json_fuzz -max_total_time=120 build/fuzz-corpus/state_json fuzz/corpus/state_json
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/install/state.h"
#include "desktop/install/state_internal.h"
#include "platform/fs.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string& installDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/korvex-state-fuzz-XXXXXX";
    const char* made = mkdtemp(tmpl);
    check(made != nullptr);
    return std::string(made);
  }();
  return dir;
}

// Every accessor on a parsed document, nested ones included; a raw member re-parses alone.
void readAll(base::json::Reader r, int depth) {
  if (depth > 3) return;
  for (const char* key : {"a", "Latest", "Components", "schemaVersion", "currentApp", "x"}) {
    std::string s;
    std::int64_t i = 0;
    bool b = false;
    double f = 0;
    r.String(key, &s);
    r.Int(key, &i);
    r.Bool(key, &b);
    r.Float(key, &f);
    std::vector<std::string> strings;
    r.StringArray(key, &strings);
    if (const std::optional<std::string> raw = r.Raw(key)) check(base::json::Reader::Parse(*raw).has_value());
    base::json::Reader nested = r;
    if (r.Object(key, &nested) && nested.ok()) readAll(nested, depth + 1);
    std::vector<base::json::Reader> items;
    if (r.ObjectArray(key, &items)) {
      for (auto& item : items) readAll(item, depth + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  if (auto doc = base::json::Reader::Parse(raw)) readAll(*doc, 0);

  check(platform::WriteFile(installDir() + "/state.json", raw).has_value());
  const desktop::InstalledState st = desktop::ReadState(installDir());
  check(st.ReleaseSerial >= 0);
  // Whatever reads back is what writing it again would produce.
  if (!st.CurrentApp.empty() || !st.CurrentShell.empty() || !st.PreviousApp.empty() || !st.PreviousShell.empty()) {
    const er::Error written = desktop::WriteState(installDir(), st);
    check(!written);
    const desktop::InstalledState again = desktop::ReadState(installDir());
    check(again.CurrentApp == st.CurrentApp && again.CurrentShell == st.CurrentShell &&
          again.PreviousApp == st.PreviousApp && again.PreviousShell == st.PreviousShell && again.SchemaVersion == 1 &&
          again.ReleaseSerial == st.ReleaseSerial);
    check(platform::ReadFile(installDir() + "/state.json").value_or("") == desktop::EncodeState(st));
  }
  return 0;
}
