// RepoObject and ConnectionResult: defaults, moves and the status-to-code mapping.
#include "common/records.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <type_traits>

namespace orvo {
namespace {

// Fixes the behaviour of two value types that the code passes around by copy and move. RepoObject
// is a record of strings and numbers; ConnectionResult joins a code to such a record and, for
// failures, to an HTTP status and a message. A status is first mapped to a code, and result_errno
// then turns the result into a negative errno value. Code 10 is success, while a default-made
// result has code 0.
TEST(RepoObject, DefaultsAreCleanAndEmpty) {
    RepoObject o;
    EXPECT_EQ(o.dirty, 0);
    EXPECT_EQ(o.isdir, 0);
    EXPECT_EQ(o.cached_size, 0);
    EXPECT_TRUE(o.cache_file.empty());
    EXPECT_TRUE(o.operation.empty());
    EXPECT_TRUE(o.download_url.empty());
}

TEST(RepoObject, MoveEmptiesStringsAndKeepsNumbers) {
    RepoObject a;
    a.name = "n";
    a.id = "i";
    a.path = "/p/n";
    a.cache_file = "ABCDEF0123";
    a.size = 42;
    a.dirty = 7;
    // The standard leaves a moved-from string valid but unspecified; here it must be empty, even
    // for short strings. Numbers are simply copied, so size and dirty remain in the source.
    RepoObject b(std::move(a));
    EXPECT_EQ(b.name, "n");
    EXPECT_EQ(b.path, "/p/n");
    EXPECT_EQ(b.size, 42);
    EXPECT_TRUE(a.name.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(a.id.empty());
    EXPECT_TRUE(a.path.empty());
    EXPECT_TRUE(a.cache_file.empty());
    EXPECT_EQ(a.size, 42);
    EXPECT_EQ(a.dirty, 7);
    RepoObject c;
    c = std::move(b);
    EXPECT_EQ(c.id, "i");
    EXPECT_TRUE(b.id.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(ConnectionResult, StatusMapping) {
    // Pairs of status and expected code, chosen around the edges: 298 still counts as success but
    // 299 gives 0, 599 is a server error, 600 has a code of its own and 601 falls back to 0.
    // Client errors without their own code, such as 400 and 401, give 0 as well.
    const std::pair<int, int> cases[] = {
        {200, 10}, {206, 10}, {298, 10}, {0, 10},  {299, 0}, {301, 0}, {400, 0}, {401, 0}, {403, 8}, {404, 4},
        {409, 2},  {412, 2},  {423, 5},  {429, 6}, {500, 9}, {503, 9}, {599, 9}, {600, 1}, {601, 0},
    };
    for (auto [status, code] : cases) {
        EXPECT_EQ(ConnectionResult(status).code, code) << status;
        // A failure built from a status that is no error (0: the request ended before a reply) stays one.
        const int failure = code == 10 ? 0 : code;
        EXPECT_EQ(ConnectionResultError(status).code, failure) << status;
        EXPECT_EQ(ConnectionResult::from_status(status, "x").code, failure) << status;
    }
}

TEST(ConnectionResult, Constructions) {
    EXPECT_EQ(ConnectionResult().code, 0);
    EXPECT_EQ(ConnectionResultError().code, 0);
    ConnectionResultSuccess s;
    EXPECT_EQ(s.code, 10);
    EXPECT_TRUE(s.object.path.empty());
    // An enumerator is taken as the code itself, whereas a plain int is read as an HTTP status and
    // mapped: both NOT_FOUND and 404 end up as 4.
    EXPECT_EQ(ConnectionResult(ConnectionResult::NOT_FOUND).code, 4);
    RepoObject o;
    o.id = "x";
    ConnectionResult r(o);
    EXPECT_EQ(r.code, 10);
    EXPECT_EQ(r.object.id, "x");
    ConnectionResult f(ConnectionResult::LOCKED);
    // Attaching an object turns even a failed result into a success.
    f.set_object(o);
    EXPECT_EQ(f.code, 10);
    ConnectionResult copy = s;
    EXPECT_EQ(copy.code, 10);
    EXPECT_TRUE(copy.ok());
}

TEST(ConnectionResult, CopiesKeepCodeAndObject) {
    static_assert(std::has_virtual_destructor_v<ConnectionResult>);
    static_assert(std::is_base_of_v<ConnectionResult, ConnectionResultSuccess>);
    // Equal sizes mean that copying a named form into a plain ConnectionResult, as done below,
    // cuts off no data.
    static_assert(sizeof(ConnectionResultSuccess) == sizeof(ConnectionResult),
                  "the named forms add no fields");
    RepoObject o;
    o.path = "/docs/a.txt";
    o.size = 12;
    ConnectionResultSuccess s;
    s.object = o;
    ConnectionResult copy(s);
    EXPECT_EQ(copy.code, ConnectionResult::SUCCESS);
    EXPECT_EQ(copy.object, o);
    ConnectionResult assigned(ConnectionResult::CONFLICT);
    // The earlier CONFLICT must not survive the assignment; code and object are both replaced.
    assigned = s;
    EXPECT_EQ(assigned.code, 10);
    EXPECT_EQ(assigned.object.path, "/docs/a.txt");
    ConnectionResult from_error = ConnectionResultError(404);
    EXPECT_EQ(from_error.code, ConnectionResult::NOT_FOUND);
    EXPECT_FALSE(from_error.ok());
}

TEST(RepoObject, CopyAndSelfMove) {
    RepoObject a;
    a.name = "n";
    a.etag = "e";
    a.mtime = -5;
    a.isdir = 1;
    a.operation = "write";
    a.last_poll = 9;
    RepoObject b = a;
    EXPECT_EQ(b, a);
    EXPECT_EQ(a.name, "n") << "a copy leaves the source alone";
    // The reference hides the self-move from the compiler, which may warn about a plain b =
    // std::move(b).
    RepoObject& same = b;
    b = std::move(same);
    EXPECT_EQ(b, a) << "moving a record onto itself keeps it";
}

TEST(ConnectionResult, FailuresCarryTheirCauseToErrno) {
    struct Case {
        ConnectionResult result;
        int err;
        const char* described;
    };
    // The text is the kind, then the HTTP status or transport code if there is one, then the
    // message after a colon. An empty message drops the colon too, as the 403 case shows. Status
    // 507 gets -ENOSPC although other server errors such as 503 give -EIO.
    const Case cases[] = {
        {ConnectionResultSuccess(), 0, "success"},
        {ConnectionResult::from_status(404, "no such key"), -ENOENT, "not found (HTTP 404): no such key"},
        {ConnectionResult::from_status(412, "etag changed"), -EEXIST, "conflict (HTTP 412): etag changed"},
        {ConnectionResult::from_status(403, ""), -EACCES, "forbidden (HTTP 403)"},
        {ConnectionResult::from_status(423, "held"), -EBUSY, "locked (HTTP 423): held"},
        {ConnectionResult::from_status(429, "slow down"), -EIO, "rate limited (HTTP 429): slow down"},
        {ConnectionResult::from_status(503, "busy"), -EIO, "server error (HTTP 503): busy"},
        {ConnectionResult::from_status(507, "full"), -ENOSPC, "insufficient storage (HTTP 507): full"},
        {ConnectionResult::from_status(413, "body limit"), -EFBIG, "too large (HTTP 413): body limit"},
        {ConnectionResult::from_transport(7, "Couldn't connect to server"), -EIO,
         "transport error (transport code 7): Couldn't connect to server"},
        {ConnectionResultNotSupported("renaming folders"), -ENOTSUP,
         "not supported: renaming folders is not supported"},
        {ConnectionResult(ConnectionResult::CANCELLED), -EIO, "cancelled"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(result_errno(c.result), c.err) << c.described;
        EXPECT_EQ(c.result.describe(), c.described);
    }
    EXPECT_EQ(ConnectionResult::from_transport(28, "timeout").code, ConnectionResult::TRANSPORT_ERROR);
    EXPECT_EQ(ConnectionResultError(404, "gone").message, "gone");
    // The original status is kept beside the mapped code.
    EXPECT_EQ(ConnectionResult(404).http_status, 404);
}

}  // namespace
}  // namespace orvo
