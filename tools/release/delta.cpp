// korvex-release delta: the package that turns the tree unpacked from one component archive into the
// tree unpacked from the next, for updaters that have the first installed. The format is described
// in docs/ARCHITECTURE.md ("Delta packages"); the updater's side is src/desktop/delta/.
#include <divsufsort.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/case_fold.h"
#include "base/utf8.h"
#include "desktop/archive/entry_name_internal.h"
#include "release_tool.h"

namespace release_tool {
namespace {

namespace fs = std::filesystem;

// Base files above this size are not diffed: the suffix array's 32-bit offsets.
constexpr std::uint64_t kMaxDiffBytes = 1u << 30;
// What diffing may take unless --memory-limit says otherwise, in MiB: a 1 GiB base needs some 7 GiB.
constexpr std::uint64_t kDefaultMemoryLimitMiB = 8192;

int usage(const std::string& why) {
  std::fprintf(stderr, "korvex-release delta: %s (see korvex-release --help)\n", why.c_str());
  return 2;
}

// ---- the trees the shell unpacks ----

struct Node {
  bool dir = false;
  std::uint32_t mode = 0;  // permission bits, as the shell's unpacking gives them
  std::string blob{};      // a file's bytes, unpacked into the work directory
  Digest digest{};
};

// path ('/'-separated, as the shell places it) -> node
using Tree = std::map<std::string, Node>;

// The '/'-separated path where the shell unpacks an entry name, "" for a name it skips; nothing for a
// name this tool does not follow. The shell separates at '/' and '\' alike and drops empty and "."
// elements; names with "..", a colon or a control character, or that start like a network share,
// are read in ways a delta cannot rely on (or refused), so they make no delta.
std::optional<std::string> placeOf(const std::string& name) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (name.size() >= 2 && sep(name[0]) && sep(name[1])) return std::nullopt;
  std::string out;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = i;
    while (j < name.size() && !sep(name[j])) ++j;
    const std::string e = name.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") return std::nullopt;
    for (char c : e) {
      if (c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    }
    out += (out.empty() ? "" : "/") + e;
  }
  if (out.starts_with("..") || !base::ValidUtf8(out)) return std::nullopt;
  return out;
}

// The permission bits and kind the shell's zip reader gives an entry (its own rule).
void modeOf(zip_t* zip, zip_uint64_t index, const std::string& name, bool& dir, std::uint32_t& perm) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attrs = 0;
  (void)zip_file_get_external_attributes(zip, index, 0, &opsys, &attrs);
  const std::uint32_t mode = desktop::EntryMode(opsys, attrs, name);
  dir = (mode & desktop::kEntryTypeMask) == desktop::kEntryTypeDir;
  perm = mode & 0777;
}

