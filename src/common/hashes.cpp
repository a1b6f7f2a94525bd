// Hashes, HMAC and encodings on OpenSSL's EVP interface.
#include "common/hashes.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace orvo {

// Computes digests and HMACs and converts byte strings to and from hex and Base64. A Hasher owns
// one OpenSSL context that update feeds; digest finalises a copy of it, so a result can be read at
// any point in the input. The one-shot functions build a hasher, feed it once and read it, and
// both HMAC functions go through one static helper that takes the digest as a parameter. Failures
// of digest set-up, of the context copy and of HMAC are thrown as std::runtime_error, while
// malformed hex or Base64 is reported through the return value.
const std::string AWS4 = "AWS4";
const std::string AWS4_REQUEST = "aws4_request";
const std::string base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void Hasher::CtxFree::operator()(evp_md_ctx_st* c) const { EVP_MD_CTX_free(c); }

Hasher::Hasher(const evp_md_st* md) : ctx_(EVP_MD_CTX_new()), size_(EVP_MD_get_size(md)) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1)
        throw std::runtime_error("digest init failed");
}

void Hasher::update(const void* data, uint64_t len) {
    // An empty view may carry a null pointer, so a zero length is not passed on to OpenSSL.
    if (len) EVP_DigestUpdate(ctx_.get(), data, len);
}

void Hasher::digest(unsigned char* out) const {
    // EVP_DigestFinal_ex ends a context for further updates, so it runs on a throwaway copy and
    // ctx_ keeps the running state.
    std::unique_ptr<evp_md_ctx_st, CtxFree> copy(EVP_MD_CTX_new());
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1)
        throw std::runtime_error("digest copy failed");
    unsigned int n = 0;
    EVP_DigestFinal_ex(copy.get(), out, &n);
}

std::string Hasher::raw_digest() const {
    std::string out(size_, '\0');
    digest(reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

std::string Hasher::hex_digest() const { return to_hex(raw_digest()); }

SHA1::SHA1() : Hasher(EVP_sha1()) {}
SHA256::SHA256() : Hasher(EVP_sha256()) {}

std::string sha1_hex(std::string_view data) {
    SHA1 h;
    h.update(data);
    return h.hex_digest();
}
std::string sha256_hex(std::string_view data) {
    SHA256 h;
    h.update(data);
    return h.hex_digest();
}
std::string sha256_raw(std::string_view data) {
    SHA256 h;
    h.update(data);
    return h.raw_digest();
}

static std::string hmac(const EVP_MD* md, const std::string& key, const std::string& msg, int hex) {
    // Large enough for any OpenSSL digest; n receives the real length, 20 bytes for SHA-1 and 32
    // for SHA-256.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!HMAC(md, key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &n))
        throw std::runtime_error("HMAC failed");
    std::string raw(reinterpret_cast<char*>(out), n);
    return hex ? to_hex(raw) : raw;
}

std::string hmac_sha1(std::string key, std::string message, int hex) {
    return hmac(EVP_sha1(), key, message, hex);
}
std::string hmac_sha256(std::string key, std::string message, int hex) {
    return hmac(EVP_sha256(), key, message, hex);
}

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type keeps the table index positive for bytes above 0x7F: 0xAF gives indexes 10
    // and 15, so "af".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool hex_to_bytes(std::string_view hex, std::string& out) {
    if (hex.size() % 2) return false;
    // Decoded into a local first, because a bad pair may turn up after good ones and out must not
    // change then.
    std::string r;
    r.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_digit_value(hex[i]), lo = hex_digit_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        r += static_cast<char>(hi * 16 + lo);
    }
    out = std::move(r);
    return true;
}

std::string hex_to_bytes(std::string_view hex) {
    std::string out;
    hex_to_bytes(hex, out);
    return out;
}

std::string base64_encode(const void* data, int32_t len) {
    if (len <= 0) return {};
    // Each started group of three bytes gives four characters: 4 bytes give 4 * (6 / 3) = 8.
    // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
    std::string out(4 * ((static_cast<size_t>(len) + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            static_cast<const unsigned char*>(data), len);
    out.resize(n);
    return out;
}

std::string base64_encode(std::string_view data) {
    return base64_encode(data.data(), static_cast<int32_t>(data.size()));
}

bool base64_decode(std::string_view text, std::string& out) {
    if (text.size() % 4) return false;
    std::string r;
    r.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            char c = text[i + j];
            if (c == '=') {
                // padding only in the last group's last two places
                if (i + 4 != text.size() || j < 2) return false;
                v[j] = 0;
                ++pad;
                continue;
            }
            if (pad) return false;
            auto pos = base64_chars.find(c);
            if (pos == std::string::npos) return false;
            v[j] = static_cast<int>(pos);
        }
        // Four 6-bit values form 24 bits: "TWFu" gives 19, 22, 5 and 46, so n is 0x4D616E, the
        // bytes of "Man". Each '=' drops one byte from the end, so "TQ==" gives just "M".
        uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        r += static_cast<char>(n >> 16);
        if (pad < 2) r += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) r += static_cast<char>(n & 0xff);
    }
    out = std::move(r);
    return true;
}

}  // namespace orvo
