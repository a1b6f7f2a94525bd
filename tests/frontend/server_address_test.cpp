// Tests of each drive type's rule for its server address: the addresses users write for the type pass, and
// an address with another scheme (or that only holds "http://" somewhere inside) is refused, naming the
// field.
#include "frontend/server_address.h"

#include <gtest/gtest.h>

#include <string>

namespace orvo::test {
namespace {

struct AddressCase {
    const char* type;
    std::string server;
    bool usable;
};

TEST(ServerAddress, EachTypeTakesOnlyWhatItsProtocolReaches) {
    const AddressCase cases[] = {
        {"s3", "s3.eu-west-1.amazonaws.com", true},
        {"s3", "127.0.0.1:9000", true},
        {"s3", "http://127.0.0.1:9000/", true},
        {"s3", "HTTPS://minio.example.com", true},
        {"s3", "gopher://127.0.0.1:6379/_FLUSHALL%0D%0Ahttp://", false},
        {"s3", "file:///srv/list.xml?http://", false},
        {"s3", "evil.example.com/x?https://s3.example.com", false},
        {"s3", "http://", false},
        {"webdav", "https://dav.example.com/files/", true},
        {"webdav", "https://user@[::1]:8443/dav/", true},
        {"webdav", "dav.example.com", false},
        {"webdav", "ftp://dav.example.com/", false},
        {"swift", "https://auth.example.com/v1.0", true},
        {"quillstore", "http://127.0.0.1:8080", true},
        {"sharepoint", "https://contoso.sharepoint.com", true},
        {"ftp", "ftp.example.com", true},
        {"ftp", "127.0.0.1:2121/pub", true},
        {"ftp", "ftp://ftp.example.com/pub", true},
        {"ftp", "http://ftp.example.com/", false},
        {"ftp", "ftp://h/x?scp://", false},
        {"sftp", "sftp.example.com", true},
        {"sftp", "[::1]:22", true},
        {"sftp", "sftp://sftp.example.com", false},
        {"gcloud", "my-project", true},
        {"gcloud", "example.com:my-project", true},
        {"gcloud", "https://storage.googleapis.com/", false},
        {"box", "api.box.com", true},
        {"b2", "https://api.backblazeb2.com/", true},
        {"gdrive", "dict://127.0.0.1:11211/", false},
        {"dropbox", "ldap://127.0.0.1/", false},
    };
    for (const AddressCase& c : cases) {
        const auto problem = server_address_problem(c.type, c.server);
        EXPECT_EQ(!problem, c.usable) << c.type << " " << c.server << ": " << problem.value_or("usable");
        if (problem) EXPECT_NE(problem->find("(\"server\")"), std::string::npos) << *problem;
    }
    EXPECT_FALSE(server_address_problem("s3", ""));  // an empty address is the type's own to refuse
}

}  // namespace
}  // namespace orvo::test