// Unpacks the archive at path as the shell would (central directory order, later entries replacing
// earlier ones, parents made for files), its files as numbered blobs under work. False with a
// message for an archive the shell would refuse, or that a delta cannot describe exactly.
bool readTree(const std::string& path, const fs::path& work, Tree& tree, std::string& error) {
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (zip == nullptr) {
    error = "cannot open " + path + " as a zip archive";
    return false;
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> owner(zip, zip_discard);
  fs::create_directories(work);
  std::map<std::string, std::string> folded;  // fold key -> path, for names only letter case tells apart
  auto claim = [&](const std::string& p) {
    const auto [it, fresh] = folded.emplace(base::FoldCase(p), p);
    if (fresh || it->second == p) return true;
    error = path + ": " + it->second + " and " + p + " differ only in letter case; on Windows one replaces the other";
    return false;
  };
  auto fail = [&](const std::string& why) {
    error = path + ": " + why;
    return false;
  };
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  // Names unpacking refuses (a Windows alias or device, two names of one file) refuse the archive.
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    names.emplace_back(raw == nullptr ? "" : raw);
  }
  std::vector<desktop::NamedEntry> named;
  for (const std::string& n : names) named.push_back({n, !n.empty() && (n.back() == '/' || n.back() == '\\')});
  if (std::string why = desktop::EntryNamesProblem(named); !why.empty()) return fail(why);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(zip, index, ZIP_FL_ENC_RAW);  // the bytes as stored, as the shell reads them
    if (raw == nullptr) return fail("cannot read the name of entry " + std::to_string(i));
    const std::string name = raw;
    const auto place = placeOf(name);
    if (!place) return fail("entry \"" + name + "\" has a name a delta cannot rely on");
    if (place->empty()) continue;
    bool dir = false;
    std::uint32_t perm = 0;
    modeOf(zip, index, name, dir, perm);
    // Every parent is a directory; a file in the way fails the shell's unpacking.
    for (std::size_t at = place->find('/'); at != std::string::npos; at = place->find('/', at + 1)) {
      const std::string parent = place->substr(0, at);
      auto it = tree.find(parent);
      if (it != tree.end() && !it->second.dir) return fail("\"" + name + "\" lies below the file " + parent);
      if (it == tree.end()) {
        if (!claim(parent)) return false;
        tree[parent] = Node{.dir = true};
      }
    }
    auto it = tree.find(*place);
    if (it != tree.end() && it->second.dir != dir) return fail("\"" + name + "\" is both a file and a directory");
    if (!claim(*place)) return false;
    if (dir) {
      tree[*place] = Node{.dir = true};
      continue;
    }
    zip_stat_t st;
    if (zip_stat_index(zip, index, 0, &st) != 0) return fail("cannot read entry \"" + name + "\"");
    if (st.encryption_method != ZIP_EM_NONE) return fail("entry \"" + name + "\" is encrypted");
    if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
      return fail("entry \"" + name + "\" is compressed with a method the shell cannot read");
    }
    const std::string blob = (work / std::to_string(i)).string();
    {
      std::unique_ptr<zip_file_t, decltype(&zip_fclose)> in(zip_fopen_index(zip, index, 0), zip_fclose);
      std::ofstream out(blob, std::ios::binary | std::ios::trunc);
      if (!in || !out) return fail("cannot unpack entry \"" + name + "\"");
      std::vector<char> buf(1 << 20);
      for (;;) {
        const zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
        if (n < 0) return fail("cannot unpack entry \"" + name + "\": " + zip_file_strerror(in.get()));
        if (n == 0) break;
        out.write(buf.data(), n);
      }
      if (!out.flush()) return fail("cannot write " + blob);
    }
    Node node{.dir = false, .mode = perm, .blob = blob};
    if (!DigestFile(blob, node.digest)) return fail("cannot read " + blob);
    tree[*place] = std::move(node);
  }
  return true;
}

std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  std::string s(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  if (!in.read(s.data(), static_cast<std::streamsize>(s.size()))) return std::nullopt;
  return s;
}

// The size of data deflated as the package stores it; once it passes limit, only that it did.
std::uint64_t deflatedSize(const std::string& data, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return data.size();
  std::vector<unsigned char> out(1 << 16);
  std::uint64_t total = 0;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  std::size_t left = data.size();
  int ret;
  do {
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    if (z.avail_in == 0 && left > 0) {
      z.avail_in = chunk;
      left -= chunk;
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    ret = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    total += out.size() - z.avail_out;
  } while ((ret == Z_OK || ret == Z_BUF_ERROR) && total <= limit);
  deflateEnd(&z);
  return ret == Z_STREAM_END || total > limit ? total : data.size();
}

// ---- the diff: bsdiff's, over a suffix array from libdivsufsort ----

// korvex-delta-2's streams: the control values as varints, each kind in a stream of its own (seek
// zigzag-coded), then the difference and extra bytes.
struct Patch {
  std::string seek, add, copy, diff, extra;
};

void putVarint(std::string& s, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) s += static_cast<char>((v & 0x7f) | 0x80);
  s += static_cast<char>(v);
}

