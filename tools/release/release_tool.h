// korvex-release: release data from component archives, and a local stand-in of the cloud API.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace release_tool {

// Each returns the process exit status: 0 done, 1 failed, 2 bad usage.
int RunMake(const std::vector<std::string>& args);
int RunServe(const std::vector<std::string>& args);
int RunKeygen(const std::vector<std::string>& args);
int RunVerify(const std::vector<std::string>& args);
int RunBundle(const std::vector<std::string>& args);
int RunPack(const std::vector<std::string>& args);
int RunDelta(const std::vector<std::string>& args);

// A file's SHA-256 (64 lower-case hexadecimal digits) and size.
struct Digest {
  std::string hex;
  std::uint64_t size = 0;
};
// False when the file cannot be read.
bool DigestFile(const std::string& path, Digest& out);
std::string Sha256Hex(std::string_view data);

// One entry of an archive that the tool writes: a directory, or a file whose bytes come from
// data (when set; it must outlive the writing) or else from the file at path.
struct PackEntry {
  std::string name{};  // '/' separates elements
  std::string path{};
  const std::string* data = nullptr;
  bool dir = false;
  bool empty = false;  // a directory without anything in it
  bool executable = false;
};
// Writes entries, in the order given, into a new archive at path, every entry with the same time
// stamp and with attributes from its kind alone (directory 0755, executable file 0755, other file
// 0644), files deflated at level (0: stored). False with a message on any failure.
bool WriteArchive(const std::string& path, const std::vector<PackEntry>& entries, int level, std::string& error);
// Renames tmp over path; on failure removes tmp and says why.
bool ReplaceFile(const std::string& tmp, const std::string& path, std::string& error);

// A scratch directory of the tool's own: made by Create under near with a name nobody else can
// have chosen (.korvex-release-XXXXXX), and removed with everything in it when the object goes, or
// when a signal ends the tool first (SIGINT, SIGTERM, SIGHUP, SIGQUIT; the process then ends as the
// signal would have ended it). One at a time, made before the command starts any thread.
class WorkDir {
 public:
  WorkDir();
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  bool Create(const std::filesystem::path& near, std::string& error);
  const std::filesystem::path& Path() const { return path_; }

 private:
  struct Watch;
  std::filesystem::path path_;
  std::unique_ptr<Watch> watch_;
};

// One delta of a component as the release statement names it.
struct StatementDelta {
  std::string from, sha256;
  long long size = 0;
};
// One component as the release statement names it.
struct StatementComponent {
  std::string kind, id, version, sha256;
  long long size = 0;
  bool required = false;
  std::vector<StatementDelta> deltas{};
};
// What the release owner signs (the shell builds the same text): "korvex-release-v2", platform,
// serial, expires, latest, the number of components, then per component kind, id, version, sha256,
// size ("-" when negative), required ("true"/"false"), its number of deltas and per delta from,
// sha256 and size, each followed by LF.
std::string StatementText(const std::string& platform, long long serial, const std::string& expires,
                          const std::string& latest, const std::vector<StatementComponent>& components);

// A release owner's private key (ECDSA P-256), loaded from PEM.
class Signer {
 public:
  Signer();
  ~Signer();
  Signer(Signer&&) noexcept;

  bool Load(const std::string& pemPath, std::string& error);
  // The public key in the form of the build setting KORVEX_RELEASE_PUBLIC_KEYS.
  std::string PublicKey() const;
  // The standard base64 of r || s of a signature of text with SHA-256; empty on failure.
  std::string Sign(const std::string& text) const;

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// The placeholder that serve replaces with its own address in the release data it answers with.
inline constexpr const char* kBasePlaceholder = "${BASE}";

}  // namespace release_tool
