// SHA-1, SHA-256, HMAC, hex and Base64 against the published vectors: FIPS 180 examples, RFC 2202
// (HMAC-SHA-1), RFC 4231 (HMAC-SHA-256) and RFC 4648 section 10 (Base64 and Base16).
#include "common/hashes.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

// Compares hash, HMAC and encoding results with fixed strings held in tables, one loop to a table.
// A row usually goes through several forms of a call, such as whole and split input, hex and raw
// output, or encoding and decoding, so the forms must agree with each other as well as with the
// table. The expected raw HMAC bytes come from hex_to_bytes, so a fault there shows in the HMAC
// tests too. Refused input must also leave the output argument as it was.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The two names give the message length in bits: 56 and 112 bytes.
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
    "nopqrstu";

// Padding adds at least one byte and an eight-byte length to the message. With 64-byte blocks, 55
// bytes just fit into one (55 + 9 = 64), while 56 bytes need a second.
TEST(Hashes, Fips180Examples) {
    const struct {
        std::string message, sha1, sha256;
    } cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {k896, "a49b2446a02c645bf419f995b67091253a04a259",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // one block with the length, the length spilling into a second block, exactly one block
        {std::string(55, 'x'), "cef734ba81a024479e09eb5a75b6ddae62e6abf1",
         "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
        {std::string(56, 'x'), "901305367c259952f4e7af8323f480d59f81335b",
         "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
        {std::string(64, 'x'), "bb2fa3ee7afb9f54c6dfb5d021f14b1ffe40c163",
         "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
    };
    for (const auto& c : cases) {
        // The length is part of the label because the three rows of x share their first 20
        // characters; the cut keeps the million-byte message out of the output.
        const std::string label = c.message.substr(0, 20) + "... (" + std::to_string(c.message.size()) + ")";
        EXPECT_EQ(sha1_hex(c.message), c.sha1) << label;
        EXPECT_EQ(sha256_hex(c.message), c.sha256) << label;
        EXPECT_EQ(to_hex(sha256_raw(c.message)), c.sha256) << label;

        // Any split of the input gives the same digest; a digest in between changes nothing.
        for (size_t split : {size_t{1}, size_t{63}, size_t{64}, size_t{65}}) {
            // A larger split would make substr throw and the subtraction below wrap. A split equal
            // to the size is kept, so the 64-byte row also gets an empty second update.
            if (split > c.message.size()) continue;
            SHA1 h1;
            SHA256 h256;
            h1.update(c.message.substr(0, split));
            h256.update(c.message.substr(0, split));
            (void)h1.hex_digest();
            (void)h256.raw_digest();
            // SHA1 gets its second part as pointer and length, SHA256 as a string, so both forms
            // of update are used.
            h1.update(c.message.data() + split, c.message.size() - split);
            h256.update(c.message.substr(split));
            EXPECT_EQ(h1.hex_digest(), c.sha1) << label << " split " << split;
            EXPECT_EQ(h256.hex_digest(), c.sha256) << label << " split " << split;
        }
    }
}

TEST(Hashes, DigestLeavesTheHasherUsable) {
    SHA1 h;
    h.update("a");
    EXPECT_EQ(h.hex_digest(), sha1_hex("a"));
    // The hasher has now seen "abc", so the expected digest is the one in the first row of the
    // table above. If hex_digest had closed or reset the state, this would fail.
    h.update("bc");
    EXPECT_EQ(h.hex_digest(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    unsigned char raw[20];
    h.digest(raw);
    EXPECT_EQ(to_hex(std::string_view(reinterpret_cast<char*>(raw), sizeof raw)), h.hex_digest());
    EXPECT_EQ(h.size(), 20u);
    EXPECT_EQ(SHA256().size(), 32u);
    EXPECT_EQ(SHA256().raw_digest().size(), 32u);
    EXPECT_EQ(sha1_hex(std::string("a\0b", 3)), sha1_hex(std::string("a\0b", 3)));
    // A hash that stopped at the NUL would give both inputs the same digest.
    EXPECT_NE(sha1_hex(std::string("a\0b", 3)), sha1_hex("a"));  // NUL bytes are data
}

std::string bytes(size_t n, unsigned char c) { return std::string(n, static_cast<char>(c)); }

// Both ends are included: 0x01 to 0x19 gives 25 bytes. The counter is wider than unsigned char, so
// the loop also ends when to is 0xff.
std::string counting(unsigned char from, unsigned char to) {
    std::string s;
    for (unsigned c = from; c <= to; ++c) s += static_cast<char>(c);
    return s;
}

// Keys of up to 25 bytes are filled up with zeros to the 64-byte block; the 80-byte keys are
// longer than a block and are hashed first.
TEST(Hashes, HmacSha1Rfc2202) {
    const struct {
        std::string key, data, hex;
    } cases[] = {
        {bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {bytes(20, 0xaa), bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {counting(0x01, 0x19), bytes(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {bytes(20, 0x0c), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {bytes(80, 0xaa), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto& c : cases) {
        // The last argument picks the output: 1 gives lowercase hex text, 0 the raw digest bytes.
        EXPECT_EQ(hmac_sha1(c.key, c.data, 1), c.hex) << c.hex;
        EXPECT_EQ(hmac_sha1(c.key, c.data, 0), hex_to_bytes(c.hex)) << c.hex;
    }
}

TEST(Hashes, HmacSha256Rfc4231) {
    const struct {
        std::string key, data, hex;
    } cases[] = {
        {bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {bytes(20, 0xaa), bytes(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {counting(0x01, 0x19), bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {bytes(131, 0xaa),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
         "to "
         "be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hmac_sha256(c.key, c.data, 1), c.hex) << c.hex;
        EXPECT_EQ(hmac_sha256(c.key, c.data, 0), hex_to_bytes(c.hex)) << c.hex;
    }
    // Test case 5 publishes only the first 128 bits.
    EXPECT_EQ(hmac_sha256(bytes(20, 0x0c), "Test With Truncation", 1).substr(0, 32),
              "a3b6167473100ee06e0c796c2955552b");

    // A key of one block is used as it is; one byte more and it is hashed first.
    EXPECT_EQ(hmac_sha256(std::string(64, 'k'), "msg", 1),
              "d62ad25bb128e96ab6ef43464aaf2bb91b5b85f013381e9ba6be747e8d0911b2");
    // The key is replaced by its 32 raw digest bytes, so passing that digest as the key gives the
    // same result. The hex form would be a different key.
    EXPECT_EQ(hmac_sha256(std::string(65, 'k'), "msg", 1),
              hmac_sha256(sha256_raw(std::string(65, 'k')), "msg", 1));
    EXPECT_EQ(hmac_sha256("", "", 1), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Encodings, Rfc4648Section10) {
    const struct {
        std::string data, base64, base16;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "66"},
        {"fo", "Zm8=", "666F"},
        {"foo", "Zm9v", "666F6F"},
        {"foob", "Zm9vYg==", "666F6F62"},
        {"fooba", "Zm9vYmE=", "666F6F6261"},
        {"foobar", "Zm9vYmFy", "666F6F626172"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.data), c.base64) << c.data;
        EXPECT_EQ(base64_encode(c.data.data(), static_cast<int32_t>(c.data.size())), c.base64) << c.data;
        // The old content shows whether the decoder replaces the output, also for the empty row,
        // where the result must be "".
        std::string decoded = "junk";
        EXPECT_TRUE(base64_decode(c.base64, decoded)) << c.base64;
        EXPECT_EQ(decoded, c.data);
        EXPECT_EQ(hex_to_bytes(c.base16), c.data) << c.base16;
        // The table holds uppercase hex, to_hex writes lowercase, and hex_to_bytes has to accept
        // both.
        std::string lower = c.base16;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(to_hex(c.data), lower);
        EXPECT_EQ(hex_to_bytes(lower), c.data);
    }

    std::string every;
    // All 256 byte values give 344 Base64 characters, long enough for an encoder that wraps its
    // lines to show it.
    for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
    std::string back;
    ASSERT_TRUE(base64_decode(base64_encode(every), back));
    EXPECT_EQ(back, every);
    EXPECT_EQ(base64_encode(every).find('\n'), std::string::npos) << "no line breaks";
    EXPECT_EQ(hex_to_bytes(to_hex(every)), every);
    EXPECT_EQ(base64_encode("x", -1), "");
    EXPECT_EQ(base64_chars.size(), 64u);
    EXPECT_EQ(AWS4, "AWS4");
    EXPECT_EQ(AWS4_REQUEST, "aws4_request");
}

TEST(Encodings, BadInputIsRefused) {
    // The rows cover lengths that are not a multiple of four, padding too early, data after
    // padding, and characters outside the alphabet in a text of the right length.
    for (std::string bad :
         {"Zg=", "Z===", "=Zg=", "Zm9v!", "Zg==Zg==", "Zm=v", "Zm9v\n", "\xc3\xa9\xc3\xa9"}) {
        std::string out = "untouched";
        EXPECT_FALSE(base64_decode(bad, out)) << bad;
        EXPECT_EQ(out, "untouched") << bad;
    }
    // Odd lengths and characters that are no hex digits are refused, and a "0x" prefix or a
    // leading space is not skipped.
    for (std::string bad : {"6", "666", "6g", "zz", "0x", "\xff\xff", " 66"}) {
        std::string out = "untouched";
        EXPECT_FALSE(hex_to_bytes(bad, out)) << bad;
        EXPECT_EQ(out, "untouched") << bad;
        // The form with one argument reports failure as an empty string, which is also its result
        // for empty input. Only the two-argument form tells them apart.
        EXPECT_EQ(hex_to_bytes(bad), "") << bad;
    }
}

}  // namespace
}  // namespace orvo
