// SHA-1, SHA-256, HMAC over each, hex and Base64, all through OpenSSL 3's EVP interface. Keys, messages and
// results are byte strings in std::string (any byte, NUL included).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;
struct evp_md_st;

namespace orvo {

extern const std::string AWS4;          // "AWS4"
extern const std::string AWS4_REQUEST;  // "aws4_request"
extern const std::string base64_chars;  // RFC 4648 section 4 alphabet

// An incremental hasher; digest() leaves it usable so more input may follow.
class Hasher {
  public:
    void update(const void* data, uint64_t len);
    void update(std::string_view s) { update(s.data(), s.size()); }
    void digest(unsigned char* out) const;  // size() bytes, big-endian
    std::string raw_digest() const;
    std::string hex_digest() const;  // lower-case
    size_t size() const { return size_; }

  protected:
    explicit Hasher(const evp_md_st* md);

  private:
    struct CtxFree {
        void operator()(evp_md_ctx_st* c) const;
    };
    std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
    size_t size_;
};

class SHA1 : public Hasher {
  public:
    SHA1();
};

class SHA256 : public Hasher {
  public:
    SHA256();
};

std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string sha256_raw(std::string_view data);

// HMAC (RFC 2104): hex != 0 gives lower-case hex, else the raw digest bytes.
std::string hmac_sha1(std::string key, std::string message, int hex);
std::string hmac_sha256(std::string key, std::string message, int hex);

std::string to_hex(std::string_view bytes);  // lower-case
int hex_digit_value(char c);                 // 0..15 for [0-9a-fA-F], else -1
// Two hex digits per byte; returns false (out untouched) on an odd length or a non-hex digit.
bool hex_to_bytes(std::string_view hex, std::string& out);
std::string hex_to_bytes(std::string_view hex);  // "" on bad input
std::string base64_encode(const void* data, int32_t len);
std::string base64_encode(std::string_view data);
// RFC 4648 decoding; false on characters outside the alphabet or bad padding.
bool base64_decode(std::string_view text, std::string& out);

}  // namespace orvo
