// Request authorisation, one object per scheme: each scheme owns its credentials and the lock that guards
// them, obtains or renews them (obtain, run by HTTPConnection::ensure_authorization under the connection's
// auth_mutex) and dresses each outgoing request (apply, on any thread, no network). HTTPConnection holds the
// connection's scheme and nothing of its credentials.
//
//   HttpLogin       libcurl HTTP authentication (Basic, Digest, NTLM, Negotiate, none, or "any" narrowed to
//                   the scheme the server's first challenge names) with a user name and password
//   ApiVersionAuth  the header "X-Api-Version: 1"
//   SwiftTokenAuth  a Swift token given to it ("X-Auth-Token"), Swift v1 / TempAuth style
//   OAuthAuth       OAuth 2.0 bearer tokens: refresh grant, authorisation-code exchange, browser sign-in
//   KeystoneAuth    OpenStack Keystone v2.0 (password, or Rackspace API key): a Swift token and storage URL
//   HubicAuth       hubiC: an OAuth token, then Swift credentials from the hubiC API
//   B2Auth          Backblaze B2 b2_authorize_account: the account reply, whose token signs every request
//   AwsAuth         AWS signature version 2 or 4 (an access key, a secret key and a session token)
//
// Error contract: obtain throws what its scheme cannot recover from (a reply that is not JSON, a missing
// member); ensure_authorization retries it, three attempts in all. A scheme that got a refusal returns
// without marking the connection authorised; requests that ask for authorisation then get 401 unsent.
// Lock order: HTTPConnection::auth_mutex -> a scheme's mutex -> the settings lock of Connection. No scheme
// holds its mutex over a network call.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace orvo {

class HTTPConnection;
struct HTTPConnectionRequest;

class Authorization {
  public:
    virtual ~Authorization() = default;
    // The scheme's HTTPConnection::AuthType value (for HttpLogin "any": the scheme it narrowed to).
    virtual int32_t type() const = 0;
    // Obtains or renews what requests need; sets conn.authorized once it has it.
    virtual void obtain(HTTPConnection& conn) = 0;
    // Adds the scheme's header, signature or libcurl settings to one request.
    virtual void apply(HTTPConnection& conn, HTTPConnectionRequest& request) = 0;
    // After a 401: forgets what may have expired so that obtain fetches it again; false when the scheme
    // holds nothing that can be renewed (the 401 stands).
    virtual bool forget() { return false; }
    // The WWW-Authenticate challenge of an answer (HttpLogin "any" narrows to the scheme named).
    virtual void challenge(const std::string& www_authenticate) { (void)www_authenticate; }
};

// The scheme object of an authorisation type (HTTPConnection::AUTH_*), null for an unknown type.
std::shared_ptr<Authorization> make_authorization(int32_t type);

class HttpLogin : public Authorization {
  public:
    explicit HttpLogin(int32_t type, std::string user = {}, std::string password = {});
    int32_t type() const override;
    void obtain(HTTPConnection& conn) override;
    void apply(HTTPConnection& conn, HTTPConnectionRequest& request) override;
    void challenge(const std::string& www_authenticate) override;
    void set_login(std::string user, std::string password);
    std::string user() const;
    std::string password() const;

  private:
    mutable std::mutex mutex_;  // guards the three fields below
    int32_t type_;
    std::string user_;
    std::string password_;
};

class ApiVersionAuth : public Authorization {
  public:
    int32_t type() const override;
    void obtain(HTTPConnection&) override {}
    void apply(HTTPConnection& conn, HTTPConnectionRequest& request) override;
};

// A Swift token set from outside (a v1 auth reply the backend fetched, or a test); obtain does nothing.
class SwiftTokenAuth : public Authorization {
  public:
    int32_t type() const override;
    void obtain(HTTPConnection&) override {}
    void apply(HTTPConnection& conn, HTTPConnectionRequest& request) override;
    void set_token(std::string token);
    std::string token() const;

  protected:
    mutable std::mutex mutex_;  // guards token_
    std::string token_;
};

