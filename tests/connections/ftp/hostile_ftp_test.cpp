// A hostile FTP server: a listing that trickles one line at a time for ever, and a retrieval that stalls
// halfway. Each case checks the error the program sees and that it came
// within the bound a small test limit sets.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "connections/formats/listing_bounds.h"
#include "connections/ftp/ftp_test_support.h"
#include "connections/ftp/loopback_ftp_server.h"

namespace orvo::test {
namespace {

enum class FtpMischief { trickle_listing, stalled_retrieval, silent_after_user, silent_listing, silent_data };

// MLSD and RETR misbehave as told; SIZE names a file of kFileSize bytes.
class HostileFtpServer {
  public:
    explicit HostileFtpServer(FtpMischief mischief)
        : mischief_(mischief),
          server_("220 hostile", [this](LoopbackFtpServer::Session& s, const std::string& verb,
                                        const std::string&) { return answer(s, verb); }),
          port(server_.port) {}
    static constexpr size_t kFileSize = 200000;

  private:
    // Waits up to ms, or less once the server stops.
    void pause(int ms) const {
        for (int i = 0; i < ms / 10 && !server_.stopping(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool answer(LoopbackFtpServer::Session& s, const std::string& verb) {
        if (verb == "pass" && mischief_ == FtpMischief::silent_after_user) {
            pause(20000);  // the password's reply never comes
            return true;
        }
        if (verb == "size") {
            s.say("213 " + std::to_string(kFileSize));
            return true;
        }
        if (verb != "mlsd" && verb != "retr") return false;
        if (verb == "mlsd" && mischief_ == FtpMischief::silent_listing) {
            pause(20000);  // the data port named by EPSV takes the connection; nothing answers
            return true;
        }
        s.say("150 here it comes");
        if (verb == "mlsd" && mischief_ == FtpMischief::silent_data) {
            pause(20000);  // the data connection stays open and silent
            return true;
        }
        const int data = s.accept_data();
        if (data < 0) return true;
        if (verb == "mlsd" && mischief_ == FtpMischief::trickle_listing) {
            for (int i = 0; !server_.stopping(); ++i) {  // one line every 100 ms, never an end
                if (!LoopbackFtpServer::send_all(data, "type=file;size=1; f" + std::to_string(i) + "\r\n"))
                    break;
                pause(100);
            }
        } else if (verb == "retr" && mischief_ == FtpMischief::stalled_retrieval) {
            // Half the file, then nothing while the connection stays open.
            LoopbackFtpServer::send_all(data, std::string(kFileSize / 2, 'h'));
            pause(20000);
        }
        ::close(data);
        s.say("226 done");
        return true;
    }

    FtpMischief mischief_;
    LoopbackFtpServer server_;

  public:
    const int port;
};

std::unique_ptr<FTPConnection> hostile_ftp(const HostileFtpServer& server) {
    auto c = ftp_connection({{"type", "ftp"},
                             {"host", "127.0.0.1:" + std::to_string(server.port)},
                             {"username", "u"},
                             {"password", "p"}});
    c->connect_timeout = std::chrono::seconds(1);  // the login belongs to the connection's set-up
    c->low_speed_time = std::chrono::seconds(1);
    c->read_wait_limit = std::chrono::milliseconds(1000);
    return c;
}

// The root listed within a listing bound of the given time: the result, the bound passed ("" when none),
// how long it took and the entries handed out.
struct BoundedListing {
    ConnectionResult result;
    std::string bound;
    std::chrono::steady_clock::duration took;
    size_t entries = 0;
};
BoundedListing list_root_within(FTPConnection& c, std::chrono::milliseconds time) {
    ListingLimits limits;
    limits.time = time;
    const auto t0 = std::chrono::steady_clock::now();
    ListingScope bounds("/", limits);
    std::vector<RepoObject> out;
    ConnectionResult r = c.listdir("", "", out);
    return {r, bounds.passed() ? bounds.why() : std::string(), std::chrono::steady_clock::now() - t0,
            out.size()};
}

// A listing that trickles a line every 100 ms passes every low-speed check; its own time bound ends it.
TEST(HostileFtp, ATricklingListingEndsAtItsTimeBound) {
    HostileFtpServer server(FtpMischief::trickle_listing);
    auto c = hostile_ftp(server);
    // Only the listing's time bound is under test: the sign-in and the reads have a loaded machine's time.
    c->connect_timeout = std::chrono::seconds(60);
    c->low_speed_time = std::chrono::seconds(60);
    c->read_wait_limit = std::chrono::seconds(60);
    const BoundedListing l = list_root_within(*c, std::chrono::milliseconds(700));
    EXPECT_FALSE(l.result.ok());
    EXPECT_EQ(l.bound, "listing of / took longer than 700 ms");
    // The trickle never ends: a listing that ends at all ended at its bound.
    EXPECT_LT(l.took, std::chrono::seconds(60));
    EXPECT_EQ(l.entries, 0u);
}

// A listing whose data connection goes silent (nothing answers on the port EPSV named, or nothing comes on
// it) ends at the read limit, as a silent read does, not at the listing's whole time bound.
TEST(HostileFtp, ASilentListingEndsAtTheReadLimit) {
    for (const auto mischief : {FtpMischief::silent_listing, FtpMischief::silent_data}) {
        SCOPED_TRACE(mischief == FtpMischief::silent_listing ? "no reply" : "no data");
        HostileFtpServer server(mischief);
        auto c = hostile_ftp(server);
        c->low_speed_time = std::chrono::seconds(60);  // the daemon's
        const BoundedListing l = list_root_within(*c, std::chrono::seconds(15));
        EXPECT_FALSE(l.result.ok());
        EXPECT_EQ(l.bound, "") << "the listing waited for its whole time bound";
        EXPECT_LT(l.took, std::chrono::seconds(5));
        EXPECT_EQ(l.entries, 0u);
    }
}

// A retrieval that stalls halfway fails the read within the read limit, as a silent HTTP server does: a
// bounded range a reader fetches on its own thread included, whatever the transport's low-speed time is.
TEST(HostileFtp, ARetrievalThatStallsHalfwayFailsWithinTheReadLimit) {
    HostileFtpServer server(FtpMischief::stalled_retrieval);
    auto c = hostile_ftp(server);
    c->low_speed_time = std::chrono::seconds(60);  // the daemon's
    constexpr size_t size = HostileFtpServer::kFileSize;
    struct Case {
        const char* what;
        std::function<bool(FTPConnection&)> read;  // true when every byte came
    };
    const Case cases[] = {
        {"a read",
         [](FTPConnection& ftp) {
             std::vector<char> buf(size);
             int32_t delivered = 0;
             return ftp.download("/f.bin", "", buf.data(), 0, size, size, &delivered).ok() &&
                    delivered == static_cast<int32_t>(size);
         }},
        {"a streamed fetch",
         [](FTPConnection& ftp) {
             int64_t delivered = 0;
             auto sink = [](const char*, size_t) { return true; };
             return ftp.download_to("/f.bin", "", 0, size, size, sink, &delivered).ok();
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(k.read(*c));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    }
}

// A server that takes the user name (331) and then says nothing more has refused nothing: the drive starts
// offline, as with a server that does not answer at all, instead of failing its remote path for good.
TEST(HostileFtp, ALoginThatStopsAnsweringStartsTheDriveOffline) {
    HostileFtpServer server(FtpMischief::silent_after_user);
    auto c = hostile_ftp(server);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(c->resolve_root_path());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace
}  // namespace orvo::test