// How many bytes a and b have in common from their start; eight at a time where it can.
static_assert(std::endian::native == std::endian::little, "the first differing byte is found from the low end");
std::int64_t matchLen(const unsigned char* a, std::int64_t alen, const unsigned char* b, std::int64_t blen) {
  const std::int64_t n = std::min(alen, blen);
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return i + __builtin_ctzll(x ^ y) / 8;  // the first differing byte, little-endian
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The longest match of b in old among the suffixes sa[st..en], and where it starts.
std::int64_t search(const std::vector<saidx_t>& sa, const unsigned char* old, std::int64_t oldSize,
                    const unsigned char* b, std::int64_t blen, std::int64_t st, std::int64_t en, std::int64_t& pos) {
  while (en - st >= 2) {
    const std::int64_t x = st + (en - st) / 2;
    const std::int64_t n = std::min<std::int64_t>(oldSize - sa[x], blen);
    if (std::memcmp(old + sa[x], b, static_cast<std::size_t>(n)) < 0) {
      st = x;
    } else {
      en = x;
    }
  }
  const std::int64_t x = matchLen(old + sa[st], oldSize - sa[st], b, blen);
  const std::int64_t y = matchLen(old + sa[en], oldSize - sa[en], b, blen);
  pos = x > y ? sa[st] : sa[en];
  return std::max(x, y);
}

// Colin Percival's bsdiff (4.3) matching; records come out as the updater reads them: seek, add, copy.
// bsdiff's records seek after they write, and may write nothing; here each seek moves to the record
// after it, and records that write nothing only add their seek to the next one.
Patch makePatch(const std::string& oldText, const std::string& newText) {
  const auto* old = reinterpret_cast<const unsigned char*>(oldText.data());
  const auto* nu = reinterpret_cast<const unsigned char*>(newText.data());
  const auto oldSize = static_cast<std::int64_t>(oldText.size());
  const auto newSize = static_cast<std::int64_t>(newText.size());
  std::vector<saidx_t> sa(oldText.size());
  divsufsort(old, sa.data(), static_cast<saidx_t>(oldSize));

  Patch p;
  p.diff.reserve(newText.size());
  std::int64_t seek = 0;  // pending: where the next record starts, from where the last one left off
  auto emit = [&](std::int64_t add, std::int64_t copy, std::int64_t seekAfter) {
    if (add > 0 || copy > 0) {
      putVarint(p.seek, (static_cast<std::uint64_t>(seek) << 1) ^ static_cast<std::uint64_t>(seek >> 63));
      putVarint(p.add, static_cast<std::uint64_t>(add));
      putVarint(p.copy, static_cast<std::uint64_t>(copy));
      seek = 0;
    }
    seek += seekAfter;
  };

  std::int64_t scan = 0, len = 0, pos = 0, lastScan = 0, lastPos = 0, lastOffset = 0;
  while (scan < newSize) {
    std::int64_t oldScore = 0;
    for (std::int64_t scsc = scan += len; scan < newSize; ++scan) {
      len = search(sa, old, oldSize, nu + scan, newSize - scan, 0, oldSize - 1, pos);
      for (; scsc < scan + len; ++scsc) {
        if (scsc + lastOffset < oldSize && old[scsc + lastOffset] == nu[scsc]) ++oldScore;
      }
      if ((len == oldScore && len != 0) || len > oldScore + 8) break;
      if (scan + lastOffset < oldSize && old[scan + lastOffset] == nu[scan]) --oldScore;
    }
    if (len == oldScore && scan != newSize) continue;

    // How far to extend the last match forward, and this one backward, keeping more than half equal.
    std::int64_t s = 0, best = 0, lenF = 0;
    for (std::int64_t i = 0; lastScan + i < scan && lastPos + i < oldSize;) {
      if (old[lastPos + i] == nu[lastScan + i]) ++s;
      ++i;
      if (s * 2 - i > best * 2 - lenF) {
        best = s;
        lenF = i;
      }
    }
    std::int64_t lenB = 0;
    if (scan < newSize) {
      s = 0;
      best = 0;
      for (std::int64_t i = 1; scan >= lastScan + i && pos >= i; ++i) {
        if (old[pos - i] == nu[scan - i]) ++s;
        if (s * 2 - i > best * 2 - lenB) {
          best = s;
          lenB = i;
        }
      }
    }
    if (lastScan + lenF > scan - lenB) {
      const std::int64_t overlap = (lastScan + lenF) - (scan - lenB);
      std::int64_t lenS = 0;
      s = 0;
      best = 0;
      for (std::int64_t i = 0; i < overlap; ++i) {
        if (nu[lastScan + lenF - overlap + i] == old[lastPos + lenF - overlap + i]) ++s;
        if (nu[scan - lenB + i] == old[pos - lenB + i]) --s;
        if (s > best) {
          best = s;
          lenS = i + 1;
        }
      }
      lenF += lenS - overlap;
      lenB -= lenS;
    }

    for (std::int64_t i = 0; i < lenF; ++i) p.diff += static_cast<char>(nu[lastScan + i] - old[lastPos + i]);
    const std::int64_t copy = (scan - lenB) - (lastScan + lenF);
    p.extra.append(newText, static_cast<std::size_t>(lastScan + lenF), static_cast<std::size_t>(copy));
    emit(lenF, copy, (pos - lenB) - (lastPos + lenF));
    lastScan = scan - lenB;
    lastPos = pos - lenB;
    lastOffset = pos - scan;
  }
  return p;
}

// ---- planning and writing the package ----

enum class Op { Unchanged, Patched, New };

struct Planned {
  std::string path;
  const Node* node = nullptr;
  Op op = Op::New;
  std::string base{};
  const Node* baseNode = nullptr;
};

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// How each file of the new tree may be made: unchanged from a base file with the same bytes (the same
// path first), else a candidate for a patch against the base file of the same path, or of the same
// name among the files the new tree no longer has; else new. Op::Patched here only names the candidate.
std::vector<Planned> choose(const Tree& oldTree, const Tree& newTree) {
  std::map<std::string, std::string> oldBySha;  // digest -> first path in byte order
  std::map<std::string, std::string> goneByName;
  for (const auto& [path, node] : oldTree) {
    if (node.dir) continue;
    oldBySha.emplace(node.digest.hex, path);
    const auto it = newTree.find(path);
    if (it == newTree.end() || it->second.dir) goneByName.emplace(baseName(path), path);
  }
  std::vector<Planned> out;
  for (const auto& [path, node] : newTree) {
    if (node.dir) continue;
    Planned f{.path = path, .node = &node};
    const auto same = oldTree.find(path);
    const bool samePathFile = same != oldTree.end() && !same->second.dir;
    if (samePathFile && same->second.digest.hex == node.digest.hex) {
      f.op = Op::Unchanged;
      f.base = path;
    } else if (const auto it = oldBySha.find(node.digest.hex); it != oldBySha.end()) {
      f.op = Op::Unchanged;
      f.base = it->second;
    } else {
      std::string candidate;
      if (samePathFile) {
        candidate = path;
      } else if (const auto g = goneByName.find(baseName(path)); g != goneByName.end()) {
        candidate = g->second;
      }
      const Node* base = candidate.empty() ? nullptr : &oldTree.at(candidate);
      if (base != nullptr && base->digest.size > 0 && node.digest.size > 0 && base->digest.size <= kMaxDiffBytes &&
          node.digest.size <= kMaxDiffBytes) {
        f.op = Op::Patched;
        f.base = candidate;
        f.baseNode = base;
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

// What diffing one pair holds at its peak: both files, the suffix array (four bytes per base byte)
// and the difference and extra streams (together the size of the new file at most).
std::uint64_t memoryFor(const Planned& f) {
  return f.op == Op::Patched ? 5 * f.baseNode->digest.size + 2 * f.node->digest.size : 0;
}

constexpr const char* kStreamNames[] = {"seek", "add", "copy", "diff", "extra"};

// Diffs each candidate; keeps the patch where it is smaller than the file deflated, else makes the
// file new. Patches go to work.
bool diffAll(std::vector<Planned>& files, const fs::path& work, std::string& error) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    Planned& f = files[i];
    if (f.op != Op::Patched) continue;
    const auto oldText = readWhole(f.baseNode->blob);
    const auto newText = readWhole(f.node->blob);
    if (!oldText || !newText) {
      error = "cannot read the unpacked " + (oldText ? f.path : f.base);
      return false;
    }
    const Patch p = makePatch(*oldText, *newText);
    const std::string* parts[] = {&p.seek, &p.add, &p.copy, &p.diff, &p.extra};
    std::uint64_t patchSize = 0;
    for (const std::string* part : parts) patchSize += deflatedSize(*part);
    if (patchSize >= deflatedSize(*newText, patchSize)) {
      f.op = Op::New;
      f.base.clear();
      f.baseNode = nullptr;
      continue;
    }
    // The patched files' streams follow one another in listing order.
    for (std::size_t k = 0; k < 5; ++k) {
      const fs::path at = work / kStreamNames[k];
      std::ofstream o(at, std::ios::binary | std::ios::app);
      o.write(parts[k]->data(), static_cast<std::streamsize>(parts[k]->size()));
      if (!o.flush()) {
        error = "cannot write " + at.string();
        return false;
      }
    }
  }
  return true;
}

std::string listingOf(const std::string& from, const Digest& archive, const Tree& newTree,
                      const std::vector<Planned>& files) {
  nlohmann::ordered_json dirs = nlohmann::ordered_json::array(), list = nlohmann::ordered_json::array();
  for (auto it = newTree.begin(); it != newTree.end(); ++it) {
    // An empty directory: the next path in byte order is not below it.
    const auto next = std::next(it);
    if (it->second.dir && (next == newTree.end() || !next->first.starts_with(it->first + "/")))
      dirs.push_back(it->first);
  }
  for (const Planned& f : files) {
    nlohmann::ordered_json j;
    j["Path"] = f.path;
    j["Size"] = f.node->digest.size;
    j["Sha256"] = f.node->digest.hex;
    j["Mode"] = f.node->mode;
    j["Op"] = f.op == Op::Unchanged ? "unchanged" : f.op == Op::Patched ? "patched" : "new";
    if (f.op != Op::New) j["Base"] = f.base;
    if (f.op == Op::Patched) {
      j["BaseSize"] = f.baseNode->digest.size;
      j["BaseSha256"] = f.baseNode->digest.hex;
    }
    list.push_back(std::move(j));
  }
  nlohmann::ordered_json l;
  l["Format"] = "korvex-delta-2";
  l["From"] = from;
  l["Sha256"] = archive.hex;
  l["Size"] = archive.size;
  l["Dirs"] = std::move(dirs);
  l["Files"] = std::move(list);
  return l.dump();
}

}  // namespace

int RunDelta(const std::vector<std::string>& args) {
  std::string from, to, out, fromVersion, limitText;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string* into = args[i] == "--from"           ? &from
                        : args[i] == "--to"           ? &to
                        : args[i] == "--out"          ? &out
                        : args[i] == "--from-version" ? &fromVersion
                        : args[i] == "--memory-limit" ? &limitText
                                                      : nullptr;
    if (into == nullptr || i + 1 >= args.size()) return usage("unknown argument " + args[i]);
    *into = args[++i];
  }
  std::uint64_t memoryLimit = kDefaultMemoryLimitMiB;
  if (!limitText.empty()) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(limitText.c_str(), &end, 10);
    if (errno != 0 || end == limitText.c_str() || *end != '\0' || v == 0 || v > (1ull << 40) || limitText[0] == '-') {
      return usage("--memory-limit is a number of MiB");
    }
    memoryLimit = v;
  }
  if (from.empty() || to.empty() || out.empty() || fromVersion.empty()) {
    return usage("--from, --from-version, --to and --out are required");
  }
  if (!desktop::PlainVersion(fromVersion))
    return usage("--from-version is a version: no slash, backslash, colon or blanks");

  // Unpacked trees, patches and the package being written live in a work directory of the tool's
  // own beside the output (so the package is renamed into place), gone however the command ends.
  WorkDir workDir;
  std::string error;
  if (!workDir.Create(fs::path(out).parent_path(), error)) {
    std::fprintf(stderr, "korvex-release delta: %s\n", error.c_str());
    return 1;
  }
  const fs::path& work = workDir.Path();
  const std::string tmp = (work / "package.zip").string();
  Tree oldTree, newTree;
  std::vector<Planned> files;
  Digest archive, digest;
  bool ok = false;
  try {
    ok = readTree(from, work / "old", oldTree, error) && readTree(to, work / "new", newTree, error);
    if (ok && !DigestFile(to, archive)) {
      error = "cannot read " + to;
      ok = false;
    }
    if (ok) {
      files = choose(oldTree, newTree);
      // The largest diff decides the memory; said before the diffing starts, and refused past the limit.
      const Planned* largest = nullptr;
      for (const Planned& f : files) {
        if (largest == nullptr || memoryFor(f) > memoryFor(*largest)) largest = &f;
      }
      const std::uint64_t need = largest != nullptr ? memoryFor(*largest) : 0, mib = 1u << 20;
      if (need > 0) {
        std::printf("Memory %llu MiB for the largest base, %s (%llu bytes); the limit is %llu MiB (--memory-limit)\n",
                    static_cast<unsigned long long>((need + mib - 1) / mib), largest->base.c_str(),
                    static_cast<unsigned long long>(largest->baseNode->digest.size),
                    static_cast<unsigned long long>(memoryLimit));
        std::fflush(stdout);
      }
      if (need > memoryLimit * mib) {
        error = "diffing " + largest->base + " needs about " + std::to_string((need + mib - 1) / mib) +
                " MiB, more than the limit of " + std::to_string(memoryLimit) + " MiB (--memory-limit MIB)";
        ok = false;
      }
    }
    fs::create_directories(work / "patch");
    ok = ok && diffAll(files, work / "patch", error);
    std::string listing;
    std::vector<PackEntry> entries;
    if (ok) {
      listing = listingOf(fromVersion, archive, newTree, files);
      entries.push_back({.name = "delta.json", .data = &listing});
      // The new files' bytes one after the other, in listing order, as one entry.
      const fs::path fresh = work / "new-files";
      bool anyNew = false, anyPatched = false;
      {
        std::ofstream o(fresh, std::ios::binary | std::ios::trunc);
        for (const Planned& f : files) {
          anyPatched = anyPatched || f.op == Op::Patched;
          if (f.op != Op::New) continue;
          anyNew = true;
          std::ifstream in(f.node->blob, std::ios::binary);
          if (f.node->digest.size > 0) o << in.rdbuf();
        }
        if (!o.flush()) {
          error = "cannot write " + fresh.string();
          ok = false;
        }
      }
      if (anyNew) entries.push_back({.name = "new", .path = fresh.string()});
      for (const char* stream : kStreamNames) {
        if (anyPatched)
          entries.push_back({.name = std::string("patch/") + stream, .path = (work / "patch" / stream).string()});
      }
      ok = ok && WriteArchive(tmp, entries, 9, error);
      if (ok && !DigestFile(tmp, digest)) {
        error = "cannot read " + tmp;
        ok = false;
      }
      // A package that saves nothing would only cost the updater its work: the archive is for that.
      if (ok && digest.size >= archive.size) {
        error = "the package (" + std::to_string(digest.size) + " bytes) is not smaller than the archive (" +
                std::to_string(archive.size) + " bytes); publish the archive without a delta";
        ok = false;
      }
      ok = ok && ReplaceFile(tmp, out, error);
    }
  } catch (const std::exception& e) {
    error = e.what();
    ok = false;
  }
  if (!ok) {
    std::fprintf(stderr, "korvex-release delta: %s\n", error.c_str());
    return 1;
  }
  std::size_t counts[3] = {};
  for (const Planned& f : files) ++counts[static_cast<int>(f.op)];
  std::printf("Sha256 %s\nSize %llu\nRatio %.4f\nFiles %zu unchanged, %zu patched, %zu new\n", digest.hex.c_str(),
              static_cast<unsigned long long>(digest.size),
              archive.size > 0 ? static_cast<double>(digest.size) / static_cast<double>(archive.size) : 0.0, counts[0],
              counts[1], counts[2]);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace release_tool