class OAuthAuth : public Authorization {
  public:
    int32_t type() const override;
    // The refresh: a usable token is kept; a stored "authorizationCode" is exchanged and applied; without a
    // token endpoint the token comes from the credential question; a refused refresh starts a sign-in, whose
    // code is exchanged at once (its tokens applied, the refresh token sent to the UI's drives file).
    void obtain(HTTPConnection& conn) override;
    void apply(HTTPConnection& conn, HTTPConnectionRequest& request) override;
    bool forget() override;  // an expired token is refreshed; a given one (no endpoint) cannot be
    // Sends the authorisation-code grant (body "" builds it from the "authorizationCode" setting) to the
    // token endpoint and returns the reply body unchanged; nothing in the scheme changes.
    std::string exchange_code(HTTPConnection& conn, std::string body);
    // Applies a token endpoint's reply: tokens, expiry, the UI's token lines; a reply without
    // "access_token" marks both tokens "invalid" and returns false. Throws on a reply that is not JSON.
    bool apply_token_reply(HTTPConnection& conn, const std::string& body);

    // Endpoint and client (set by the preset or the backend's setup before any request runs).
    struct Client {
        std::string token_url;
        std::string code_token_url;  // the code exchange's own endpoint, for services without a refresh
        std::string client_id;
        std::string client_secret;
        std::string scope;
        std::string resource;  // "oauth": the "username" setting
        std::string redirect_uri = "http://127.0.0.1:28080/oauth";
    };
    void set_client(Client client);
    Client client() const;
    void set_tokens(std::string access, std::string refresh, int64_t expiry);
    std::string access_token() const;
    std::string refresh_token() const;
    int64_t token_expiry() const;

  private:
    enum class Grant { unanswered, accepted, refused };
    std::string token_request(HTTPConnection& conn, const std::string& url, const std::string& form);
    // The browser sign-in; stores its code (or "") as the "authorizationCode" setting and returns it.
    std::string sign_in(HTTPConnection& conn);
    // Exchanges the stored "authorizationCode" and applies the reply (the code is forgotten once answered).
    Grant redeem_code(HTTPConnection& conn);
    void sign_in_and_redeem(HTTPConnection& conn);

    mutable std::mutex mutex_;  // guards client_ and the three token fields
    Client client_;
    std::string access_token_;
    std::string refresh_token_;
    int64_t token_expiry_ = 0;
};

class KeystoneAuth : public SwiftTokenAuth {
  public:
    struct Account {
        std::string url;  // ".../v2.0/tokens"
        std::string user;
        std::string secret;  // password, or the API key on Rackspace
        std::string tenant;
        std::string region;  // of the object-store endpoint to use ("" : the first listed)
    };
    int32_t type() const override;
    void obtain(HTTPConnection& conn) override;
    bool forget() override;
    void set_account(Account account);
    Account account() const;
    std::string storage_url() const;

  private:
    Account account_;          // guarded by mutex_
    std::string storage_url_;  // guarded by mutex_
};

class HubicAuth : public SwiftTokenAuth {
  public:
    int32_t type() const override;
    void obtain(HTTPConnection& conn) override;
    bool forget() override;
    OAuthAuth& oauth() { return oauth_; }
    std::string storage_url() const;

  private:
    OAuthAuth oauth_;
    std::string storage_url_;  // guarded by mutex_
};

class B2Auth : public Authorization {
  public:
    int32_t type() const override;
    void obtain(HTTPConnection& conn) override;
    void apply(HTTPConnection& conn, HTTPConnectionRequest& request) override;
    bool forget() override;
    void set_key(std::string key_id, std::string application_key);
    std::string key_id() const;
    nlohmann::json account() const;  // the b2_authorize_account reply; null before
    void set_account(nlohmann::json account);

  private:
    mutable std::mutex mutex_;  // guards the three fields below
    std::string key_id_;
    std::string application_key_;
    nlohmann::json account_;
};

class AwsAuth : public Authorization {
  public:
    // AUTH_AWS_V2, AUTH_AWS_V4 (region from the request's "x-amz-bucket-region", else the "region" setting,
    // else us-east-1) or AUTH_AWS_V4_US_EAST_1 (the setting is not read).
    explicit AwsAuth(int32_t type);
    int32_t type() const override { return type_; }
    void obtain(HTTPConnection& conn) override;
    void apply(HTTPConnection& conn, HTTPConnectionRequest& request) override;
    void set_keys(std::string access_key, std::string secret_key, std::string session_token = {});
    std::string access_key() const;

  private:
    const int32_t type_;
    mutable std::mutex mutex_;  // guards the three keys
    std::string access_key_;
    std::string secret_key_;
    std::string session_token_;
};

}  // namespace orvo
