#include <gtest/gtest.h>

#include <string>

#include "platform/crypto.h"

namespace {

std::string hexOf(const std::string& data) {
  platform::Sha256 h;
  EXPECT_TRUE(h.Update(data).has_value());
  auto hex = h.FinalHex();
  EXPECT_TRUE(hex.has_value());
  return hex.value_or("");
}

struct Vector {
  const char* name;
  std::string input;
  const char* digest;
};

// FIPS 180-2 examples and the NIST long-message vector.
const Vector kVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"four_blocks",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"million_a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"nul_bytes", std::string(3, '\0'), "709e80c88487a2411e1ee4dfb9f22a861492d20c4765150c0c794abd70f8147c"},
};

class Sha256VectorTest : public ::testing::TestWithParam<Vector> {};

TEST_P(Sha256VectorTest, WholeInput) { EXPECT_EQ(hexOf(GetParam().input), GetParam().digest); }

TEST_P(Sha256VectorTest, SplitAtEveryBoundaryOfTheFirstBlocks) {
  const std::string& in = GetParam().input;
  // Splits around the 64-byte block edges are where an incremental digest goes wrong.
  for (std::size_t cut = 0; cut <= std::min<std::size_t>(in.size(), 130); ++cut) {
    platform::Sha256 h;
    ASSERT_TRUE(h.Update(std::string_view(in).substr(0, cut)).has_value());
    ASSERT_TRUE(h.Update(std::string_view(in).substr(cut)).has_value());
    EXPECT_EQ(h.FinalHex().value_or(""), GetParam().digest) << "cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(Fips, Sha256VectorTest, ::testing::ValuesIn(kVectors),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Sha256Test, ByteAtATime) {
  platform::Sha256 h;
  for (char c : std::string("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")) {
    ASSERT_TRUE(h.Update(std::string_view(&c, 1)).has_value());
  }
  EXPECT_EQ(h.FinalHex().value_or(""), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256Test, StartsOverAfterFinal) {
  platform::Sha256 h;
  ASSERT_TRUE(h.Update("something else").has_value());
  ASSERT_TRUE(h.Final().has_value());
  ASSERT_TRUE(h.Update("abc").has_value());
  auto d = h.Final();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(platform::HexLower(d->data(), d->size()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Nothing fed since: the digest of empty input.
  EXPECT_EQ(h.FinalHex().value_or(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256Test, MovedDigestCarriesItsState) {
  platform::Sha256 a;
  ASSERT_TRUE(a.Update("ab").has_value());
  platform::Sha256 b(std::move(a));
  ASSERT_TRUE(b.Update("c").has_value());
  EXPECT_EQ(b.FinalHex().value_or(""), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HexLowerTest, EveryNibble) {
  const std::uint8_t bytes[] = {0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(platform::HexLower(bytes, sizeof bytes), "000123456789abcdefff");
  EXPECT_EQ(platform::HexLower(bytes, 0), "");
}

}  // namespace
