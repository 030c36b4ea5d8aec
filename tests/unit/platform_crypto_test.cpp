/*
 * Holds the SHA-256 and ECDSA P-256 wrappers against known answers. The digest tests feed the same
 * inputs whole, in two pieces and byte by byte, and expect the same published digest each time,
 * which covers the buffering between calls. The signature tests import one fixed public key,
 * accept one fixed signature, and expect a refusal once message, signature or key is altered.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto.h"

namespace {

std::string hexOf(const std::string& data) {
  platform::Sha256 h;
  EXPECT_TRUE(h.Update(data).has_value());
  auto hex = h.FinalHex();
  EXPECT_TRUE(hex.has_value());
  // A failed step is recorded above and gives an empty string here, so the comparison fails
  // without reading a missing value.
  return hex.value_or("");
}

struct Vector {
  const char* name;
  // A std::string and not a char pointer, because one input consists of zero bytes and would
  // otherwise end at the first.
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
  // The limit of 130 takes the cut past the block edges at 64 and 128, yet holds the million-byte
  // input to 131 runs.
  const std::string& in = GetParam().input;
  // Splits around the 64-byte block edges are where an incremental digest goes wrong.
  for (std::size_t cut = 0; cut <= std::min<std::size_t>(in.size(), 130); ++cut) {
    platform::Sha256 h;
    // A cut at 0, or at the full size of a short input, makes one of the two pieces empty. Feeding
    // nothing must succeed and leave the digest unchanged.
    ASSERT_TRUE(h.Update(std::string_view(in).substr(0, cut)).has_value());
    ASSERT_TRUE(h.Update(std::string_view(in).substr(cut)).has_value());
    EXPECT_EQ(h.FinalHex().value_or(""), GetParam().digest) << "cut at " << cut;
  }
}

// The vector's name becomes part of the test name, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fips, Sha256VectorTest, ::testing::ValuesIn(kVectors),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Sha256Test, ByteAtATime) {
  platform::Sha256 h;
  for (char c : std::string("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")) {
    // The view points at the loop variable, which changes with the next step, so Update has to
    // take in the byte before it returns.
    ASSERT_TRUE(h.Update(std::string_view(&c, 1)).has_value());
  }
  EXPECT_EQ(h.FinalHex().value_or(""), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256Test, StartsOverAfterFinal) {
  platform::Sha256 h;
  ASSERT_TRUE(h.Update("something else").has_value());
  // The result is thrown away; the call is here to show that Final clears what was fed before, or
  // the next digest would include "something else".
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
  // Moved in mid-message: "ab" does not fill a block, so the bytes still waiting have to move
  // along for "c" to complete "abc".
  platform::Sha256 b(std::move(a));
  ASSERT_TRUE(b.Update("c").has_value());
  EXPECT_EQ(b.FinalHex().value_or(""), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HexLowerTest, EveryNibble) {
  // Between them the high and low halves of these bytes show all 16 digits, and 0x00 and 0x01 show
  // that leading zeros are printed.
  const std::uint8_t bytes[] = {0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(platform::HexLower(bytes, sizeof bytes), "000123456789abcdefff");
  EXPECT_EQ(platform::HexLower(bytes, 0), "");
}

// ---- ECDSA P-256 with SHA-256 ----

std::vector<std::uint8_t> fromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // Comparing i + 1 with the size avoids a subtraction that would wrap around on empty input. A
  // single digit left at the end is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A key pair and a signature made once with the openssl command line (the DER signature's
// r and s written out), so that the check is held against another implementation.
const std::string kEcMessage = "korvex-component-v1\napp\nkorvex\n1.2.0\n";
const std::string kEcX = "f275eb6c5e4f29cb7e23d91a71e89a821c6c2cfe43462eb85a764ebfab39f4b3";
const std::string kEcY = "2b7c7bb0fbbb550dc9d23be1e0c5369da9c7040fea271ae30cffd2a0eb86fe1a";
// The uncompressed form is the byte 04 followed by X and Y, 1 + 32 + 32 = 65 bytes. The two
// strings must be defined above this line, as globals in a file are initialised from top to
// bottom.
const std::vector<std::uint8_t> kEcPoint = fromHex("04" + kEcX + kEcY);
const std::string kEcR = "b0133166eea297c25484ecd1e3521d0d30fcd689791b1ec9658621f3487d8b97";
const std::string kEcS = "e4e2956865a81042c6b3aa24a108342c0bfc916e8ef14489f528262f0a16f4a9";
// Verify takes r and s simply joined, 32 bytes each, and not the DER form.
const std::vector<std::uint8_t> kEcSignature = fromHex(kEcR + kEcS);
const std::vector<std::uint8_t> kOtherPoint = fromHex(
    "04f8f91db852dcb08fd88056c7e91ad3ca94ee4aa738ca0e0c9b95496548a7a466"
    "4e3af30174ff79a5c6e2a82c1738a08a0835e103587729b28041484998d88267");

TEST(EcdsaP256Test, VerifiesASignatureMadeElsewhere) {
  auto key = platform::EcdsaP256PublicKey::Import(kEcPoint);
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_TRUE(key->Verify(kEcMessage, kEcSignature));
  // Imported once, checked many times.
  EXPECT_TRUE(key->Verify(kEcMessage, kEcSignature));
}

TEST(EcdsaP256Test, RefusesEveryAlteredSignatureMessageOrKey) {
  auto key = platform::EcdsaP256PublicKey::Import(kEcPoint);
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  // The signature is taken by value, so the shared constant stays intact. Indexes 0 to 31 fall in
  // r and 32 to 63 in s.
  auto changed = [](std::vector<std::uint8_t> sig, std::size_t at, std::uint8_t x) {
    sig[at] ^= x;
    return sig;
  };
  // Valid r and s lie between 1 and the order minus 1, so this value and zero are the nearest ones
  // outside the range.
  const std::string order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  struct Case {
    const char* label;
    std::string message;
    std::vector<std::uint8_t> signature;
  };
  const std::vector<Case> cases = {
      {"message with one byte more", kEcMessage + "\n", kEcSignature},
      {"message with one bit flipped", "korvex-component-v1\napp\nkorvex\n1.2.1\n", kEcSignature},
      {"r changed", kEcMessage, changed(kEcSignature, 3, 0x01)},
      {"s changed", kEcMessage, changed(kEcSignature, 63, 0x80)},
      {"r and s swapped", kEcMessage, fromHex(kEcS + kEcR)},
      {"r zero", kEcMessage, fromHex(std::string(64, '0') + kEcS)},
      {"s the group order", kEcMessage, fromHex(kEcR + order)},
      {"all ones", kEcMessage, std::vector<std::uint8_t>(64, 0xff)},
      {"one byte short", kEcMessage, fromHex((kEcR + kEcS).substr(2))},
      {"one byte long", kEcMessage, fromHex(kEcR + kEcS + "00")},
      {"empty", kEcMessage, {}},
  };
  for (const Case& c : cases) {
    // Signatures of the wrong length, from empty to 65 bytes, must give a plain false just like a
    // wrong value of the right length.
    EXPECT_FALSE(key->Verify(c.message, c.signature)) << c.label;
  }
  // This key has to import without error, so that the refusal comes from the mismatch and not from
  // a bad key.
  auto other = platform::EcdsaP256PublicKey::Import(kOtherPoint);
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  EXPECT_FALSE(other->Verify(kEcMessage, kEcSignature)) << "another key";
}

TEST(EcdsaP256Test, ImportRefusesWhatIsNotAnUncompressedPoint) {
  // Y ends in the byte 1a and is even, so 02 and 06 are the matching prefixes for this point. They
  // are refused for their form, not for a wrong parity.
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"compressed form", fromHex("02" + kEcX)},  // Y is even
      {"hybrid prefix", fromHex("06" + kEcX + kEcY)},
      {"one byte short", fromHex("04" + kEcX + kEcY.substr(2))},
      {"empty", {}},
  };
  for (const auto& [label, point] : cases) {
    EXPECT_FALSE(platform::EcdsaP256PublicKey::Import(point).has_value()) << label;
  }
}

// OpenSSL refuses a point off the curve when it is imported; Wine's BCrypt takes it. Either
// way such a key verifies nothing (and the build refuses one in its key setting).
TEST(EcdsaP256Test, APointOffTheCurveVerifiesNothing) {
  // Changing the final hex digit from a to b flips just that bit; X stays the same, and the point
  // has the right length and prefix, so only the curve equation can tell it apart.
  const std::string offCurveY = kEcY.substr(0, 63) + "b";  // the last bit of Y flipped
  auto key = platform::EcdsaP256PublicKey::Import(fromHex("04" + kEcX + offCurveY));
  // Both outcomes of the import are accepted; the test only insists that a key which was let in
  // does not verify the signature.
  if (key) {
    EXPECT_FALSE(key->Verify(kEcMessage, kEcSignature));
  }
  auto origin = platform::EcdsaP256PublicKey::Import(fromHex("04" + std::string(128, '0')));
  if (origin) {
    EXPECT_FALSE(origin->Verify(kEcMessage, kEcSignature));
  }
}

}  // namespace
