// A throwaway install directory for the installer tests, with component archives
// built by the test zip writer and served by the loopback test server, a progress
// recorder, a request context whose log lines are kept, and the install tree as data.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "desktop/install/state.h"
#include "desktop/install/version_record_internal.h"
#include "desktop/release/release.h"
#include "desktop/transfer/download.h"
#include "desktop/transfer/download_internal.h"
#include "log/context_log.h"
#include "log_recorder.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/process.h"
#include "server_fixture.h"
#include "support/http_server.h"
#include "support/zip_writer.h"
#include "test_util.h"

namespace ktest {

// Relative path ('/'-separated) -> content; directories end in '/' and map to "".
using Tree = std::map<std::string, std::string>;

// Adds the tree below root/rel to out, by path relative to root.
inline void walkTree(const std::string& root, const std::string& rel, Tree& out) {
  auto list = platform::ListDir(rel.empty() ? root : base::path::Join({root, rel}));
  if (!list) {
    out[rel + "/"] = "<unreadable directory>";
    return;
  }
  for (const platform::DirEntry& e : *list) {
    const std::string r = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.is_symlink) {
      out[r] = "<symbolic link>";
    } else if (e.is_dir) {
      out[r + "/"] = "";
      walkTree(root, r, out);
    } else {
      out[r] = readFile(base::path::Join({root, r}));
    }
  }
}

// The tree below root.
inline Tree snapshot(const std::string& root) {
  Tree t;
  walkTree(root, "", t);
  return t;
}

// The differences as "+ added", "- removed" and "~ changed" lines; "" when equal. Contents
// are not printed: some cases carry megabytes.
inline std::string changes(const Tree& before, const Tree& after) {
  std::string out;
  for (const auto& [path, data] : before) {
    auto it = after.find(path);
    if (it == after.end()) {
      out += "- " + path + "\n";
    } else if (it->second != data) {
      out += "~ " + path + "\n";
    }
  }
  for (const auto& [path, data] : after) {
    if (!before.contains(path)) out += "+ " + path + "\n";
  }
  return out;
}

class InstallTest : public ServerFixture<> {
 protected:
  void SetUp() override {
    auto [ctx, holder] = klog::EnsureMessage(base::Background());
    holder->WithLogger(rec_);
    ctx_ = ctx;
    progress_ = [this](std::int64_t done, std::int64_t total) { calls_.emplace_back(done, total); };
  }

  // The install directory; it does not exist until something creates it.
  std::string Install() const { return dir_ / "Korvex \xe6\xb5\x8b"; }
  // A path under the install directory, written with '/'.
  std::string P(const std::string& rel) const { return base::path::Join({Install(), rel}); }
  bool Exists(const std::string& rel) const { return platform::Stat(P(rel)).has_value(); }
  void Write(const std::string& rel, const std::string& data) const { writeFile(P(rel), data); }
  std::string Read(const std::string& rel) const { return readFile(P(rel)); }
  // Gives the version directory rel the updater's record of its files, as an install leaves it.
  void Record(const std::string& rel) const {
    const er::Error e = desktop::recordVersionFiles(P(rel));
    EXPECT_FALSE(e) << rel << ": " << e.Text();
  }
  // The entries of the version directory rel but the updater's record of its files, which must be there.
  std::vector<std::string> ListVersion(const std::string& rel) const {
    EXPECT_TRUE(Exists(rel + "/" + std::string(desktop::kVersionRecordName))) << rel << " has no record";
    std::vector<std::string> names = List(rel);
    std::erase(names, std::string(desktop::kVersionRecordName));
    return names;
  }
  // The tree below the version directory rel, without its record.
  Tree VersionTree(const std::string& rel) const {
    Tree t = snapshot(P(rel));
    t.erase(std::string(desktop::kVersionRecordName));
    return t;
  }
  std::vector<std::string> List(const std::string& rel) const {
    std::vector<std::string> names;
    if (auto l = platform::ListDir(P(rel))) {
      for (const auto& e : *l) names.push_back(e.name);
    }
    return names;
  }

  // A component of kind whose archive holds entries, served by the test server.
  desktop::Component Serve(const std::string& kind, const std::string& id, const std::string& version,
                           const std::vector<ZipItem>& entries) {
    return ServeBytes(kind, id, version, BuildZip(entries));
  }
  desktop::Component ServeBytes(const std::string& kind, const std::string& id, const std::string& version,
                                const std::string& bytes) {
    static std::atomic<int> counter{0};
    const std::string path =
        "/blob/" + std::to_string(platform::CurrentProcessId()) + "-" + std::to_string(counter++) + ".zip";
    if (server_->ok()) {
      platform::HttpRequest put;
      put.method = "PUT";
      put.url = server_->Url(path);
      put.body = bytes;
      put.timeout = std::chrono::seconds(30);
      auto r = platform::HttpFetch(put);
      EXPECT_TRUE(r && r->response.status == 200) << "cannot store " << path;
    }
    desktop::Component c;
    c.Id = id;
    c.Kind = kind;
    c.Version = version;
    c.Url = server_->Url(path);
    c.Sha256 = sha256Hex(bytes);
    c.Size = static_cast<std::int64_t>(bytes.size());
    return c;
  }
  // A component whose archive is not there: any download attempt fails.
  desktop::Component Unserved(const std::string& kind, const std::string& id, const std::string& version) {
    desktop::Component c;
    c.Id = id;
    c.Kind = kind;
    c.Version = version;
    c.Url = server_->Url("/blob/never-stored.zip");
    c.Sha256 = sha256Hex("");
    return c;
  }

  // The messages logged at warning level, in order.
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& l : rec_->lines()) {
      if (l.level == klog::LevelWarn) out.push_back(l.message);
    }
    return out;
  }

  // Nothing transient is left in the install directory after an installer returns.
  void ExpectNoLeftovers() const {
    EXPECT_FALSE(Exists(std::string(desktop::kUpdateArchiveName))) << "the archive was not deleted";
    for (const char* area : {"app/korvex", "shell", "runtime"}) {
      std::vector<std::string> dirs = {area};
      if (std::string(area) != "app/korvex") {
        for (const auto& id : List(area)) dirs.push_back(std::string(area) + "/" + id);
      }
      for (const auto& d : dirs) {
        for (const auto& name : List(d)) {
          EXPECT_FALSE(name.ends_with(".partial")) << d << "/" << name;
          EXPECT_FALSE(name.ends_with(".tmp")) << d << "/" << name;
        }
      }
    }
    for (const auto& name : List("")) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  }

  // The install directory as it is now.
  Tree Snapshot() const { return snapshot(Install()); }

  // Makes the next state-file write fail: its temporary name is taken by a directory.
  void BlockStateWrites() const { Write("state.json.tmp/keep", "x"); }

  TempDir dir_{"install"};
  std::shared_ptr<RecordingLogger> rec_ = std::make_shared<RecordingLogger>();
  base::ContextPtr ctx_;
  std::vector<std::pair<std::int64_t, std::int64_t>> calls_;
  desktop::ProgressFunc progress_;
};

}  // namespace ktest
